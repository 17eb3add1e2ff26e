/*
 * Starts the console front-end, chooses what its main window shows and cleans up when it ends.
 * FrontendMain blocks the signals, tries to hand launch URLs to a front-end that already runs, and
 * otherwise builds the application and its delegate. The delegate's window stacks its views: a
 * prompt whose button quits, or the console, which doOrvanta brings up directly or as the callback
 * given to Setup. A launch URL that comes before the console is ready waits in mDeferredLaunch
 * until doOrvanta replays it. A separate thread takes the signals and queues a quit on the event
 * loop, so applicationWillTerminate still runs.
 */
#include "Frontend/Console/AppDelegate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStackedLayout>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "Common/Config.h"
#include "Common/Logger.h"
#include "Common/RunningPrograms.h"
#include "Common/Programs.h"
#include "Common/UserSettings.h"
#include "Frontend/Console/AppLaunchUrl.h"
#include "Frontend/Console/ConsoleDisplay.h"
#include "Frontend/Console/ConsoleSession.h"
#include "Frontend/Console/LaunchChecks.h"
#include "Frontend/Setup/Setup.h"
#include "Platform/Constants.h"
#include "Platform/ProcessTable.h"

namespace {

// Relative to the product tree, so the marker is looked for beside the tree, not in it.
constexpr char kInstallerMarker[] = "../.TervalonixOrvantaInstallDiskImage";

// The signals the signal thread takes; blocked in every thread, which inherit the mask from main.
sigset_t HandledSignals() {
    // FrontendMain blocks this same set that sigwait waits for. A signal waited for but not
    // blocked could take its default action and end the process without a clean-up.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Takes the signals synchronously with sigwait, so the code here is ordinary thread code and may
// log and reopen files, which a signal handler could not do safely. The loop has no exit, which is
// why FrontendMain detaches the thread.
void SignalThreadEntry() {
    LoggerPrint("%s", "logRotatorThreadEntry");
    const sigset_t set = HandledSignals();
    for (;;) {
        int signal = 0;
        const int error = sigwait(&set, &signal);
        if (error != 0) LoggerDieErrno(error, "Cannot wait for signals");
        // SIGHUP reopens the log, so a rotated file is let go, and the wait goes on; SIGTERM and
        // SIGINT both quit.
        if (signal == SIGHUP) {
            LoggerReopen();
            continue;
        }
        LoggerPrint("Quitting on signal %d", signal);
        // Queued, because this is not the application's thread: quit then runs in the event loop,
        // and aboutToQuit leads to applicationWillTerminate.
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    }
}

// A prompt: a text and one button that ends the application.
QWidget* PromptView(const QString& text, QLabel** label, QPushButton** button) {
    // Has no parent yet; setContentView gives it one when it adds the view to the window's layout.
    QWidget* view = new QWidget;
    view->setFixedSize(520, 180);
    QVBoxLayout* layout = new QVBoxLayout(view);
    *label = new QLabel(text, view);
    (*label)->setWordWrap(true);
    (*label)->setAlignment(Qt::AlignCenter);
    layout->addWidget(*label, 1);
    QHBoxLayout* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    *button = new QPushButton(QObject::tr("Quit"), view);
    buttons->addWidget(*button);
    layout->addLayout(buttons);
    QObject::connect(*button, &QPushButton::clicked, [] { QCoreApplication::quit(); });
    return view;
}

std::string Standardized(const char* path) { return Qor::StandardizePath(path); }

}  // namespace

// Creates widgets, so a QApplication must exist first. The views are built before Setup, whose
// callback leads to doOrvanta, which uses them.
ConsoleAppDelegate::ConsoleAppDelegate() : mBundlePath(Qor::ProductTree()) {
    buildWindow();
    mSetup = std::make_unique<Setup>([this] { doOrvanta(); });
}

ConsoleAppDelegate::~ConsoleAppDelegate() = default;

void ConsoleAppDelegate::buildWindow() {
    Window* window = new Window;
    mWindow = window;
    QStackedLayout* content = new QStackedLayout(mWindow);
    content->setContentsMargins(0, 0, 0, 0);
    QMenuBar* menu = new QMenuBar(mWindow);
    menu->addMenu(QObject::tr("&Help"))->addAction(QObject::tr("Tervalonix Orvanta Help"), [this] { showHelp(); });
    content->setMenuBar(menu);

    // The display sizes the view once the console knows the guest's size.
    mOrvantaGlView = new View;
    mOrvantaControlBarView = new ControlBarView(window);
    mOrvantaView = new OrvantaView(mOrvantaGlView, mOrvantaControlBarView);
    mDisplay = std::make_unique<ConsoleDisplay>(mWindow, mOrvantaGlView);

    QLabel* copyText = nullptr;
    mUserCopyToAppsView = PromptView(QObject::tr("Tervalonix Orvanta is running from its installer image. Install it "
                                                 "on this computer, then start it from there."),
                                     &copyText, &mUserCopyToAppsButton);
    mDeviceUnsupportedView = PromptView(QString(), &mDeviceUnsupportedReason, &mDeviceUnsupportedButton);
}

void ConsoleAppDelegate::setContentView(QWidget* view) {
    QStackedLayout* content = static_cast<QStackedLayout*>(mWindow->layout());
    // Views join the stack when first shown, and one already there is not added again. The cast
    // above holds because buildWindow gives the window a QStackedLayout.
    if (content->indexOf(view) == -1) content->addWidget(view);
    content->setCurrentWidget(view);
}

// The log opens first, as the steps after it write to it. No console exists yet, so a valid URL
// from the command line is stored; with two of them, the second replaces the first in
// mDeferredLaunch.
void ConsoleAppDelegate::applicationWillFinishLaunching(const QStringList& urls) {
    LoggerInit(Qor::kFrontendLogName);
    LoggerPrint("%s", "applicationWillFinishLaunching");
    mUrlReceiver = std::make_unique<UrlReceiver>([this](const QString& url) { getAppLaunchUrl(url); });
    mUrlReceiver->listen();
    for (const QString& url : urls) getAppLaunchUrl(url);
}

// The checks that end in a prompt come before anything that touches the system: a copy started
// from the installer image, or on an unsupported device, neither ends other front-ends nor
// redirects the links.
void ConsoleAppDelegate::applicationDidFinishLaunching() {
    LoggerPrint("%s", "applicationDidFinishLaunching");
    if (mBundlePath.empty()) LoggerDie("Cannot find the product tree of the running program");
    if (isRunningFromInstallerDiskImage()) {
        promptUserToCopyToApps();
        return;
    }
    if (const std::optional<std::string> reason = isDeviceUnsupported()) {
        promptDeviceUnsupported(QString::fromStdString(*reason));
        return;
    }
    terminateOtherFrontends();
    updateAppBundleSymlink();
    updateInstallDetectorSymlink();
    if (shouldDoSetup()) {
        LoggerPrint("Launching Setup UI");
        mSetup->doSetup();
        return;
    }
    doOrvanta();
}

void ConsoleAppDelegate::applicationWillTerminate() {
    LoggerPrint("%s", "applicationWillTerminate");
    RemovePidFile(Qor::FrontendPidFile());
    mUrlReceiver.reset();
    // The session is null when the application quits from a prompt or during setup.
    if (mConsole != nullptr) mConsole->stopCommands();
}

bool ConsoleAppDelegate::isRunningFromInstallerDiskImage() const {
    struct stat st {};
    // lstat does not follow links, so even a dangling link counts as the marker. Any failure, not
    // just a missing file, reads as not running from the image.
    return lstat((mBundlePath + "/" + kInstallerMarker).c_str(), &st) == 0;
}

void ConsoleAppDelegate::prompt(QWidget* view, QPushButton* button) {
    // Centred on the screen the window is on; a window not shown yet is on the primary screen.
    QScreen* screen = mWindow->screen() != nullptr ? mWindow->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen != nullptr ? screen->availableGeometry() : QRect();
    const QSize size = view->size();
    setContentView(view);
    // The menu bar takes its height from the layout, so it is added to the view's. With a bar of
    // 24, a 520 x 180 prompt gets a 520 x 204 window.
    mWindow->setFixedSize(size.width(), size.height() + mWindow->layout()->menuBar()->sizeHint().height());
    // On an available area of 1920 x 1040 at 0,0, a 520 x 204 window goes to x = (1920 - 520) / 2
    // = 700 and y = (1040 - 204) / 2 = 418.
    mWindow->move(area.x() + (area.width() - mWindow->width()) / 2, area.y() + (area.height() - mWindow->height()) / 2);
    mWindow->show();
    mWindow->raise();
    mWindow->activateWindow();
    button->setFocus();
    // Qt tells the main Return key from the keypad's Enter, so each needs its own shortcut. They
    // belong to the view and go with it.
    for (const int key : {Qt::Key_Return, Qt::Key_Enter}) {
        QObject::connect(new QShortcut(QKeySequence(key), view), &QShortcut::activated, button, &QPushButton::click);
    }
}

void ConsoleAppDelegate::promptUserToCopyToApps() {
    LoggerPrint("Prompting user to copy and relaunch Orvanta");
    prompt(mUserCopyToAppsView, mUserCopyToAppsButton);
}

std::optional<std::string> ConsoleAppDelegate::isDeviceUnsupported() const { return DeviceUnsupportedReason(); }

void ConsoleAppDelegate::promptDeviceUnsupported(const QString& reason) {
    LoggerPrint("Prompting user that device is not supported");
    mDeviceUnsupportedReason->setText(reason);
    prompt(mDeviceUnsupportedView, mDeviceUnsupportedButton);
}

void ConsoleAppDelegate::terminateOtherFrontends() {
    // SIGTERM, unlike SIGKILL, lets another front-end's signal thread queue a normal quit, so its
    // own clean-up runs.
    for (const pid_t pid : ProgramsSignal(Qor::kFrontendProgram, SIGTERM, getpid())) {
        LoggerPrint("Terminating frontend PID %d", static_cast<int>(pid));
    }
}

void ConsoleAppDelegate::updateAppBundleSymlink() {
    const std::string link = Standardized(Qor::kAppBundleLink);
    if (!UpdateSymlink(Standardized(Qor::kInstallFolder), link, mBundlePath,
                       "Recreating application bundle symbolic link")) {
        // Fatal here, whereas the result for the install detector's link is ignored and the start
        // goes on without it.
        LoggerDie("Cannot create symbolic link at '%s'", link.c_str());
    }
}

void ConsoleAppDelegate::updateInstallDetectorSymlink() {
    UpdateSymlink(Standardized(Qor::kInternetPlugInsFolder), Standardized(Qor::kInstallDetectorPlugIn),
                  mBundlePath + "/" + Qor::kTreeRuntimeFolder + "/" + Qor::kInstallDetectorObject,
                  "Recreating install detector symbolic link");
}

bool ConsoleAppDelegate::shouldDoSetup() const { return Setup::shouldDoSetup(mBundlePath); }

void ConsoleAppDelegate::writePidFile() { WritePidFile(Qor::FrontendPidFile()); }

// Failures are only logged: the console comes up even when the agent cannot be started. The access
// check comes first so that the log gets the system's reason.
void ConsoleAppDelegate::launchAgent() {
    if (!ProcessTable::InstanceProcesses(Qor::kAgentProgram).empty()) {
        LoggerPrint("Agent is already running");
        return;
    }
    const std::string agent = mBundlePath + "/" + Qor::kTreeRuntimeFolder + "/" + Qor::kAgentProgram;
    if (access(agent.c_str(), X_OK) != 0) {
        LoggerPrintErrno(errno, "Cannot launch agent '%s'", agent.c_str());
        return;
    }
    ProgramLaunch({agent});
}

void ConsoleAppDelegate::doOrvanta() {
    LoggerInit(Qor::kFrontendLogName);
    LoggerPrint("Launching Orvanta UI");
    ConfigInit();
    // Written here and not at launch, so a front-end that shows a prompt or is still in setup has
    // not written a pid file.
    writePidFile();
    launchAgent();
    setContentView(mOrvantaView);
    mConsole = new ConsoleSession(*mDisplay, *mWindow, *mOrvantaGlView);
    mConsole->start();
    // Shown once the session has sized and placed it, its view black: the first picture is the console's, never
    // the window at its default size in the desktop's colours.
    mWindow->show();
    mWindow->raise();
    mWindow->activateWindow();
    mOrvantaGlView->setFocus();
    // After a first-run setup, its window gives way to the console's.
    if (mSetup->window() != nullptr) mSetup->window()->hide();
    // Replayed once the session has started and its window is shown, then cleared.
    if (mDeferredLaunch) {
        mConsole->launch(mDeferredLaunch->first, mDeferredLaunch->second);
        mDeferredLaunch.reset();
    }
    // Set last: from here on getAppLaunchUrl uses mConsole without a null check.
    mConsoleInitialized = true;
}

void ConsoleAppDelegate::getAppLaunchUrl(const QString& url) {
    const AppLaunchUrl launch = ParseAppLaunchUrl(url);
    // Kept in a variable because the log calls take a pointer into its bytes.
    const QByteArray shown = launch.shown.toUtf8();
    switch (launch.kind) {
        case AppLaunchUrl::kUnsupportedUrl:
            LoggerPrint("Got unsupported URL: %s", shown.constData());
            return;
        case AppLaunchUrl::kInvalidLaunch:
            LoggerPrint("Got invalid app launch URL: %s", shown.constData());
            return;
        case AppLaunchUrl::kUnsupportedLaunch:
            LoggerPrint("Got unsupported app launch URL: %s", shown.constData());
            return;
        case AppLaunchUrl::kLaunch:
            break;
    }
    // Only a well-formed launch gets here; the other kinds have been logged and dropped.
    if (mConsoleInitialized) {
        mConsole->launch(launch.package, launch.activity);
    } else {
        mDeferredLaunch = std::make_pair(launch.package, launch.activity);
    }
}

void ConsoleAppDelegate::showHelp() {
    LoggerPrint("%s", "showHelp");
    const QString site = UserSettingsService(kServiceHelpSite);
    const QByteArray shown = site.toUtf8();
    if (site.isEmpty()) {
        LoggerPrint("Cannot open help site '%s'", shown.constData());
        return;
    }
    // Captures the text by value, so the callback stays valid even if it runs after showHelp has
    // returned.
    DesktopOpen(QUrl(site), [shown](bool opened) {
        if (!opened) LoggerPrint("Cannot open help site '%s'", shown.constData());
    });
}

// Returns 0 when every URL was handed over, 1 when a socket path is too long or a hand-over
// failed, else the event loop's result. The started hook runs before the loop, and so before
// applicationDidFinishLaunching.
int FrontendMain(int argc, char** argv, const std::function<void(ConsoleAppDelegate&)>& started) {
    // Before any thread exists, so every thread inherits the mask and these signals reach the signal thread only.
    const sigset_t handled = HandledSignals();
    if (sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) {
        // The log is normally opened by the delegate, so each path that may end before that opens
        // it itself.
        LoggerInit(Qor::kFrontendLogName);
        LoggerDieErrno(errno, "Cannot set signal mask");
    }
    // Writing to a socket whose peer has closed then fails with EPIPE instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    Qor::IgnoreInfoSignal();
    // A socket path too long to bind or connect stops the start here, before a window or a link hand-over.
    if (const std::string tooLong = Qor::SocketPathsTooLong(Qor::FrontendSocketPaths()); !tooLong.empty()) {
        LoggerInit(Qor::kFrontendLogName);
        LoggerPrint("%s", tooLong.c_str());
        fprintf(stderr, "%s\n", tooLong.c_str());
        return 1;
    }

    // A URL for a front-end that already runs goes to it; this one then ends, having ended nobody.
    QStringList urls;
    for (int i = 1; i < argc; ++i) {
        // Arguments that start with a dash are not URLs; they stay in argv for QApplication.
        if (argv[i][0] != '-') urls << QString::fromLocal8Bit(argv[i]);
    }
    if (!urls.isEmpty()) {
        LoggerInit(Qor::kFrontendLogName);
        bool handedOver = true;
        for (const QString& url : urls) {
            const UrlHandOver result = HandUrlOver(url);
            if (result == UrlHandOver::kFailed) return 1;
            // One URL not handed over keeps this process starting: results of handed over and not
            // handed over give false, and the whole list then goes to the delegate.
            handedOver = handedOver && result == UrlHandOver::kHandedOver;
        }
        if (handedOver) {
            LoggerPrint("Handed the launch URL over to the running front-end");
            return 0;
        }
    }

    RaiseDescriptorLimit();
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(ConsoleAppDelegate::applicationShouldTerminateAfterLastWindowClosed());
    // Declared after the application, so it is destroyed first, while its widgets still have a
    // QApplication.
    ConsoleAppDelegate delegate;
    delegate.applicationWillFinishLaunching(urls);
    // Started once the application exists, since the thread looks up its instance to quit. A
    // signal that came earlier stayed pending, as it is blocked, and is taken now.
    std::thread(SignalThreadEntry).detach();
    UserSettingsInit();
    QObject::connect(&application, &QCoreApplication::aboutToQuit, [&delegate] { delegate.applicationWillTerminate(); });
    if (started) started(delegate);
    // Deferred into the running event loop, because a quit called before exec has no effect.
    QTimer::singleShot(0, [&delegate] { delegate.applicationDidFinishLaunching(); });
    return application.exec();
}

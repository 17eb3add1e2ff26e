/*
 * Decides whether the first-run setup has to run and, if so, shows it in one Qt window that stacks
 * an agreement, a progress and a crash page. Accepting the agreement starts the steps on a
 * detached thread, whose callbacks go through Link: it queues their work to the main thread and
 * drops it once the Setup has gone. The Setup and the thread share ownership of the Link, so
 * either may end first. doSetup has to come before acceptLicense, since it opens the log and loads
 * the stored statistics choice that acceptLicense compares with.
 */
#include "Frontend/Setup/Setup.h"

#include <sys/stat.h>

#include <cmath>
#include <mutex>
#include <thread>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedLayout>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "Common/Logger.h"
#include "Common/Programs.h"
#include "Common/ProductInfo.h"
#include "Common/UserSettings.h"
#include "Core/Shared/PlistPath.h"
#include "Frontend/Setup/SetupPrograms.h"
#include "Frontend/Setup/SetupSteps.h"
#include "Platform/Constants.h"
#include "Platform/FileContent.h"

namespace {

constexpr char kWindowTitle[] = "Tervalonix Orvanta Setup";
constexpr char kAgreementFile[] = "EULA.html";
// The pages' sizes; the window takes the size of the page it shows.
constexpr QSize kLicenseSize(640, 480);
constexpr QSize kProgressSize(480, 150);
constexpr QSize kCrashSize(480, 190);

// What the statistics choice sends, in the words of the install statistics reporter's requests.
constexpr char kStatisticsText[] =
    "If you agree, Tervalonix Orvanta reports when it is installed or removed and whether that worked (the event), "
    "with its version, a random identifier of your user account and your language; after an install also your "
    "screen size and the Android display's size, the processor, its number of cores, the graphics models, the "
    "system's name and kernel version, the computer's vendor and model, its memory and the graphics mode. Nothing "
    "else is sent, and nothing at all when this box is not ticked.";

// Cuts the blanks from both ends, so that a version file ending in a newline still compares equal
// to the same version elsewhere. Text of blanks alone gives an empty string; without that early
// return, substr would get npos as its start and throw.
std::string Trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    // For a blank, "12" and a newline, first is 1 and the last other character is at 2, so the
    // length is 2 - 1 + 1 = 2.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The pages have fixed widths, so long text must break into lines to fit.
QLabel* WrappedLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// The setup clears it on the main thread as it goes, before the application does: while it is set, the
// application is there to take the thread's queued calls.
struct Setup::Link {
    // Guards the pointer below. It is held while the pointer is read or a call is queued, not
    // while the work runs.
    std::mutex lock;
    Setup* setup = nullptr;

    // From the steps' thread: work runs on the main thread with the setup, unless the setup has gone by then.
    static void Report(const std::shared_ptr<Link>& link, std::function<void(Setup&)> work) {
        // Kept until the call is queued: the destructor needs this lock to clear the pointer, so
        // the setup cannot go between the check and the post.
        std::lock_guard<std::mutex> held(link->lock);
        if (link->setup == nullptr) return;
        QMetaObject::invokeMethod(
            qApp,
            [link, work = std::move(work)] {
                // Looked up a second time, because the setup may have been destroyed after the
                // call was queued. The lock ends with the inner block: were it held during the
                // work, work that reached Report or the destructor would lock the same mutex twice
                // and hang.
                Setup* setup = nullptr;
                {
                    std::lock_guard<std::mutex> again(link->lock);
                    setup = link->setup;
                }
                // The pointer stays good after the unlock because the setup is destroyed on the
                // main thread, the one running this.
                if (setup != nullptr) work(*setup);
            },
            Qt::QueuedConnection);
    }
};

// Needs the QApplication to exist, since it creates widgets. Nothing is shown before doSetup, and
// no thread starts before acceptLicense.
Setup::Setup(std::function<void()> doOrvanta, Steps steps)
    : doOrvanta_(std::move(doOrvanta)), steps_(std::move(steps)), link_(std::make_shared<Link>()) {
    // No lock is needed yet: no other thread has the link.
    link_->setup = this;
    buildPages();
}

// The default for Steps. It blocks its thread until the whole run has ended; the outcome comes
// through the callbacks, not as a return value.
void Setup::RunSteps(SetupSteps::Callbacks callbacks, int width, int height) {
    SetupSteps(std::move(callbacks), width, height).threadEntry();
}

// Clears the link before the widgets go, so that a report still in the queue finds null and leaves
// them alone. Steps in progress are neither stopped nor waited for.
Setup::~Setup() {
    {
        std::lock_guard<std::mutex> held(link_->lock);
        link_->setup = nullptr;
    }
    // The stacked layout made the pages children of the window, so they are deleted with it.
    delete window_;
}

// Returns false only when three versions agree: the installed file's, the preferences' and the
// bundle's. With 1.0.1 installed, 1.0.1 in the preferences and 1.0.2 in the bundle, the second
// comparison passes and the third asks for setup. A missing key counts as an empty version.
bool Setup::shouldDoSetup(const std::string& bundlePath) {
    const std::string installedPath = Qor::StandardizePath(Qor::kInstalledVersionFile);
    struct stat st {};
    if (stat(installedPath.c_str(), &st) != 0) {
        LoggerPrint("Installed version information does not exist at %s", installedPath.c_str());
        return true;
    }
    std::string content;
    if (ReadFileContent(installedPath, &content) != 0) {
        LoggerPrint("Cannot read installed version information file at %s", installedPath.c_str());
        return true;
    }
    const std::string installed = Trimmed(content);
    LoggerPrint("Installed version %s", installed.c_str());

    const std::string preferencesPath = Qor::StandardizePath(Qor::kPreferencesFile);
    bool readFailed = false;
    std::string error;
    plist_t preferences = PlistReadDictionary(preferencesPath, &readFailed, &error);
    if (preferences == nullptr) {
        LoggerPrint(readFailed ? "Cannot read current configuration at %s" : "Cannot parse current configuration at %s",
                    preferencesPath.c_str());
        return true;
    }
    // The value is a string of its own, so the property list can be freed right after.
    const std::string configured = PlistStringValue(plist_dict_get_item(preferences, "Version")).value_or("");
    plist_free(preferences);
    LoggerPrint("Current configuration version %s", configured.c_str());
    if (configured != installed) {
        LoggerPrint("Installed version %s differs from current configuration version %s", installed.c_str(),
                    configured.c_str());
        return true;
    }
    const std::string bundle = ProductInfoString(bundlePath, Qor::kBundleVersionKey).value_or("");
    LoggerPrint("Application bundle version %s", bundle.c_str());
    if (bundle != installed) {
        LoggerPrint("Installed version %s differs from application bundle version %s", installed.c_str(),
                    bundle.c_str());
        return true;
    }
    return false;
}

// Builds all the pages once; later only showPage switches between them. The page widgets start
// without a parent, and the stacked layout gives them the window as theirs when they are added.
void Setup::buildPages() {
    // A dialog, so that Return presses the page's default button (Escape closes it, which quits).
    window_ = new QDialog;
    window_->setWindowTitle(kWindowTitle);
    pages_ = new QStackedLayout(window_);
    // The window gets exactly the page's size, so any margin here would leave the page too little
    // room.
    pages_->setContentsMargins(0, 0, 0, 0);

    licenseView_ = new QWidget;
    licenseView_->setFixedSize(kLicenseSize);
    auto* license = new QVBoxLayout(licenseView_);
    auto* welcome = new QLabel(QStringLiteral("<b>Welcome to Tervalonix Orvanta</b>"), licenseView_);
    license->addWidget(welcome);
    license->addWidget(WrappedLabel(
        QStringLiteral("Please read the license agreement. Click Accept to agree to it and set up Tervalonix Orvanta."),
        licenseView_));
    licenseTextView_ = new QTextBrowser(licenseView_);
    licenseTextView_->setReadOnly(true);
    // Otherwise a click on a link would load its target in place of the agreement.
    licenseTextView_->setOpenLinks(false);
    // The stretch of 1 gives the text the height that the other rows leave over.
    license->addWidget(licenseTextView_, 1);
    sendStatisticsBox_ = new QCheckBox(QStringLiteral("Send anonymous install statistics to Tervalonix"), licenseView_);
    license->addWidget(sendStatisticsBox_);
    QLabel* statistics = WrappedLabel(kStatisticsText, licenseView_);
    QFont small = statistics->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    statistics->setFont(small);
    license->addWidget(statistics);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* quit = new QPushButton(QStringLiteral("Quit"), licenseView_);
    acceptButton_ = new QPushButton(QStringLiteral("Accept"), licenseView_);
    quit->setAutoDefault(false);  // Return means Accept, wherever the focus is
    buttons->addWidget(quit);
    buttons->addWidget(acceptButton_);
    license->addLayout(buttons);
    QObject::connect(quit, &QPushButton::clicked, qApp, &QCoreApplication::quit);
    // With window_ as the context the connection ends when the window is deleted, so the captured
    // this is not used after that.
    QObject::connect(acceptButton_, &QPushButton::clicked, window_, [this] { acceptLicense(); });
    pages_->addWidget(licenseView_);

    progressView_ = new QWidget;
    progressView_->setFixedSize(kProgressSize);
    auto* progress = new QVBoxLayout(progressView_);
    progress->addWidget(new QLabel(QStringLiteral("<b>Setting up Tervalonix Orvanta</b>"), progressView_));
    progressBar_ = new QProgressBar(progressView_);
    progressBar_->setRange(0, 100);
    progressBar_->setValue(0);
    progressBar_->setTextVisible(false);
    progress->addWidget(progressBar_);
    progressText_ = new QLabel(progressView_);
    progress->addWidget(progressText_);
    pages_->addWidget(progressView_);

    crashView_ = new QWidget;
    crashView_->setFixedSize(kCrashSize);
    auto* crash = new QVBoxLayout(crashView_);
    crash->addWidget(new QLabel(QStringLiteral("<b>Tervalonix Orvanta could not be set up</b>"), crashView_));
    crash->addWidget(WrappedLabel(QStringLiteral("Something went wrong while setting up. Please send a problem report "
                                                 "so that we can find out what happened."),
                                  crashView_));
    crash->addStretch(1);
    auto* report = new QHBoxLayout;
    report->addStretch(1);
    crashReportButton_ = new QPushButton(QStringLiteral("Send Report"), crashView_);
    report->addWidget(crashReportButton_);
    crash->addLayout(report);
    QObject::connect(crashReportButton_, &QPushButton::clicked, window_, [this] { crashFeedback(); });
    pages_->addWidget(crashView_);
    // Default buttons once they are in the dialog, which only then takes them as its own.
    acceptButton_->setDefault(true);
}

// Sizes and centres the window anew for each page. On a 1920x1080 screen at the origin, the
// 480x150 progress page goes to x = 960 - 240 = 720 and y = 540 - 75 = 465.
void Setup::showPage(QWidget* page) {
    pages_->setCurrentWidget(page);
    const QSize size = page->size();
    window_->setFixedSize(size);
    // Screens beside the first have an origin other than 0,0, which is why the area's x and y are
    // added below. Without any screen the empty rectangle centres the window on 0,0.
    QScreen* screen = window_->screen() != nullptr ? window_->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen != nullptr ? screen->geometry() : QRect();
    window_->move(area.x() + area.width() / 2 - size.width() / 2, area.y() + area.height() / 2 - size.height() / 2);
    window_->show();
    window_->raise();
    window_->activateWindow();
}

// The log is opened first, so that the lines after it go to the setup's own log, and the user
// settings are initialised before the stored choice is read from them.
void Setup::doSetup() {
    LoggerInit(Qor::kSetupLogName);
    LoggerPrint("%s", "-[Setup doSetup]");
    LoggerPrint("Starting Orvanta setup workflow");
    const std::string agreement = Qor::StandardizePath(Qor::kAppBundleLink) + "/" + Qor::kTreeResourcesFolder + "/" +
                                  kAgreementFile;
    QFile text(QString::fromStdString(agreement));
    if (text.open(QIODevice::ReadOnly)) {
        licenseTextView_->setHtml(QString::fromUtf8(text.readAll()));
    } else {
        LoggerPrint("Cannot load license agreement from '%s'", agreement.c_str());
    }
    UserSettingsInit();
    sendStatistics_ = UserSettingsSendStatistics();
    sendStatisticsBox_->setChecked(sendStatistics_);
    showPage(licenseView_);
    acceptButton_->setFocus();
}

// The button stays disabled from here on, as a failure leads to the crash page and not back to the
// agreement. A statistics choice that cannot be stored is logged and does not hold up the setup.
void Setup::acceptLicense() {
    LoggerPrint("%s", "-[Setup acceptLicense:]");
    acceptButton_->setEnabled(false);  // a second click starts nothing more
    const bool send = sendStatisticsBox_->isChecked();
    if (send != sendStatistics_) {
        std::string error;
        if (UserSettingsStoreSendStatistics(send, &error)) {
            LoggerPrint("Sending install statistics: %s", send ? "yes" : "no");
        } else {
            LoggerPrint("Cannot store the statistics choice: %s", error.c_str());
        }
    }
    showPage(progressView_);
    // The main screen decides the guest display; Qt's screens belong to the main thread, so it is read here.
    QSize screen;
    // Without a primary screen the size stays the default -1x-1, for which
    // GuestResolutionForScreen picks its smallest result, 1024x576.
    if (QScreen* primary = QGuiApplication::primaryScreen()) screen = primary->geometry().size();
    // The thread gets copies of the link, the steps and the size, and not this, because the setup
    // may be destroyed while it runs.
    std::thread([link = link_, steps = steps_, screen] { threadEntry(link, steps, screen.width(), screen.height()); })
        .detach();
}

// Wraps each callback in Link::Report, so the steps need to know nothing of Qt or of the setup's
// lifetime. A callback returns once its call is queued, and the main thread takes the calls in the
// order they were posted.
void Setup::threadEntry(const std::shared_ptr<Link>& link, const Steps& steps, int width, int height) {
    SetupSteps::Callbacks callbacks;
    callbacks.progress = [link](double percent, const std::string& text) {
        Link::Report(link, [percent, text = QString::fromStdString(text)](Setup& setup) {
            // The bar takes whole numbers: 8.33 shows as 8 and 16.67 as 17.
            setup.progressBar_->setValue(static_cast<int>(std::lround(percent)));
            setup.progressText_->setText(text);
        });
    };
    callbacks.completed = [link] { Link::Report(link, [](Setup& setup) { setup.doOrvanta_(); }); };
    callbacks.failed = [link] {
        Link::Report(link, [](Setup& setup) {
            setup.showPage(setup.crashView_);
            // Return has to act on the page in view, so the default moves from Accept, now hidden,
            // to Send Report.
            setup.acceptButton_->setDefault(false);
            setup.crashReportButton_->setDefault(true);
            setup.crashReportButton_->setFocus();
            QApplication::beep();
        });
    };
    steps(std::move(callbacks), width, height);
}

// The application ends even when the tool cannot be launched; that failure shows in the log alone.
void Setup::crashFeedback() {
    LoggerPrint("%s", "-[Setup crashFeedback:]");
    const std::string tool = Qor::StandardizePath(Qor::kAppBundleLink) + "/" + Qor::kTreeRuntimeFolder + "/" +
                             Qor::kFeedbackToolProgram;
    if (!ProgramLaunch({tool})) LoggerPrint("Cannot launch feedback tool '%s'", tool.c_str());
    QCoreApplication::quit();
}

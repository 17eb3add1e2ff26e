#pragma once
// The front-end's start-up. At every launch it decides whether the product may run at all (not from its installer
// image, not on an unsupported computer), ends the user's other front-ends, keeps the per-user links pointing at the
// running product tree, and hands over to the first-run setup or to the console (doOrvanta, which starts the console
// session with the window, the display and the view as its parts). It takes "tervalonix:" URLs (AppLaunchUrl.h), from its command line or handed over by a later
// front-end, keeps the front-end's pid file, and opens the help site. Quitting leaves the service and the guest
// running.
//
// FrontendMain is the program's main; it runs everything on the main thread, except one thread that takes the
// signals: SIGHUP reopens the log (the log rotator sends it), SIGTERM and SIGINT quit in order.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Frontend/Console/ConsoleView.h"
#include "Frontend/Console/ConsoleWindow.h"

class ConsoleDisplay;
class ConsoleSession;
class QLabel;
class QPushButton;
class QWidget;
class Setup;
class UrlReceiver;

class ConsoleAppDelegate {
public:
    ConsoleAppDelegate();
    ~ConsoleAppDelegate();
    ConsoleAppDelegate(const ConsoleAppDelegate&) = delete;
    ConsoleAppDelegate& operator=(const ConsoleAppDelegate&) = delete;

    // The views of the console window (ConsoleWindow.h, ConsoleView.h).
    QWidget* window() const { return mWindow; }
    QWidget* orvantaView() const { return mOrvantaView; }
    View* orvantaGlView() const { return mOrvantaGlView; }
    QWidget* orvantaControlBarView() const { return mOrvantaControlBarView; }
    QWidget* userCopyToAppsView() const { return mUserCopyToAppsView; }
    QPushButton* userCopyToAppsButton() const { return mUserCopyToAppsButton; }
    QWidget* deviceUnsupportedView() const { return mDeviceUnsupportedView; }
    QLabel* deviceUnsupportedReason() const { return mDeviceUnsupportedReason; }
    QPushButton* deviceUnsupportedButton() const { return mDeviceUnsupportedButton; }
    // The console window's display (made with the window) and the console session (null until doOrvanta).
    ConsoleDisplay* display() const { return mDisplay.get(); }
    ConsoleSession* console() const { return mConsole; }
    bool consoleInitialized() const { return mConsoleInitialized; }

    // Logs, listens for handed-over URLs and takes the command line's (deferred until the console exists).
    void applicationWillFinishLaunching(const QStringList& urls);
    void applicationDidFinishLaunching();
    static bool applicationShouldTerminateAfterLastWindowClosed() { return true; }
    void applicationWillTerminate();

    void doOrvanta();
    void getAppLaunchUrl(const QString& url);
    void showHelp();

    bool isRunningFromInstallerDiskImage() const;
    void promptUserToCopyToApps();
    std::optional<std::string> isDeviceUnsupported() const;
    void promptDeviceUnsupported(const QString& reason);
    void terminateOtherFrontends();
    void updateAppBundleSymlink();
    void updateInstallDetectorSymlink();
    bool shouldDoSetup() const;
    void writePidFile();
    void launchAgent();

    // The product tree the front-end runs from.
    const std::string& bundlePath() const { return mBundlePath; }

private:
    void buildWindow();
    void setContentView(QWidget* view);
    void prompt(QWidget* view, QPushButton* button);

    std::string mBundlePath;
    Window* mWindow = nullptr;
    QWidget* mOrvantaView = nullptr;
    View* mOrvantaGlView = nullptr;
    QWidget* mOrvantaControlBarView = nullptr;
    QWidget* mUserCopyToAppsView = nullptr;
    QPushButton* mUserCopyToAppsButton = nullptr;
    QWidget* mDeviceUnsupportedView = nullptr;
    QLabel* mDeviceUnsupportedReason = nullptr;
    QPushButton* mDeviceUnsupportedButton = nullptr;
    std::unique_ptr<ConsoleDisplay> mDisplay;
    // Lives for the rest of the process once made, as the threads it starts do.
    ConsoleSession* mConsole = nullptr;
    std::unique_ptr<Setup> mSetup;
    std::unique_ptr<UrlReceiver> mUrlReceiver;
    bool mConsoleInitialized = false;
    std::optional<std::pair<QString, QString>> mDeferredLaunch;
};

// The program: start-up, then the event loop. started runs once the delegate is up, before the launch checks (the
// tests' driver adds its commands there). The exit status.
int FrontendMain(int argc, char** argv, const std::function<void(ConsoleAppDelegate&)>& started = {});

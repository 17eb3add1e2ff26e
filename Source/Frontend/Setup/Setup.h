#pragma once
// The first-run setup as the front-end shows it: one window whose content goes from the agreement page to the
// progress page and, after a fatal failure, to the crash view, while the steps (SetupSteps) run on a thread of their
// own. The front-end's start-up asks shouldDoSetup and, when it says so, calls doSetup instead of starting the
// console; setup hands over through doOrvanta once it has completed. Everything here runs on the main thread (a Qt
// application's), the steps' progress arriving there by queued calls. The object lives as long as the application
// (the front-end keeps it): the steps' thread runs detached and reports to it while it lives; once it has gone (the
// user quit during the steps), the thread runs on to its end, or to the process's, and its reports reach nothing.

#include <functional>
#include <memory>
#include <string>

#include "Frontend/Setup/SetupSteps.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedLayout;
class QTextBrowser;
class QWidget;

class Setup {
public:
    // The steps' run on their thread, for the guest display of a screen of width x height; they report through the
    // callbacks (SetupSteps::threadEntry).
    using Steps = std::function<void(SetupSteps::Callbacks callbacks, int width, int height)>;
    static void RunSteps(SetupSteps::Callbacks callbacks, int width, int height);

    // doOrvanta: the front-end's start of its console, called on the main thread when setup has completed. Tests
    // give steps of their own.
    explicit Setup(std::function<void()> doOrvanta, Steps steps = RunSteps);
    ~Setup();
    Setup(const Setup&) = delete;
    Setup& operator=(const Setup&) = delete;

    // The front-end's launch check for the product tree it runs from: true (with the reason logged) when the
    // installed version is unknown or differs from the preferences' Version or the tree's CFBundleVersion, or
    // when either file cannot be read; then setup must run before the console. Logs through the caller's log.
    static bool shouldDoSetup(const std::string& bundlePath);

    // Opens the setup log and shows the agreement page, centred on the screen.
    void doSetup();
    // The agreement page's accept action: stores the statistics choice when the user changed it, shows the
    // progress page and starts the steps.
    void acceptLicense();
    // The crash view's report action: opens the feedback tool and ends the application.
    void crashFeedback();

    // The window, which the console may take over once setup has completed, and its pages' parts.
    QWidget* window() const { return window_; }
    QWidget* licenseView() const { return licenseView_; }
    QTextBrowser* licenseTextView() const { return licenseTextView_; }
    QCheckBox* sendStatisticsBox() const { return sendStatisticsBox_; }
    QPushButton* acceptButton() const { return acceptButton_; }
    QWidget* progressView() const { return progressView_; }
    QProgressBar* progressBar() const { return progressBar_; }
    QLabel* progressText() const { return progressText_; }
    QWidget* crashView() const { return crashView_; }
    QPushButton* crashReportButton() const { return crashReportButton_; }

private:
    // What the steps' thread reports to: the setup while it lives.
    struct Link;

    void buildPages();
    void showPage(QWidget* page);
    // The steps' thread: it never touches the setup but through link, which says when the setup has gone.
    static void threadEntry(const std::shared_ptr<Link>& link, const Steps& steps, int width, int height);

    std::function<void()> doOrvanta_;
    Steps steps_;
    std::shared_ptr<Link> link_;
    QWidget* window_ = nullptr;
    QStackedLayout* pages_ = nullptr;
    QWidget* licenseView_ = nullptr;
    QTextBrowser* licenseTextView_ = nullptr;
    QCheckBox* sendStatisticsBox_ = nullptr;
    QPushButton* acceptButton_ = nullptr;
    QWidget* progressView_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QLabel* progressText_ = nullptr;
    QWidget* crashView_ = nullptr;
    QPushButton* crashReportButton_ = nullptr;
    bool sendStatistics_ = false;  // the stored choice, to tell whether the user changed it
};

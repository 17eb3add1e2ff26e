// The first-run setup as the front-end's start-up runs it, for the tests (the front-end itself calls the same two
// entries: Setup::shouldDoSetup for its own tree, then doSetup).
//
//   SetupDriver headless --tree TREE [--screen WxH]
//       the steps on their thread without a window: "progress <percent> <text>" per step, then "completed"
//       (exit 0) or "failed" (exit 1). The guest display is sized for WxH, else for the display's primary screen.
//   SetupDriver window --tree TREE
//       the setup window: "page <name>" and "geometry <widget> <x> <y> <width> <height>" (global) whenever it shows
//       another page, "doOrvanta" when setup hands over (exit 0).
// Both print "no setup" and exit with 2 when shouldDoSetup says setup is not needed.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <QApplication>
#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "Common/Logger.h"
#include "Frontend/Setup/Setup.h"
#include "Frontend/Setup/SetupSteps.h"
#include "Platform/Constants.h"

namespace {

void Say(const std::string& line) {
    printf("%s\n", line.c_str());
    fflush(stdout);
}

void SayGeometry(const char* name, const QWidget* widget) {
    const QPoint at = widget->mapToGlobal(QPoint(0, 0));
    Say(std::string("geometry ") + name + " " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " " +
        std::to_string(widget->width()) + " " + std::to_string(widget->height()));
}

int Headless(int argc, char** argv, int width, int height) {
    // The display's screen when no size is given, as the window reads it.
    std::unique_ptr<QCoreApplication> application;
    if (width < 0) {
        application = std::make_unique<QGuiApplication>(argc, argv);
        QScreen* screen = QGuiApplication::primaryScreen();
        width = screen != nullptr ? screen->geometry().width() : 0;
        height = screen != nullptr ? screen->geometry().height() : 0;
    } else {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }
    LoggerInit(Qor::kSetupLogName);
    LoggerPrint("Starting Orvanta setup workflow");
    bool completed = false;
    SetupSteps::Callbacks callbacks;
    callbacks.progress = [](double percent, const std::string& text) {
        char line[256];
        snprintf(line, sizeof(line), "progress %.2f %s", percent, text.c_str());
        Say(line);
    };
    callbacks.completed = [&completed] { completed = true; };
    std::thread thread([&] { SetupSteps(callbacks, width, height).threadEntry(); });
    thread.join();
    Say(completed ? "completed" : "failed");
    return completed ? 0 : 1;
}

int Window(int argc, char** argv) {
    QApplication application(argc, argv);
    int status = 3;
    Setup setup([&] {
        Say("doOrvanta");
        status = 0;
        QApplication::quit();
    });
    // Reports each page once it shows, with where its parts are.
    QWidget* shown = nullptr;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QWidget* page = setup.licenseView()->isVisible()    ? setup.licenseView()
                        : setup.progressView()->isVisible() ? setup.progressView()
                        : setup.crashView()->isVisible()    ? setup.crashView()
                                                            : nullptr;
        if (page == shown || page == nullptr || !setup.window()->isVisible()) return;
        shown = page;
        SayGeometry("window", setup.window());
        if (page == setup.licenseView()) {
            SayGeometry("sendStatistics", setup.sendStatisticsBox());
            SayGeometry("accept", setup.acceptButton());
            Say("page license");
        } else if (page == setup.progressView()) {
            SayGeometry("progressBar", setup.progressBar());
            Say("page progress");
        } else {
            SayGeometry("crashReport", setup.crashReportButton());
            Say("page crash");
        }
    });
    watch.start(20);
    setup.doSetup();
    const int result = QApplication::exec();
    return status == 0 ? 0 : result == 0 ? 3 : result;
}

}  // namespace

int main(int argc, char** argv) {
    Qor::IgnoreInfoSignal();
    std::string mode = argc > 1 ? argv[1] : "";
    std::string tree;
    int width = -1, height = -1;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--tree") == 0) tree = argv[i + 1];
        if (strcmp(argv[i], "--screen") == 0) sscanf(argv[i + 1], "%dx%d", &width, &height);
    }
    if ((mode != "headless" && mode != "window") || tree.empty()) {
        fprintf(stderr, "Usage: %s headless|window --tree TREE [--screen WxH]\n", argv[0]);
        return 64;
    }
    LoggerInit(Qor::kFrontendLogName);
    if (!Setup::shouldDoSetup(tree)) {
        Say("no setup");
        return 2;
    }
    LoggerPrint("Launching Setup UI");
    return mode == "headless" ? Headless(argc, argv, width, height) : Window(argc, argv);
}

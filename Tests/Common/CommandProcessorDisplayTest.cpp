// The front-end and the agent serve their commands on the event loop of a GUI application's main thread, on the
// X display. This runs the command processor there, on a real (virtual) display.

#include <gtest/gtest.h>

#include <thread>

#include <QGuiApplication>

#include "Common/CommandProcessor.h"
#include "Common/Logger.h"
#include "Tests/Common/ListenerSupport.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

TEST(CommandProcessorOnDisplay, ServesOnTheGuiMainThread) {
    Sandbox sandbox;
    LoggerInit("FrontendApp");
    int argc = 1;
    char name[] = "CommandProcessorDisplayTest";
    char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication application(argc, argv);
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");

    CommandProcessor processor;
    processor.addPath("/switchorientation", [](const HttpParameters& params, const std::optional<QString>&) {
        return QStringLiteral("turned to ") + params.value("to").value_or("?");
    });
    ASSERT_TRUE(processor.listen());
    std::string reply;
    std::thread client([&] {
        const std::string target =
            "http://127.0.0.1:" + std::to_string(processor.port()) + "/switchorientation?to=left";
        reply = RunProgram({"/usr/bin/curl", "-s", "--max-time", HangLimitSeconds(), target}).out;
        QMetaObject::invokeMethod(&application, &QGuiApplication::quit, Qt::QueuedConnection);
    });
    QGuiApplication::exec();
    client.join();
    EXPECT_EQ(reply, "turned to left");
    LoggerFini();
}

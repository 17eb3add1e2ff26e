// The collector's window and its worker thread, with a collection of the test's own in place of the report's.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QThread>

#include "LogCollector/FormController.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

// The user closes the window while the report is collected: the form waits for its worker before it goes, and the
// worker's progress and end, which it reports to the form after the window has gone, find the form still there.
TEST(FormController, ClosingTheWindowDuringTheCollectionLetsItEndFirst) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "FormControllerTest";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    std::promise<void> started;
    std::atomic<bool> destroyed {false};
    std::atomic<bool> ended {false};
    auto form = std::make_unique<FormController>([&](FormController& self, const QString&, const QString&) {
        started.set_value();
        // Until the form says its window has gone, or (without that) the test has destroyed it.
        const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
        while (!QThread::currentThread()->isInterruptionRequested() && !destroyed &&
               std::chrono::steady_clock::now() < deadline) {
            QThread::msleep(10);
        }
        self.updateProgress(50, QStringLiteral("Collecting Product Information"));
        self.finish(QStringLiteral("Feedback Saved"), QStringLiteral("The report is kept in /nowhere"));
        ended = true;
    });
    form->findChild<QLineEdit*>(QStringLiteral("emailField"))->setText(QStringLiteral("user@example.com"));
    form->findChild<QPlainTextEdit*>(QStringLiteral("feedbackField"))->setPlainText(QStringLiteral("It hangs."));
    form->show();
    form->trySubmit();
    ASSERT_EQ(started.get_future().wait_for(kHangLimit), std::future_status::ready);
    form->close();
    form.reset();
    destroyed = true;
    EXPECT_TRUE(ended);
}

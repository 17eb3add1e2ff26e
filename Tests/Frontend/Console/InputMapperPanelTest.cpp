// The mapping panel's hand-overs to the desktop, on an X display of its own (Qt's own desktop services there, as a
// user's desktop has them): Edit and Manage give the file or the folder to xdg-open, stood in for by a program
// that writes down what it got and answers as the desktop's handler would. The log says the file or the folder was
// opened only when xdg-open said so.

#include <gtest/gtest.h>

#include <filesystem>

#include <QApplication>
#include <QPushButton>

#include "Common/Logger.h"
#include "Frontend/Console/InputMapperPanel.h"
#include "Platform/Constants.h"
#include "Tests/Support/TestSupport.h"

namespace {

using namespace TestSupport;

class InputMapperPanelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "InputMapperPanelTest";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
    }

    void SetUp() override {
        LoggerInit(Qor::kFrontendLogName);
        path_ = getenv("PATH");
        userFolder_ = Qor::StandardizePath(Qor::kUserInputMapperFolder);
        panel_ = std::make_unique<InputMapperPanel>();
        panel_->setFolder(QString::fromStdString(std::string(QOR_INPUT_MAPPER_FILES)),
                          QString::fromStdString(userFolder_));
        panel_->setPackageName(QStringLiteral("com.example.game"));
    }
    void TearDown() override {
        panel_.reset();
        setenv("PATH", path_.c_str(), 1);
    }

    std::string log() const { return ReadFile(Qor::LogFilePath("FrontendApp.log")); }
    // Runs the event loop until the log holds one of the lines; which one, or empty after the limit.
    std::string runUntilLogged(const std::vector<std::string>& lines) {
        const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = log();
            for (const std::string& line : lines) {
                if (text.find(line + "\n") != std::string::npos) return line;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
        }
        return {};
    }

    static QApplication* app_;
    Sandbox sandbox_;
    std::string path_;
    std::string userFolder_;
    std::unique_ptr<InputMapperPanel> panel_;
};

QApplication* InputMapperPanelTest::app_ = nullptr;

// A file URL as xdg-open gets it: the blank of "Tervalonix Orvanta" escaped.
std::string FileUrl(const std::string& path) {
    std::string url = "file://" + path;
    for (size_t blank; (blank = url.find(' ')) != std::string::npos;) url.replace(blank, 1, "%20");
    return url;
}

}  // namespace

TEST_F(InputMapperPanelTest, SaysAFileOrFolderWasOpenedOnlyWhenTheDesktopTookIt) {
    const std::string bin = sandbox_.root() + "/bin";
    const std::string got = sandbox_.root() + "/xdg-open-got";
    std::filesystem::create_directories(bin);
    const struct {
        const char* name;
        const char* status;  // the stand-in's exit status; none: there is no xdg-open
        bool opened;
    } cases[] = {
        {"the handler took it", "0", true},
        {"no handler for it", "3", false},
        {"the handler failed", "4", false},
        {"no xdg-open at all", nullptr, false},
    };
    const std::string configs = "User opened input mapper configs for com.example.game";
    const std::string file = userFolder_ + "/com.example.game.cfg";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(bin + "/xdg-open");
        if (c.status != nullptr) {
            WriteFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + got + "'\nexit " + c.status + "\n",
                      0755);
        }
        // Only the stand-in: without it, nothing on the path is xdg-open.
        setenv("PATH", (c.status != nullptr ? bin : sandbox_.root() + "/nothing").c_str(), 1);
        std::filesystem::remove(got);

        std::filesystem::remove(Qor::LogFilePath("FrontendApp.log"));
        LoggerReopen();
        panel_->findChild<QPushButton*>(QStringLiteral("Manage"))->click();
        EXPECT_EQ(runUntilLogged({"User opened input mapper folder", "Cannot open input mapper folder"}),
                  c.opened ? "User opened input mapper folder" : "Cannot open input mapper folder")
            << log();
        if (!c.opened) {
            EXPECT_NE(log().find("Cannot hand '" + FileUrl(userFolder_) + "' to the desktop"), std::string::npos)
                << log();
        }

        std::filesystem::remove(Qor::LogFilePath("FrontendApp.log"));
        LoggerReopen();
        panel_->editButton()->click();
        EXPECT_EQ(runUntilLogged({configs, "Cannot open input mapper configuration file"}),
                  c.opened ? configs : "Cannot open input mapper configuration file")
            << log();
        if (!c.opened) {
            EXPECT_NE(log().find("Cannot hand '" + FileUrl(file) + "' to the desktop"), std::string::npos) << log();
        }

        EXPECT_EQ(ReadFile(got), c.status != nullptr ? FileUrl(userFolder_) + "\n" + FileUrl(file) + "\n" : "");
    }
    // Edit copied the template once, whatever became of the hand-over.
    EXPECT_EQ(ReadFile(file), ReadFile(std::string(QOR_INPUT_MAPPER_FILES) + "/TEMPLATE.cfg"));
}

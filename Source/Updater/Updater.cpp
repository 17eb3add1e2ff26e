// Qor-Updater: installs a downloaded update ("local" and the payload) once the user confirms it, or opens the web
// page of an update ("remote" and an https URL). An update is offered only once it has passed every check (its
// signature, its contents, its version): until then the window says that it is checking. The installed tree is
// replaced in one swap, the old one kept aside until the new front-end has started; the window cannot be closed
// while that happens.

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <filesystem>
#include <optional>
#include <thread>

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QScreen>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "Common/FatalFailure.h"
#include "Common/Logger.h"
#include "Common/ProductInfo.h"
#include "Common/Programs.h"
#include "Platform/Constants.h"
#include "Updater/UpdateInstall.h"

namespace {

using namespace std::chrono_literals;

// A front-end asked to end gets this long before the update goes on without waiting further: the files it has
// open stay valid after the swap.
constexpr auto kFrontendEndTimeout = 60s;


class Installer {
public:
    explicit Installer(std::string payload) : payload_(std::move(payload)) {}

    // What comes before the update is offered: the installed tree found, the payload checked and unpacked; throws
    // FatalFailure with the step that failed. The version the update brings.
    std::string check() {
        if (!prepare()) throw FatalFailure("Cannot prepare to update");
        if (!mountDiskImage()) throw FatalFailure("Cannot mount disk image");
        return attached_.version;
    }

    // The install sequence, once the user has confirmed the update that check() passed; throws FatalFailure with the
    // step that failed.
    void run() {
        LoggerPrint("Starting installer thread");
        stopOrvanta();
        if (!UpdateReplace(orvantaPath_, attached_.tree, backupOrvantaPath_)) {
            throw FatalFailure("Cannot replace orvanta");
        }
        if (!startOrvanta()) {
            UpdateRestore(orvantaPath_, backupOrvantaPath_);
            throw FatalFailure("Cannot start orvanta");
        }
        removeBackupOrvanta();
    }

    void unmount() {
        if (!attached_.mountPoint.empty()) UpdateDetach(attached_.mountPoint);
        attached_ = {};
    }

private:
    bool prepare() {
        const std::string link = Qor::StandardizePath(Qor::kAppBundleLink);
        LoggerPrint("Resolving symlink at '%s'", link.c_str());
        std::error_code error;
        std::filesystem::path target = std::filesystem::read_symlink(link, error);
        if (error) {
            LoggerPrintErrno(error.value(), "Cannot read symlink");
            return false;
        }
        if (target.is_relative()) target = std::filesystem::path(link).parent_path() / target;
        orvantaPath_ = Qor::StandardizePath(target.string());
        LoggerPrint("Got path '%s'", orvantaPath_.c_str());
        std::filesystem::path backup(orvantaPath_);
        backup.replace_extension();
        backupOrvantaPath_ = backup.string() + "_old";
        LoggerPrint("Using backup orvanta path '%s'", backupOrvantaPath_.c_str());
        return true;
    }

    void stopOrvanta() {
        ProgramsSignal(Qor::kFrontendProgram, SIGTERM);
        if (!ProgramsWaitToEnd({Qor::kFrontendProgram}, kFrontendEndTimeout)) {
            LoggerPrint("Frontend is still running; updating nevertheless");
        }
    }

    bool mountDiskImage() {
        const std::optional<std::string> installed = ProductInfoString(orvantaPath_, Qor::kBundleVersionKey);
        if (!installed) {
            LoggerPrint("Cannot read the version of '%s'", orvantaPath_.c_str());
            return false;
        }
        const std::string keys = orvantaPath_ + "/" + Qor::kTreeConfigFolder + "/" + Qor::kTreeUpdateKeysFile;
        return UpdateAttach(payload_, keys, *installed, &attached_);
    }

    bool startOrvanta() {
        const std::string frontend = orvantaPath_ + "/" + Qor::kTreeRuntimeFolder + "/" + Qor::kFrontendProgram;
        LoggerPrint("Starting orvanta at path '%s'", frontend.c_str());
        if (ProgramLaunch({frontend})) return true;
        LoggerPrint("Cannot start orvanta");
        return false;
    }

    void removeBackupOrvanta() {
        std::error_code error;
        std::filesystem::remove_all(backupOrvantaPath_, error);
        if (error) LoggerPrint("Cannot remove backup orvanta: %s", error.message().c_str());
    }

    std::string payload_;
    std::string orvantaPath_;
    std::string backupOrvantaPath_;
    AttachedUpdate attached_;
};

class UpdaterWindow : public QWidget {
public:
    UpdaterWindow(QString mode, QString path) : mode_(std::move(mode)), path_(std::move(path)) {
        setWindowTitle(QStringLiteral("Tervalonix Updater"));
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(pages_);

        auto* checking = new QWidget;
        auto* checkingLayout = new QVBoxLayout(checking);
        checkingLayout->addWidget(new QLabel(QStringLiteral("Checking the update...")));
        auto* checkingBar = new QProgressBar;
        checkingBar->setRange(0, 0);
        checkingLayout->addWidget(checkingBar);
        pages_->addWidget(checking);

        auto* confirm = new QWidget;
        auto* confirmLayout = new QVBoxLayout(confirm);
        confirmLayout->addWidget(new QLabel(mode_ == QLatin1String(kUpdaterLocalMode)
                                                ? QStringLiteral("A new version of Tervalonix Orvanta is ready to "
                                                                 "install.")
                                                : QStringLiteral("A new version of Tervalonix Orvanta is available.")));
        updateButton_ = new QPushButton(QStringLiteral("Update"));
        updateButton_->setDefault(true);
        updateButton_->setAutoDefault(true);
        confirmLayout->addWidget(updateButton_, 0, Qt::AlignRight);
        pages_->addWidget(confirm);

        auto* progress = new QWidget;
        auto* progressLayout = new QVBoxLayout(progress);
        progressLayout->addWidget(new QLabel(QStringLiteral("Installing the update...")));
        auto* bar = new QProgressBar;
        bar->setRange(0, 0);  // busy: the copy reports no steps
        progressLayout->addWidget(bar);
        pages_->addWidget(progress);

        auto* failed = new QWidget;
        auto* failedLayout = new QVBoxLayout(failed);
        failedLayout->addWidget(new QLabel(QStringLiteral("The update could not be installed.")));
        feedbackButton_ = new QPushButton(QStringLiteral("Send Report"));
        feedbackButton_->setAutoDefault(true);
        failedLayout->addWidget(feedbackButton_, 0, Qt::AlignRight);
        pages_->addWidget(failed);

        QObject::connect(updateButton_, &QPushButton::clicked, this, [this] { performUpdate(); });
        QObject::connect(feedbackButton_, &QPushButton::clicked, this, [this] { terminateAndSendFeedback(); });
        setFixedSize(420, 140);
        if (mode_ == QLatin1String(kUpdaterLocalMode)) {
            pages_->setCurrentIndex(kCheckingPage);
            thread_ = std::thread([this] { checkerThreadEntry(); });
        } else {
            pages_->setCurrentIndex(kConfirmPage);
        }
    }

    ~UpdaterWindow() override {
        if (thread_.joinable()) thread_.join();
        installer_.unmount();
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        // Quitting halfway would leave the swap to nobody.
        if (installing_) {
            LoggerPrint("Cannot quit while the update is being installed");
            event->ignore();
            return;
        }
        event->accept();
    }

private:
    void performUpdate() {
        LoggerPrint("performUpdate:");
        if (mode_ == QLatin1String(kUpdaterRemoteMode)) {
            const QUrl url(path_, QUrl::StrictMode);
            if (url.isValid() && url.scheme() == QLatin1String("https")) {
                // The window goes at once; the updater stays until xdg-open has said whether the browser got the
                // page, which without a desktop environment is when the browser ends.
                hide();
                DesktopOpen(url, [shown = path_.toUtf8()](bool opened) {
                    if (!opened) LoggerPrint("Cannot open '%s'", shown.constData());
                    QApplication::quit();
                });
            } else {
                LoggerPrint("Cannot open '%s': not an https address", path_.toUtf8().constData());
                QApplication::quit();
            }
            return;
        }
        if (thread_.joinable()) thread_.join();  // the check's, which has ended: it offered the update
        pages_->setCurrentIndex(kProgressPage);
        installing_ = true;
        thread_ = std::thread([this] { installerThreadEntry(); });
    }

    void checkerThreadEntry() {
        try {
            const std::string version = installer_.check();
            QMetaObject::invokeMethod(this, [this, version] {
                LoggerPrint("Offering the update to version %s", version.c_str());
                pages_->setCurrentIndex(kConfirmPage);
                updateButton_->setFocus();
            }, Qt::QueuedConnection);
        } catch (const FatalFailure& fatal) {
            failed(fatal);
        }
    }

    void installerThreadEntry() {
        try {
            installer_.run();
            QMetaObject::invokeMethod(this, [this] {
                installing_ = false;
                QApplication::quit();
            }, Qt::QueuedConnection);
        } catch (const FatalFailure& fatal) {
            failed(fatal);
        }
    }

    // On the thread that failed: the log, then the failure view.
    void failed(const FatalFailure& fatal) {
        fatal.log();
        QMetaObject::invokeMethod(this, [this] {
            installing_ = false;
            pages_->setCurrentIndex(kFailedPage);
            feedbackButton_->setDefault(true);
            feedbackButton_->setFocus();
            raise();
            activateWindow();
            QApplication::beep();
        }, Qt::QueuedConnection);
    }

    void terminateAndSendFeedback() {
        ProgramLaunch({Qor::StandardizePath(Qor::kFeedbackTool)});
        QApplication::quit();
    }

    enum Page { kCheckingPage, kConfirmPage, kProgressPage, kFailedPage };

    QString mode_;
    QString path_;
    QStackedWidget* pages_ = new QStackedWidget;
    QPushButton* updateButton_ = nullptr;
    QPushButton* feedbackButton_ = nullptr;
    std::atomic<bool> installing_ {false};
    Installer installer_ {path_.toStdString()};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    Qor::IgnoreInfoSignal();
    QApplication application(argc, argv);
    LoggerInit(Qor::kUpdaterLogName);
    LoggerPrint("Starting updater");
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() != 3 ||
        (arguments[1] != QLatin1String(kUpdaterRemoteMode) && arguments[1] != QLatin1String(kUpdaterLocalMode))) {
        QMessageBox alert;
        alert.setWindowTitle(QStringLiteral("Tervalonix Updater"));
        alert.setText(QStringLiteral("Please do not run Tervalonix Updater directly."));
        alert.addButton(QStringLiteral("Okay"), QMessageBox::AcceptRole);
        alert.exec();
        return 0;
    }
    UpdaterWindow window(arguments[1], arguments[2]);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        window.move(screen->availableGeometry().center() - window.rect().center());
    }
    window.show();
    window.raise();
    window.activateWindow();
    return application.exec();
}

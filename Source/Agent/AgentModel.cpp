/*
 * Keeps the service state current from two sides and carries out the menu's actions. A poll
 * derives stopped or running from KalGetPid(), while start, stop and restart run the control tool
 * and set the state from its exit status, in callbacks on the event loop. A second timer watches
 * for a new KAL pid and then has the command port announced to the guest, again and again until
 * the guest answers ok. The configuration must be loaded before the constructor runs, and
 * setupCommandProcessor() belongs before startTimers(), so that the port is known when it is
 * announced.
 */
#include "Agent/AgentModel.h"

#include <csignal>
#include <filesystem>

#include <QLocale>
#include <QUrl>

#include "Common/Config.h"
#include "Common/ConnectionDelegate.h"
#include "Common/GuestNetwork.h"
#include "Common/HttpMessage.h"
#include "Common/Kal.h"
#include "Common/Logger.h"
#include "Common/Programs.h"
#include "Platform/Constants.h"
#include "Updater/UpdateLock.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 1s;
constexpr auto kAdvertiseInterval = 2s;

// The array is a temporary: constData() on it is valid to the end of the full expression, which is
// enough for a logger argument but not for a pointer kept in a variable.
QByteArray Utf8(const QString& text) { return text.toUtf8(); }

void EndProcesses(const char* name) {
    const size_t count = ProgramsSignal(name, SIGTERM).size();
    if (count > 0) LoggerPrint("Sent SIGTERM to %zu %s process(es)", count, name);
}

}  // namespace

QString AgentRuntimeProgram(const char* name) {
    const QString runtime = ConfigGetString(ConfigGetDictionary(), "RuntimeDir", QString());
    if (runtime.isEmpty()) LoggerDie("Cannot get runtime directory");
    return QString::fromStdString(Qor::StandardizePath(runtime.toStdString() + "/" + name));
}

AgentModel::AgentModel() {
    mCommandProcessor.addPath(QStringLiteral("/topActivityInfo"),
                              [](const HttpParameters&, const std::optional<QString>& text) {
        // Missing text is parsed as an empty form: both names come out empty and the answer is
        // still ok.
        const HttpParameters form = HttpListenerRequest::parseParameters(text.value_or(QString()));
        const QString package = form.value(QStringLiteral("packageName")).value_or(QString());
        const QString activity = form.value(QStringLiteral("activityName")).value_or(QString());
        LoggerPrintLimited("Top package %s, activity %s", Utf8(package).constData(), Utf8(activity).constData());
        return QStringLiteral("ok");
    });
    // The commands run on the listener's thread: the reply is made here, on the main thread, from the settings
    // the agent read at its start.
    const QString userData =
        QStringLiteral("{'guid': '%1', 'email': '%2', 'version': '%3', 'culture': '%4', 'success': true}")
            .arg(ConfigGetGuid(), QString(), ConfigGetString(ConfigGetDictionary(), "Version", QString()),
                 QLocale::system().name());
    // The lambda holds its own copy of the string, so the listener's thread reads neither the
    // configuration nor this object.
    mCommandProcessor.addPath(QStringLiteral("/getuserdata"),
                              [userData](const HttpParameters&, const std::optional<QString>&) { return userData; });
    mStateTimer.setInterval(kPollInterval);
    QObject::connect(&mStateTimer, &QTimer::timeout, this, [this] { updateState(); });
    mKalCheckTimer.setInterval(kPollInterval);
    QObject::connect(&mKalCheckTimer, &QTimer::timeout, this, [this] { kalCheckTick(); });
}

void AgentModel::setupCommandProcessor() {
    if (mCommandProcessor.listen()) {
        mAgentPort = mCommandProcessor.port();
        LoggerPrint("Using HTTP port %d for command processor", mAgentPort);
    } else {
        LoggerPrint("Cannot listen for command processor connections");
    }
}

void AgentModel::startTimers() {
    mStateTimer.start();
    mKalCheckTimer.start();
}

QString AgentModel::statusTitle() const {
    switch (mState) {
        case kStopped: return QStringLiteral("Orvanta is Stopped");
        case kRunning: return QStringLiteral("Orvanta is Running");
        case kStarting: return QStringLiteral("Orvanta is Starting");
        case kStopping: return QStringLiteral("Orvanta is Stopping");
        default: return QStringLiteral("Orvanta is Unknown");
    }
}

QString AgentModel::updateTitle() const {
    return mUpdaterAgentRunning ? QStringLiteral("Downloading and Installing Updates")
                                : QStringLiteral("Check for Updates");
}

void AgentModel::notify() {
    if (changed) changed();
}

void AgentModel::setOrvantaState(int state) {
    // No check for an unchanged state here, so each poll outside a transition also refreshes the
    // menu.
    mState = state;
    notify();
}

void AgentModel::setUpdaterAgentRunning(bool running) {
    if (running == mUpdaterAgentRunning) return;
    mUpdaterAgentRunning = running;
    notify();
}

QString AgentModel::controlPath() { return AgentRuntimeProgram(Qor::kControlProgram); }

int AgentModel::updaterAgentPid() {
    return UpdateLockHolder(Qor::StandardizePath(std::string(Qor::kCachesFolder) + "/" + Qor::kUpdateLockName));
}

void AgentModel::updateState() {
    // Either way, every poll: an update that has ended gives the item back.
    setUpdaterAgentRunning(updaterAgentPid() != -1);
    // During a transition the control tool's callback sets the next state. A poll that finds KAL
    // still alive would otherwise turn Stopping back into Running and enable the stop item again.
    // An unknown state is not protected: the next poll replaces it.
    if (mState != kStarting && mState != kStopping) setOrvantaState(KalGetPid() == -1 ? kStopped : kRunning);
}

// Returns before the tool has ended. Both callbacks are copied into the lambda, since the
// parameters are gone by then; an empty one means that its outcome is only logged.
void AgentModel::doOrvantaControlAsync(const char* word, std::function<void()> onSuccess,
                                       std::function<void()> onFailure) {
    const QString path = controlPath();
    LoggerPrint("%s(%s, %p, %p)", __func__, word, onSuccess ? static_cast<const void*>(&onSuccess) : nullptr,
                onFailure ? static_cast<const void*>(&onFailure) : nullptr);
    LoggerPrint("%s: using path %s", __func__, Utf8(path).constData());
    LoggerPrint("%s: using control %s", __func__, word);
    LoggerPrint("%s: waiting for task exit", __func__);
    // A control tool that could not be started or was ended by a signal (-1) has failed like one that said so.
    ProgramRunAsync({path.toStdString(), word}, this, [onSuccess, onFailure](int status) {
        LoggerPrint("doOrvantaControlAsync: task returned %d", status);
        if (status == 0) {
            if (onSuccess) onSuccess();
        } else if (onFailure) {
            onFailure();
        }
    });
}

void AgentModel::orvantaDebugStart() { startService(__func__); }

// Escalates from stop to kill. If stop returns 1 and kill returns 0, the state goes from Stopping
// to Stopped; only when both fail does it become unknown.
void AgentModel::orvantaDebugStop() {
    setOrvantaState(kStopping);
    LoggerPrint("%s stopping", __func__);
    doOrvantaControlAsync("stop", [this] { setOrvantaState(kStopped); }, [this] {
        LoggerPrint("orvantaDebugStop killing");
        doOrvantaControlAsync("kill", [this] { setOrvantaState(kStopped); }, [this] { setOrvantaState(kUnknown); });
    });
}

// The caller's name is passed in for the log because __func__ inside a lambda would give
// operator() instead.
void AgentModel::startService(const char* caller) {
    setOrvantaState(kStarting);
    LoggerPrint("%s starting", caller);
    doOrvantaControlAsync("start", [this] { setOrvantaState(kRunning); }, [this] { setOrvantaState(kUnknown); });
}

void AgentModel::orvantaDebugRestart() {
    setOrvantaState(kStopping);
    LoggerPrint("%s stopping", __func__);
    // The start hangs on the success of stop or kill, so it never runs beside them; if both fail,
    // nothing is started.
    doOrvantaControlAsync("stop", [this] { startService("orvantaDebugRestart"); }, [this] {
        LoggerPrint("orvantaDebugRestart killing");
        doOrvantaControlAsync("kill", [this] { startService("orvantaDebugRestart"); },
                              [this] { setOrvantaState(kUnknown); });
    });
}

void AgentModel::terminateOrvantaProcesses(std::function<void()> completion) {
    LoggerPrint("%s", __func__);
    EndProcesses(Qor::kFrontendProgram);
    EndProcesses("Qor-Adb");
    setOrvantaState(kStopping);
    LoggerPrint("%s stopping", __func__);
    // Shared by the stop and the kill path. It captures completion by value because this function
    // has returned before either tool ends.
    auto stopped = [this, completion] {
        setOrvantaState(kStopped);
        LoggerPrint("terminateOrvantaProcessesWithCompletion stopped");
        if (completion) completion();
    };
    doOrvantaControlAsync("stop", stopped, [this, stopped] {
        LoggerPrint("terminateOrvantaProcessesWithCompletion killing");
        doOrvantaControlAsync("kill", stopped, [this] {
            setOrvantaState(kUnknown);
            LoggerPrint("terminateOrvantaProcessesWithCompletion cannot stop");
            const QString text = QStringLiteral("Cannot stop Orvanta.  Please try again.");
            LoggerPrint("Alert: %s", Utf8(text).constData());
            // completion is not called on this path, so after a failed quit the agent stays, and
            // after a failed restart no front-end is launched.
            if (alert) alert(text);
        });
    });
    // Reached once the stop has been handed over, not when it has ended: its outcome comes back
    // later through the event loop.
    EndProcesses(Qor::kKalProgram);
}

void AgentModel::orvantaQuit() {
    terminateOrvantaProcesses([this] {
        LoggerPrint("Terminating...");
        if (quit) quit();
    });
}

void AgentModel::orvantaRestart() {
    terminateOrvantaProcesses([this] { relaunchFrontend(); });
}

void AgentModel::relaunchFrontend() {
    LoggerPrint("Starting...");
    const std::string link = Qor::StandardizePath(Qor::kAppBundleLink);
    std::error_code error;
    std::filesystem::path tree = std::filesystem::read_symlink(link, error);
    if (error) {
        LoggerPrint("Cannot resolve fontend path: %s", error.message().c_str());
        return;
    }
    // A relative target counts from the folder that holds the link, not from the working
    // directory: a link /a/app to trees/2 gives /a/trees/2.
    if (tree.is_relative()) tree = std::filesystem::path(link).parent_path() / tree;
    const std::string frontend = Qor::StandardizePath(
        tree.string() + "/" + Qor::kTreeRuntimeFolder + "/" + Qor::kFrontendProgram);
    LoggerPrint("Launching %s", frontend.c_str());
    // A front-end that already runs takes over from the one started here and brings its window forward.
    ProgramLaunch({frontend});
}

void AgentModel::checkForUpdates() {
    LoggerPrint("%s()", __func__);
    // The menu item is greyed by the same flag; this check covers direct calls.
    if (mUpdaterAgentRunning) return;
    ProgramLaunch({AgentRuntimeProgram(Qor::kUpdaterAgentProgram).toStdString()});
}

void AgentModel::reportProblem() {
    ProgramLaunch({AgentRuntimeProgram(Qor::kFeedbackToolProgram).toStdString()});
}

void AgentModel::kalCheckTick() {
    const int pid = KalGetPid();
    // Acts once per pid. From the initial 0, pid 812 starts an announcement, further polls that
    // see 812 do nothing, and a restarted KAL with pid 950 starts the next one.
    if (pid != -1 && pid != mKalCheckPid) {
        mKalCheckPid = pid;
        advertiseAgent();
    }
}

void AgentModel::advertiseAgent() {
    // A timer that is still trying serves the new KAL too, as each tick looks up the forwarded
    // port afresh.
    if (mAdvertiseTimer) return;
    LoggerPrint("Advertising agent on port %d to KAL %d", mAgentPort, mKalCheckPid);
    mAdvertiseTimer = std::make_unique<QTimer>();
    mAdvertiseTimer->setInterval(kAdvertiseInterval);
    QObject::connect(mAdvertiseTimer.get(), &QTimer::timeout, this, [this] { advertiseAgentTick(); });
    mAdvertiseTimer->start();
}

void AgentModel::advertiseAgentTick() {
    const int port = GuestNetworkGetHostPort(0, Qor::kGuestAgentPort);
    // Whatever fails in a tick is only logged: the timer runs on and tries again two seconds
    // later.
    if (port == -1) {
        LoggerPrint("No network redirect rule for guest port %d", Qor::kGuestAgentPort);
        return;
    }
    // With forwarded port 5600 and command port 10000, the request goes to loopback port 5600 and
    // its arg ends in ":10000".
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/setwindowsagentaddr?arg=%2:%3")
                       .arg(port).arg(QLatin1String(Qor::kGuestHostAddress)).arg(mAgentPort));
    const bool sent = ConnectionDelegate::get(
        mNetwork, url,
        [this](const QString& text) {
            LoggerPrint("Advertise response: %s", Utf8(text).constData());
            // Only the answer itself: "not ok" must not count as one.
            if (text.trimmed() == QLatin1String("ok") && mAdvertiseTimer) {
                LoggerPrint("Agent is connected with guest");
                // Releasing empties the pointer at once, so a second ok from an earlier request
                // fails the check above and a later KAL can get a new timer. deleteLater() leaves
                // the deletion to the event loop, so the timer is not destroyed under a call it
                // may have made itself.
                QTimer* timer = mAdvertiseTimer.release();
                timer->stop();
                timer->deleteLater();
            }
        },
        [](int status) { LoggerPrint("Cannot advertise agent: %s", HttpReasonPhrase(status)); },
        [](const QString& description) {
            LoggerPrintCFError(Utf8(description).constData(), "Cannot advertise agent");
        });
    if (!sent) LoggerPrint("Cannot send agent advertisement to guest");
}

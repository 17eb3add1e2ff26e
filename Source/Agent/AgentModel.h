#pragma once
// The menu-bar agent without its menu: the service state and the actions that move it (through Qor-Control), the
// update item, ending and relaunching the product, the announcement of the agent's command port to the guest's
// agent, and the two commands the guest calls. The tray menu (AgentMenu) shows what this holds and calls its
// actions; tests drive it directly. Everything runs on the thread of the Qt event loop that made it, but the two
// commands, which run on the command listener's thread and touch nothing of the rest.

#include <functional>
#include <memory>

#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QTimer>

#include "Common/CommandProcessor.h"

class AgentModel : public QObject {
public:
    // The service states.
    enum State { kUnknown = 0, kStopped = 1, kRunning = 2, kStarting = 3, kStopping = 4 };

    AgentModel();

    // Serves the guest's commands on the first free loopback port from 10000; logs the port or the failure.
    void setupCommandProcessor();
    int agentPort() const { return mAgentPort; }
    // The repeating timers: state poll and service check, once a second each.
    void startTimers();

    // What the menu shows.
    int state() const { return mState; }
    QString statusTitle() const;
    bool startEnabled() const { return mState == kStopped; }
    bool stopEnabled() const { return mState == kRunning; }
    bool restartEnabled() const { return mState == kRunning; }
    QString updateTitle() const;
    bool updateEnabled() const { return !mUpdaterAgentRunning; }

    // Called whenever something the menu shows has changed.
    std::function<void()> changed;
    // Shows a modal alert (the tray); headless, the text is only logged.
    std::function<void(const QString& text)> alert;
    // Ends the agent (orvantaQuit:).
    std::function<void()> quit;

    // Menu actions.
    void orvantaDebugStart();
    void orvantaDebugStop();
    void orvantaDebugRestart();
    void orvantaRestart();
    void orvantaQuit();
    void checkForUpdates();
    void reportProblem();
    // Ends the front-end, the debugging bridge and the service; completion runs once the service has stopped.
    void terminateOrvantaProcesses(std::function<void()> completion = {});

    // The timers' work, callable directly.
    void updateState();
    void kalCheckTick();
    bool advertising() const { return mAdvertiseTimer != nullptr; }

    // The path of Qor-Control in the runtime directory; a missing RuntimeDir ends the process.
    static QString controlPath();
    // The update agent's pid while it works, else -1.
    static int updaterAgentPid();

private:
    void setOrvantaState(int state);
    void setUpdaterAgentRunning(bool running);
    // Runs Qor-Control with the word; the outcome comes back on the event loop.
    void doOrvantaControlAsync(const char* word, std::function<void()> onSuccess, std::function<void()> onFailure);
    void startService(const char* caller);
    void advertiseAgent();
    void advertiseAgentTick();
    void relaunchFrontend();
    void notify();

    CommandProcessor mCommandProcessor;
    int mAgentPort = 0;
    std::unique_ptr<QTimer> mAdvertiseTimer;
    int mKalCheckPid = 0;
    QTimer mKalCheckTimer;
    QTimer mStateTimer;
    int mState = kUnknown;
    bool mUpdaterAgentRunning = false;
    QNetworkAccessManager mNetwork;
};

// Standardised path of a program of the configured runtime directory; a missing RuntimeDir ends the process
// ("Cannot get runtime directory").
QString AgentRuntimeProgram(const char* name);

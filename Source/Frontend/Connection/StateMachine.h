#pragma once
// The connection state machine: the front-end's view of the service (Qor-Kal) and of the guest. It owns the
// console's bus socket (Monitor.h) and the mapped guest frame buffer, looks once a second, and tells its user
// through callbacks when the guest comes up, when the guest's agent answers and when the service has gone.
//
//   INITIAL --Start--> CONNECTING (attached: socket connected, Qor-Kal's pid known, frame buffer mapped)
//                   or STOPPED    (no service, or no frame buffer yet: an attach is tried every second)
//   CONNECTING --/ping answered 200 with a non-empty body--> CONNECTED
//   CONNECTING or CONNECTED --pid file gone, its process not Qor-Kal, or another pid--> STOPPED (a look-up that
//   fails for want of descriptors or memory changes nothing)
//
// Transitions, in order, with the callbacks they call:
//   Start, attached:                  LEAVE_INITIAL, ENTER_CONNECTING
//   Start, attached, entry refused:   LEAVE_INITIAL, ENTER_CONNECTING, ENTER_STOPPED
//   Start, not attached:              LEAVE_INITIAL, ENTER_STOPPED
//   stopped tick, attached:           LEAVE_STOPPED, ENTER_CONNECTING (refused: ENTER_STOPPED follows)
//   stopped tick, not attached:       none
//   agent answered:                   LEAVE_CONNECTING, ENTER_CONNECTED
//   service gone or restarted:        LEAVE_CONNECTING or LEAVE_CONNECTED, then ENTER_STOPPED
// The ENTER_CONNECTING callback may refuse the attachment with Disconnect. An answer to a ping of an earlier
// attachment (the service was restarted while it was on its way) never connects a later one.
//
// A failed attach is logged once with its reason, then only when the reason changes, with a count once a minute
// while it fails alike, and with the number of failed attempts once it succeeds: a service that cannot start leaves a
// few lines, not one a second.
//
// Threads: SetCallback, Start, Disconnect, the timers, the pings' answers and every callback run on the thread of
// the application's event loop (the main thread); GetState may be read from any thread. A state's timer first fires
// on the event loop's next turn after the state is entered (but never twice within a second), then every second.
// The machine never stops by itself; destroying it closes the socket and unmaps the frame buffer without
// callbacks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

class StateMachineTimer;

class StateMachine {
public:
    enum STATE { INITIAL = 0, STOPPED = 1, CONNECTING = 2, CONNECTED = 3 };
    enum TRANSITION {
        LEAVE_INITIAL = 1,
        ENTER_STOPPED = 2,
        LEAVE_STOPPED = 3,
        ENTER_CONNECTING = 4,
        LEAVE_CONNECTING = 5,
        ENTER_CONNECTED = 6,
        LEAVE_CONNECTED = 7,
    };
    using Callback = void (*)(void* argument);

    StateMachine();
    ~StateMachine();
    StateMachine(const StateMachine&) = delete;
    StateMachine& operator=(const StateMachine&) = delete;

    // Registers (or replaces) the callback of one transition; before Start.
    void SetCallback(TRANSITION transition, Callback function, void* argument);
    // Stores the console socket's own path ("/tmp/Qor-Frontend-<user>-Console"), makes the first attach and leaves
    // INITIAL. Once, with a QCoreApplication in place (fatal otherwise).
    void Start(const std::string& socketPath);

    int GetState() const { return mState.load(std::memory_order_relaxed); }
    // The bus socket, -1 when none.
    int GetMonitor() const { return mMonitor; }
    // The attaches that failed since the last one that succeeded (main thread).
    unsigned GetAttachFailures() const { return mAttachFailures; }
    // The mapped frame buffer and its length in bytes; null (length 0) when none.
    void* GetFrameBuffer(int* length) const;
    // From the ENTER_CONNECTING callback: refuses the attachment just made (closes the socket), so the machine falls
    // back to STOPPED at once.
    void Disconnect();

    // How long a ping may show no progress before it is given up (ConnectionDelegate::kTimeout unless set).
    void SetPingTimeout(std::chrono::milliseconds timeout) { mPingTimeout = timeout; }

    // A failed attach is logged when its reason changes, and then once every so many attempts that fail alike.
    static constexpr unsigned kAttachFailuresPerCount = 60;

private:
    // Attaches, logging a failure as kAttachFailuresPerCount says.
    bool ConnectToKal();
    // Attaches; false with the reason in *failure, unlogged.
    bool Attach(std::string* failure);
    void Invoke(TRANSITION transition);
    void Leave(STATE state, StateMachineTimer& timer, TRANSITION transition, const char* operation);
    void Enter(STATE state, StateMachineTimer& timer, TRANSITION transition);
    void StateInitialExit();
    void StateStoppedEnter();
    void StateStoppedExit();
    bool StateConnectingEnter();
    void StateConnectingExit();
    void StateConnectedEnter();
    void StateConnectedExit();
    // Enters CONNECTING after an attach, or STOPPED when the callback refused it.
    void EnterAttached();
    // The pid file names no Qor-Kal, or another one than the attached (logged).
    bool ServiceGone();
    void StoppedTick();
    void ConnectingTick();
    void ConnectedTick();
    void Detach();

    std::string mSocketPath;
    std::atomic<int> mState {INITIAL};
    int mMonitor = -1;
    int mKalPid = -1;
    void* mFrameBuffer = nullptr;
    int mFrameBufferLength = 0;
    std::map<TRANSITION, std::pair<Callback, void*>> mCallbacks;
    std::unique_ptr<StateMachineTimer> mStoppedTimer;
    std::unique_ptr<StateMachineTimer> mConnectingTimer;
    std::unique_ptr<StateMachineTimer> mConnectedTimer;
    // Counts attachments, so that a ping's answer can tell whether the attachment it was sent for still stands.
    uint64_t mAttachment = 0;
    // The failed attempts since the last attachment, the reason of the last one and the count last logged.
    unsigned mAttachFailures = 0;
    unsigned mAttachFailuresLogged = 0;
    std::string mAttachFailure;
    std::chrono::milliseconds mPingTimeout;
    // Pings that answer after the machine has gone see it expired.
    std::shared_ptr<StateMachine*> mAlive;
};

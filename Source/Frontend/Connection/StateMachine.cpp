#include "Frontend/Connection/StateMachine.h"

#include <sys/mman.h>

#include <functional>

#include <QCoreApplication>
#include <QString>
#include <QTimer>

#include "Common/Kal.h"
#include "Common/Logger.h"
#include "Frontend/Connection/GuestAgent.h"
#include "Frontend/Connection/Monitor.h"

// A repeating one-second timer that runs only while its state is current. Like a run-loop timer added to and
// removed from its loop, it keeps its own schedule: scheduled again, it fires at once when its time has passed
// (first of all right after it was made), else when its time comes.
class StateMachineTimer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kPeriod {1};

    explicit StateMachineTimer(std::function<void()> fire) : mNext(Clock::now()), mFire(std::move(fire)) {
        mTimer.setSingleShot(true);
        // A coarse timer may fire a little before its time, which would make two ticks of one second.
        mTimer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&mTimer, &QTimer::timeout, [this] { timeout(); });
    }

    void schedule() {
        mScheduled = true;
        arm();
    }

    void unschedule() {
        mScheduled = false;
        mTimer.stop();
    }

private:
    void arm() {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(mNext - Clock::now()).count();
        mTimer.start(wait > 0 ? static_cast<int>(wait) : 0);
    }

    void timeout() {
        if (!mScheduled) return;
        const Clock::time_point now = Clock::now();
        // Early all the same: the tick waits for its time, so that one second never has two.
        if (now < mNext) {
            arm();
            return;
        }
        mNext += kPeriod * ((now - mNext) / kPeriod + 1);
        mFire();
        if (mScheduled && !mTimer.isActive()) arm();
    }

    QTimer mTimer;
    Clock::time_point mNext;
    bool mScheduled = false;
    std::function<void()> mFire;
};

StateMachine::StateMachine()
    : mPingTimeout(ConnectionDelegate::kTimeout), mAlive(std::make_shared<StateMachine*>(this)) {}

StateMachine::~StateMachine() { Detach(); }

void StateMachine::SetCallback(TRANSITION transition, Callback function, void* argument) {
    mCallbacks[transition] = {function, argument};
}

void StateMachine::Invoke(TRANSITION transition) {
    const auto found = mCallbacks.find(transition);
    if (found != mCallbacks.end() && found->second.first != nullptr) found->second.first(found->second.second);
}

void* StateMachine::GetFrameBuffer(int* length) const {
    if (length != nullptr) *length = mFrameBufferLength;
    return mFrameBuffer;
}

void StateMachine::Disconnect() {
    if (mMonitor != -1) MonitorClose(mMonitor);
    mMonitor = -1;
}

void StateMachine::Detach() {
    Disconnect();
    mKalPid = -1;
    if (mFrameBuffer != nullptr) munmap(mFrameBuffer, static_cast<size_t>(mFrameBufferLength));
    mFrameBuffer = nullptr;
    mFrameBufferLength = 0;
}

bool StateMachine::ConnectToKal() {
    std::string failure;
    const bool attached = Attach(&failure);
    if (attached) {
        if (mAttachFailures != 0) LoggerPrint("Attached to KAL after %u failed attempts", mAttachFailures);
        mAttachFailure.clear();
        mAttachFailures = 0;
        return true;
    }
    // Tried every second for as long as there is no service: its reason once, then how often it failed once a
    // minute, never a line per attempt.
    ++mAttachFailures;
    if (failure != mAttachFailure) {
        LoggerPrint("%s", failure.c_str());
        mAttachFailure = failure;
        mAttachFailuresLogged = mAttachFailures;
    } else if (mAttachFailures - mAttachFailuresLogged >= kAttachFailuresPerCount) {
        LoggerPrint("%s (%u attempts in a row)", failure.c_str(), mAttachFailures);
        mAttachFailuresLogged = mAttachFailures;
    }
    return false;
}

bool StateMachine::Attach(std::string* failure) {
    const int socket = MonitorConnect(mSocketPath.c_str(), failure);
    if (socket == -1) return false;
    const int pid = KalGetPid();
    if (pid == -1) {
        *failure = "Cannot find the running KAL";
        MonitorClose(socket);
        return false;
    }
    int length = 0;
    void* frameBuffer = MonitorVideoAttach(socket, &length, failure);
    if (frameBuffer == nullptr) {
        MonitorClose(socket);
        return false;
    }
    mMonitor = socket;
    mKalPid = pid;
    mFrameBuffer = frameBuffer;
    mFrameBufferLength = length;
    ++mAttachment;
    return true;
}

void StateMachine::Start(const std::string& socketPath) {
    mSocketPath = socketPath;
    // The timers need the application's event loop.
    if (QCoreApplication::instance() == nullptr) LoggerDie("Cannot create stopped state timer");
    mStoppedTimer = std::make_unique<StateMachineTimer>([this] { StoppedTick(); });
    mConnectingTimer = std::make_unique<StateMachineTimer>([this] { ConnectingTick(); });
    mConnectedTimer = std::make_unique<StateMachineTimer>([this] { ConnectedTick(); });
    const bool attached = ConnectToKal();
    StateInitialExit();
    if (attached) {
        EnterAttached();
    } else {
        StateStoppedEnter();
    }
}

// Leaving a state: only the state being left may be current, else the machine's record is wrong and it stops.
void StateMachine::Leave(STATE state, StateMachineTimer& timer, TRANSITION transition, const char* operation) {
    const int current = mState.load(std::memory_order_relaxed);
    if (current != state) LoggerDie("%s called from state %d", operation, current);
    timer.unschedule();
    Invoke(transition);
}

void StateMachine::Enter(STATE state, StateMachineTimer& timer, TRANSITION transition) {
    Invoke(transition);
    timer.schedule();
    mState.store(state, std::memory_order_relaxed);
}

void StateMachine::StateInitialExit() {
    const int current = mState.load(std::memory_order_relaxed);
    if (current != INITIAL) LoggerDie("%s called from state %d", "StateInitialExit", current);
    Invoke(LEAVE_INITIAL);
}

void StateMachine::StateStoppedEnter() {
    Detach();
    Enter(STOPPED, *mStoppedTimer, ENTER_STOPPED);
}

void StateMachine::StateStoppedExit() { Leave(STOPPED, *mStoppedTimer, LEAVE_STOPPED, "StateStoppedExit"); }

bool StateMachine::StateConnectingEnter() {
    Invoke(ENTER_CONNECTING);
    if (mMonitor == -1) return false;
    mConnectingTimer->schedule();
    mState.store(CONNECTING, std::memory_order_relaxed);
    return true;
}

void StateMachine::StateConnectingExit() {
    Leave(CONNECTING, *mConnectingTimer, LEAVE_CONNECTING, "StateConnectingExit");
}

void StateMachine::StateConnectedEnter() { Enter(CONNECTED, *mConnectedTimer, ENTER_CONNECTED); }

void StateMachine::StateConnectedExit() { Leave(CONNECTED, *mConnectedTimer, LEAVE_CONNECTED, "StateConnectedExit"); }

void StateMachine::EnterAttached() {
    if (!StateConnectingEnter()) StateStoppedEnter();
}

void StateMachine::StoppedTick() {
    if (!ConnectToKal()) return;
    StateStoppedExit();
    EnterAttached();
}

bool StateMachine::ServiceGone() {
    int pid = -1;
    if (const int error = KalFindPid(&pid); error != 0) {
        // Out of descriptors, say, the pid file cannot be read: that tells nothing about the service, which is
        // looked for again at the next tick.
        LoggerPrintErrnoLimited(error, "Cannot tell whether the service still runs");
        return false;
    }
    if (pid != -1 && pid == mKalPid) return false;
    LoggerPrint("Detected guest shutdown");
    return true;
}

void StateMachine::ConnectingTick() {
    if (ServiceGone()) {
        StateConnectingExit();
        StateStoppedEnter();
        return;
    }
    GuestAgentLines lines;
    lines.noConnection = "Cannot connect to guest";
    GuestAgentBlocks blocks;
    blocks.success = [alive = std::weak_ptr<StateMachine*>(mAlive), attachment = mAttachment](const QString& text) {
        const std::shared_ptr<StateMachine*> machine = alive.lock();
        if (!machine) return;
        StateMachine& self = **machine;
        // Several pings may be on their way: the first answer connects, the others find the state changed.
        if (text.isEmpty() || self.GetState() != CONNECTING) return;
        if (attachment != self.mAttachment) {
            LoggerPrint("Ignoring the guest agent's answer for an earlier connection");
            return;
        }
        self.StateConnectingExit();
        self.StateConnectedEnter();
    };
    GuestAgentGet(kGuestAgentPing, GuestAgentQuery(), lines, std::move(blocks), mPingTimeout);
}

void StateMachine::ConnectedTick() {
    if (!ServiceGone()) return;
    StateConnectedExit();
    StateStoppedEnter();
}

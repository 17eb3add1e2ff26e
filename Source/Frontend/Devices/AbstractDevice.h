#pragma once
// The frame of the front-end's guest devices (audio, camera, sensors): each has its own bus socket
// ("/tmp/Qor-Frontend-<user>-<socket name>", opened with the Monitor), a subscription to its endpoint type, and a
// message thread that reads the guest driver's messages, checks their framing and hands each whole message to the
// device. The console starts the devices on the main thread when the guest comes up and stops them when it goes.
//
// Framing checked here, for every device: a datagram shorter than the 24-byte header, or whose length is not the
// header's body length + 24 (computed in 64 bits, so no length field can wrap), is logged and dropped; a datagram
// longer than the 65536 bytes read at once counts as such. A handler therefore always gets header.length body bytes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Core/Shared/MessageProtocol.h"

class AbstractDevice {
public:
    // name: "audio", "camera" or "sensor"; threadName: the message thread's name (at most 15 bytes).
    AbstractDevice(const char* name, const char* threadName);
    // Closes the socket when it is open.
    virtual ~AbstractDevice();
    AbstractDevice(const AbstractDevice&) = delete;
    AbstractDevice& operator=(const AbstractDevice&) = delete;

    // The largest datagram a device reads or sends.
    static constexpr size_t kMessageMax = 65536;

protected:
    // Opens the bus socket "/tmp/Qor-Frontend-<user>-<socketName>". False when the Monitor could not.
    bool KalConnect(const char* socketName);
    void KalClose();
    bool KalSubscribe(uint32_t type);
    bool MessageThreadStart();
    // Returns once the thread has ended: it is woken from its wait for a message (an idle device costs no wake-ups,
    // and a stop is noticed at once).
    void MessageThreadStop();
    // Sends one message through the device's socket; false (logged) when the Monitor could not.
    bool MessageSendSync(const QOR_MESG_HEADER* message);

    // One step of a device's start and the line logged when it fails.
    struct StartStep {
        std::function<bool()> run;
        const char* failure;
    };
    // Runs the steps in order up to the first that fails, whose line it logs. True when all succeeded.
    static bool RunStartSteps(std::initializer_list<StartStep> steps);

    virtual void MessageThreadBegin() {}
    virtual void MessageThreadEnd() {}
    // The thread's work between Begin and End: by default it waits for messages and handles each as it comes,
    // until MessageThreadStop.
    virtual void MessageThreadLoop();
    bool MessageThreadRunning() const { return running_.load(); }
    // Reads one datagram, checks its framing and hands it to MessageThreadHandle. It waits for one until the time
    // point (not at all when that has passed), or without one until MessageThreadStop. False when none came (or
    // reading failed, or the thread is told to end); true when one was read, whole or not. Message thread only.
    bool ReceiveMessage(std::optional<std::chrono::steady_clock::time_point> until);
    // One message whose framing has been checked; runs on the message thread.
    virtual void MessageThreadHandle(const QOR_MESG* message) = 0;

    const char* const name_;
    // Read by the threads that send while the main thread opens and closes it.
    std::atomic<int> socket_ {-1};

private:
    void MessageThread();

    const char* const threadName_;
    std::unique_ptr<uint64_t[]> buffer_;  // the message thread's
    int stopWake_ = -1;                   // an eventfd, set by MessageThreadStop
    std::thread thread_;
    std::atomic<bool> running_ {false};
};

// Names the calling thread (Linux keeps 15 bytes).
void DeviceNameThread(const char* name);

// Raises the calling thread to the highest priority of the scheduling policy it already has: under the desktop's
// ordinary time-sharing policy this asks for no real-time rights. A failure ends the process with the caller's texts.
void DeviceRaisePriority(const char* getFailure, const char* setFailure);

// Absolute sleeps on the monotonic clock (steady_clock is CLOCK_MONOTONIC) that another thread can cut short, so
// that a device's pacing thread can be told to end however long its period, or to look at its pace again. Signals
// never cut a sleep short.
class DeviceSleeper {
public:
    using Clock = std::chrono::steady_clock;
    // True at the deadline (none: no time-out), or early once Nudge was called since the last sleep ended; false
    // when Interrupt was called (now or since the last Reset). One thread sleeps on a sleeper.
    bool SleepUntil(std::optional<Clock::time_point> deadline);
    void Interrupt();
    void Reset();
    // Ends the current sleep early, so that a thread sleeping without a deadline sees a changed pace.
    void Nudge();

private:
    static constexpr uint32_t kInterrupted = 1;
    static constexpr uint32_t kNudge = 2;
    // Waited on as a futex: a sleep is one system call, with no lock around it. Bit 0 says Interrupt was called;
    // the bits above count nudges.
    std::atomic<uint32_t> word_ {0};
    uint32_t nudgesSeen_ = 0;  // the sleeping thread's own
};

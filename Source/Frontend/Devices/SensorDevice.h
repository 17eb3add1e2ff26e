#pragma once
// The guest's accelerometer: a gravity vector that the input mapper's tilt emulation or a remote device sets,
// turned with the guest's display and reported to the guest at the rate it asks for. Owns the 'sens' message bodies.
//
// 'sens' bodies (u32 words in host byte order):
//   1 vector     to the guest    u32 1, u32 sensor type 0, u32 0, f64 -X, f64 -Y, f64 -Z (at body offsets 12, 20
//                                and 28, unaligned), 4 zero bytes                                              40
//   2 attach     to the guest    u32 2, u32 sensor type 0                                                      8
//   129 start    from the guest  u32 129, u32 sensor type                                                      >= 8
//   130 stop     from the guest  u32 130, u32 sensor type                                                      >= 8
//   131 delay    from the guest  u32 131, u32 sensor type, u32 milliseconds between reports (0: none)         >= 12
// Sensor types 0 to 3 are accepted, only 0 (the accelerometer) is served; 4 and above are dropped. Any other
// message type ends the process ("Sensor message with unknown type %d").
//
// The accelerometer thread lives as long as the device object. Whether the guest enabled the accelerometer and the
// delay it asked for survive a Stop and Start.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "Frontend/Devices/AbstractDevice.h"

class SensorDevice : public AbstractDevice {
public:
    enum : uint32_t {
        kVector = 1,
        kAttach = 2,
        kStart = 129,
        kStop = 130,
        kSetDelay = 131,
    };
    static constexpr uint32_t kAccelerometer = 0;
    static constexpr uint32_t kSensorTypes = 4;
    static constexpr uint32_t kVectorBody = 40;

    SensorDevice();
    ~SensorDevice() override;

    // Called on the main thread by the console. Stop returns once no report can still be sent.
    void Start();
    void Stop();
    // Starts the accelerometer thread; once, at the console's start. A failure ends the process.
    void StartThreads();
    // The guest display's orientation, from the console.
    void SetDisplay(bool portrait, bool rotated180);
    // A new gravity vector in the display's axes; any thread.
    void SetAccelerometerVector(float x, float y, float z);
    // A game controller with an accelerometer came or went (only sensor type 0 counts); the count only shows in the
    // log.
    void ControllerAttach(uint32_t sensorType);
    void ControllerDetach(uint32_t sensorType);

protected:
    void MessageThreadHandle(const QOR_MESG* message) override;

private:
    void AccelerometerThread();
    // Wakes the accelerometer thread to look at its pace again; reportNow: the next report is due at once.
    void PaceChanged(bool reportNow);
    void SendVector();

    bool running_ = false;  // main thread: between Start and Stop
    std::atomic<bool> started_ {false};
    // The accelerometer, the one sensor served.
    std::atomic<int> enabled_ {0};
    std::atomic<uint32_t> delay_ {0};  // milliseconds
    // Set by a start (of the accelerometer or of the device): the next report is due at once, also when the thread
    // never saw the stop before it.
    std::atomic<bool> reportNow_ {false};
    std::atomic<int> controllerCount_ {0};
    std::mutex vectorLock_;  // guards the vector
    float x_ = 0;
    float y_ = 0;
    float z_ = 0;
    std::thread accelerometer_;
    std::atomic<bool> threadEnding_ {false};
    DeviceSleeper sleeper_;
    std::atomic<bool> portrait_ {false};
    std::atomic<bool> rotated180_ {false};
    // Held around each report and around Stop's clearing of started, so no report follows a Stop.
    std::mutex reportLock_;
};

#include "Frontend/Devices/SensorDevice.h"

#include <cstring>
#include <optional>
#include <system_error>

#include "Common/Logger.h"
#include "Platform/Constants.h"

SensorDevice::SensorDevice() : AbstractDevice("sensor", "Qor-sensor") {}

SensorDevice::~SensorDevice() {
    if (running_) Stop();
    threadEnding_.store(true);
    sleeper_.Interrupt();
    if (accelerometer_.joinable()) accelerometer_.join();
}

void SensorDevice::Start() {
    if (running_) Stop();
    running_ = true;
    if (!RunStartSteps({
            {[this] { return KalConnect(Qor::kFrontendSensorSocket); }, "Cannot connect to KAL for sensor messages"},
            {[this] { return KalSubscribe(kEndpointSensors); }, "Cannot subscribe to sensor messages"},
            {[this] { return MessageThreadStart(); }, "Cannot start sensor message thread"},
        })) {
        Stop();
        return;
    }
    struct {
        QOR_MESG_HEADER header;
        uint32_t words[2];
    } attach {{{kEndpointHost, 0}, {kEndpointSensors, 0}, sizeof(attach.words), 0}, {kAttach, kAccelerometer}};
    MessageSendSync(&attach.header);
    started_.store(true);
    PaceChanged(true);
}

void SensorDevice::Stop() {
    {
        std::lock_guard<std::mutex> lock(reportLock_);
        started_.store(false);
    }
    MessageThreadStop();
    KalClose();
    running_ = false;
}

void SensorDevice::StartThreads() {
    if (accelerometer_.joinable()) return;
    try {
        accelerometer_ = std::thread(&SensorDevice::AccelerometerThread, this);
    } catch (const std::system_error& error) {
        LoggerDieErrno(error.code().value(), "Cannot start accelerometer thread");
    }
}

void SensorDevice::SetDisplay(bool portrait, bool rotated180) {
    portrait_.store(portrait);
    rotated180_.store(rotated180);
}

void SensorDevice::SetAccelerometerVector(float x, float y, float z) {
    float storedX;
    float storedY;
    if (!portrait_.load()) {
        storedX = rotated180_.load() ? x : -x;
        storedY = rotated180_.load() ? y : -y;
    } else {
        storedX = rotated180_.load() ? y : -y;
        storedY = rotated180_.load() ? -x : x;
    }
    std::lock_guard<std::mutex> lock(vectorLock_);
    x_ = storedX;
    y_ = storedY;
    z_ = z;
}

void SensorDevice::ControllerAttach(uint32_t sensorType) {
    if (sensorType != kAccelerometer) return;
    const int count = controllerCount_.fetch_add(1) + 1;
    LoggerPrint("Sensor device sees %d controllers", count);
    if (count < 0) LoggerPrint("Bad sensor device controller count");
    if (count == 1) LoggerPrint("Switching from host accelerometer to controller accelerometer");
}

void SensorDevice::ControllerDetach(uint32_t sensorType) {
    if (sensorType != kAccelerometer) return;
    const int count = controllerCount_.fetch_sub(1) - 1;
    LoggerPrint("Sensor device sees %d controllers", count);
    if (count < 0) LoggerPrint("Bad sensor device controller count");
    if (count == 0) LoggerPrint("Switching from controller accelerometer to host accelerometer");
}

void SensorDevice::MessageThreadHandle(const QOR_MESG* message) {
    const uint32_t length = message->header.length;
    if (length < 8) {
        LoggerPrint("Dropping sensor message with truncated header");
        return;
    }
    uint32_t words[3] = {};
    memcpy(words, message->body, length < sizeof(words) ? length : sizeof(words));
    const uint32_t sensorType = words[1];
    if (sensorType >= kSensorTypes) {
        LoggerPrint("Dropping sensor message for invalid type %d", static_cast<int>(sensorType));
        return;
    }
    switch (words[0]) {
        case kStart:
            LoggerPrint("%s() -> %d", "ProcessStart", static_cast<int>(sensorType));
            if (sensorType == kAccelerometer) {
                enabled_.store(1);
                PaceChanged(true);
            }
            break;
        case kStop:
            LoggerPrint("%s() -> %d", "ProcessStop", static_cast<int>(sensorType));
            if (sensorType == kAccelerometer) enabled_.store(0);
            break;
        case kSetDelay:
            // The delay is the third word.
            if (length < 12) {
                LoggerPrint("Dropping truncated sensor set-delay message");
                return;
            }
            LoggerPrint("%s() -> %d, %d", "ProcessSetDelay", static_cast<int>(sensorType), static_cast<int>(words[2]));
            if (sensorType == kAccelerometer) {
                delay_.store(words[2]);
                PaceChanged(false);
            }
            break;
        default:
            LoggerDie("Sensor message with unknown type %d", static_cast<int>(words[0]));
    }
}

void SensorDevice::PaceChanged(bool reportNow) {
    if (reportNow) reportNow_.store(true);
    sleeper_.Nudge();
}

void SensorDevice::AccelerometerThread() {
    DeviceNameThread("Qor-accel");
    LoggerPrint("Starting accelerometer sensor thread");
    // While nothing is reported the thread sleeps until a start or a new delay wakes it (a stop needs no wake-up:
    // the thread finds it at its next deadline). A start reports at once; a new delay counts from the last report,
    // not from whenever the old one would have ended.
    std::optional<DeviceSleeper::Clock::time_point> lastSent;
    while (!threadEnding_.load()) {
        std::optional<DeviceSleeper::Clock::time_point> deadline;
        {
            std::lock_guard<std::mutex> lock(reportLock_);
            const uint32_t delay = delay_.load();
            if (reportNow_.exchange(false)) lastSent.reset();
            if (started_.load() && enabled_.load() != 0 && delay != 0) {
                // In 64 bits: no delay the guest can name overflows.
                const auto wait = std::chrono::nanoseconds(uint64_t {delay} * 1000000u);
                const DeviceSleeper::Clock::time_point now = DeviceSleeper::Clock::now();
                // The vector is repeated at the guest's rate even when it does not change.
                if (!lastSent || now >= *lastSent + wait) {
                    SendVector();
                    lastSent = now;
                }
                deadline = *lastSent + wait;
            } else {
                lastSent.reset();
            }
        }
        if (!sleeper_.SleepUntil(deadline)) break;
    }
}

void SensorDevice::SendVector() {
    double vector[3];
    {
        std::lock_guard<std::mutex> lock(vectorLock_);
        vector[0] = -x_;
        vector[1] = -y_;
        vector[2] = -z_;
    }
    unsigned char message[sizeof(QOR_MESG_HEADER) + kVectorBody] = {};
    const QOR_MESG_HEADER header {{kEndpointHost, 0}, {kEndpointSensors, 0}, kVectorBody, 0};
    const uint32_t words[3] = {kVector, kAccelerometer, 0};
    memcpy(message, &header, sizeof(header));
    memcpy(message + sizeof(header), words, sizeof(words));
    memcpy(message + sizeof(header) + 12, vector, sizeof(vector));
    MessageSendSync(reinterpret_cast<const QOR_MESG_HEADER*>(message));
}

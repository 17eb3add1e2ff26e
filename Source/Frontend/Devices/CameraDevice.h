#pragma once
// The guest's camera: frames of the desktop's video input, converted and scaled by GStreamer to the size the guest
// asks for, sent to the guest's camera driver in pieces. The camera is open only between the guest's capture start
// and capture stop. Owns the 'camr' message bodies.
//
// The source: the first "Video/Source" of GStreamer's device monitor (V4L2, PipeWire or libcamera), unless the
// setting "CameraSource" of "Guests/Android/Config" holds a source of its own, written as a gst-launch-1.0
// description ("videotestsrc is-live=true pattern=ball"). Frames go source ! videoconvert ! videoscale ! YUY2 at the
// requested size ! an appsink that keeps only the newest frame, so a slow guest loses frames, never delays them.
//
// 'camr' bodies (u32 words in host byte order):
//   1 capture start  from the guest  u32 1, u32 width, u32 height (each 1..4096)          exactly 12
//   2 capture stop   from the guest  u32 2                                                  at least 4
//   3 capture data   to the guest    u32 3, u32 last (1 on a frame's final piece), u32 n, n bytes (n <= 32768)
// A frame is width x height x 2 bytes of YUV 4:2:2 in the order Y0, Cb, Y1, Cr ('yuvs', GStreamer's YUY2), rows
// top to bottom without padding, sent as consecutive pieces of 32768 bytes, the last one shorter. Any other type
// from the guest ends the process ("Camera message with unknown type %d").

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "Frontend/Devices/AbstractDevice.h"

typedef struct _GstElement GstElement;
typedef struct _GstSample GstSample;

class CameraDevice : public AbstractDevice {
public:
    enum : uint32_t {
        kCaptureStart = 1,
        kCaptureStop = 2,
        kCaptureData = 3,
    };
    static constexpr uint32_t kPieceMax = 32768;
    static constexpr uint32_t kSideMax = 4096;

    CameraDevice();
    ~CameraDevice() override;

    // Called on the main thread by the console. Stop returns once no frame can still be sent, and closes the
    // socket last.
    void Start();
    void Stop();

protected:
    void MessageThreadHandle(const QOR_MESG* message) override;

private:
    bool SetupCapture();
    GstElement* MakeSource();
    void CaptureStart(uint32_t width, uint32_t height);
    void CaptureStop();
    void FrameThread();
    void SendFrame(GstSample* sample);

    bool started_ = false;
    std::string source_;  // the setting, read at Start
    // Owned by the message thread while the device runs.
    GstElement* pipeline_ = nullptr;
    GstElement* sink_ = nullptr;
    std::thread frames_;
    std::atomic<bool> capturing_ {false};
    uint32_t width_ = 0;  // set before the frame thread starts
    uint32_t height_ = 0;
    const std::unique_ptr<unsigned char[]> message_;  // one outgoing piece, used by the frame thread only
};

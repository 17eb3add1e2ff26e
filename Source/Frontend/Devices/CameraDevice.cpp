/*
 * Records video for the guest through a GStreamer pipeline that converts and scales a source to
 * YUY2 at the size the guest asked for. A start message makes the message thread build the
 * pipeline and launch a frame thread, which pulls samples and sends each frame in pieces. A stop
 * message, a new start or Stop tears both down through CaptureStop. The pipeline and size fields
 * are set before the frame thread starts and the pipeline is released after it is joined, so that
 * thread reads them without a lock.
 */
#include "Frontend/Devices/CameraDevice.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <system_error>

#include "Common/Config.h"
#include "Common/Logger.h"
#include "Platform/Constants.h"

namespace {

// Limits both waits in FrameThread, for a frame and then for a bus message, so that the loop gets
// back to its test of capturing_.
constexpr GstClockTime kFrameWait = 100 * GST_MSECOND;

// The first result stands for the whole process: after a failed initialization later calls return
// false without another try.
bool GstreamerReady() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        GError* error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error)) {
            LoggerPrintCFError(error != nullptr ? error->message : "unknown error", "Cannot initialize GStreamer");
            if (error != nullptr) g_error_free(error);
            return;
        }
        ready = true;
    });
    return ready;
}

// The error or end of stream that a pipeline reported, logged.
void LogBusMessage(GstMessage* message) {
    // Parsing is valid for error messages alone, so end of stream has to be sorted out first.
    // Callers filter the bus for these two types.
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
        LoggerPrint("Camera source has ended");
        return;
    }
    GError* error = nullptr;
    gchar* details = nullptr;
    gst_message_parse_error(message, &error, &details);
    LoggerPrintCFError(error != nullptr ? error->message : "unknown error", "Camera capture failed");
    if (error != nullptr) g_error_free(error);
    g_free(details);
}

}  // namespace

CameraDevice::CameraDevice()
    : AbstractDevice("camera", "Qor-camera"), message_(new unsigned char[kMessageMax]) {}

CameraDevice::~CameraDevice() {
    if (started_) Stop();
}

void CameraDevice::Start() {
    if (started_) Stop();
    started_ = true;
    if (!RunStartSteps({
            {[this] { return KalConnect(Qor::kFrontendCameraSocket); }, "Cannot connect to KAL for camera messages"},
            {[this] { return KalSubscribe(kEndpointCamera); }, "Cannot subscribe to camera messages"},
            {[this] { return SetupCapture(); }, "Cannot setup video capture"},
            {[this] { return MessageThreadStart(); }, "Cannot start camera message thread"},
        })) {
        Stop();
    }
}

// Ending the message thread first leaves nobody else to start or stop a capture while this thread
// does. The socket closes after the frame thread has ended, since that thread sends on it.
void CameraDevice::Stop() {
    MessageThreadStop();
    if (pipeline_ != nullptr) LoggerPrint("Stopping camera capture");
    CaptureStop();
    KalClose();
    started_ = false;
}

bool CameraDevice::SetupCapture() {
    if (!GstreamerReady()) return false;
    // Looked up at start, so that a missing plugin fails Start rather than the guest's first
    // capture. The lookup returns a reference, which is given back at once.
    for (const char* element : {"videoconvert", "videoscale", "capsfilter", "appsink"}) {
        GstElementFactory* factory = gst_element_factory_find(element);
        if (factory == nullptr) {
            LoggerPrint("Cannot find GStreamer element %s", element);
            return false;
        }
        gst_object_unref(factory);
    }
    source_ = ConfigGetString(ConfigGetNode("Guests/Android/Config"), "CameraSource", QString()).toStdString();
    return true;
}

void CameraDevice::MessageThreadHandle(const QOR_MESG* message) {
    const uint32_t length = message->header.length;
    if (length < 4) {
        LoggerPrint("Dropping camera message with truncated header");
        return;
    }
    // Zeroed so that words a short message lacks read as 0: a start of 4 bytes has width 0. The
    // copy takes at most 12 bytes of a longer body.
    uint32_t words[3] = {};
    memcpy(words, message->body, length < sizeof(words) ? length : sizeof(words));
    switch (words[0]) {
        case kCaptureStart:
            LoggerPrint("Starting camera capture");
            // A start must be exactly three words with both sides from 1 to kSideMax. A rejected
            // one leaves a running capture untouched.
            if (length != 12 || words[1] == 0 || words[1] > kSideMax || words[2] == 0 || words[2] > kSideMax) {
                LoggerPrint("Dropping invalid camera capture start message");
                return;
            }
            LoggerPrint("Capture start %dx%d", static_cast<int>(words[1]), static_cast<int>(words[2]));
            CaptureStart(words[1], words[2]);
            break;
        case kCaptureStop:
            LoggerPrint("Stopping camera capture");
            CaptureStop();
            break;
        default:
            LoggerDie("Camera message with unknown type %d", static_cast<int>(words[0]));
    }
}

GstElement* CameraDevice::MakeSource() {
    if (!source_.empty()) {
        GError* error = nullptr;
        // TRUE turns the description's unlinked pads into pads of the bin, so CaptureStart can
        // link it like a single element. The parser may return both a bin and an error; that
        // counts as failure, and both are released.
        GstElement* source = gst_parse_bin_from_description(source_.c_str(), TRUE, &error);
        if (source == nullptr || error != nullptr) {
            LoggerPrintCFError(error != nullptr ? error->message : "unknown error", "Cannot open camera source %s",
                               source_.c_str());
            if (error != nullptr) g_error_free(error);
            if (source != nullptr) gst_object_unref(source);
            return nullptr;
        }
        return source;
    }
    LoggerPrint("Opening camera device");
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
    GList* devices = gst_device_monitor_get_devices(monitor);
    GstElement* source = nullptr;
    if (devices == nullptr) {
        LoggerPrint("Cannot open default input camera device: no video source");
    } else {
        // Takes the first video source the monitor lists. The list's references are dropped below,
        // whether or not an element could be made.
        GstDevice* device = GST_DEVICE(devices->data);
        gchar* name = gst_device_get_display_name(device);
        LoggerPrint("Camera device is %s", name);
        g_free(name);
        source = gst_device_create_element(device, nullptr);
        if (source == nullptr) LoggerPrint("Cannot open default input camera device");
    }
    g_list_free_full(devices, gst_object_unref);
    gst_object_unref(monitor);
    return source;
}

// Runs on the message thread and replaces any capture in progress. Failures are logged and leave
// no pipeline behind, so the next start message can try again.
void CameraDevice::CaptureStart(uint32_t width, uint32_t height) {
    CaptureStop();
    GstElement* source = MakeSource();
    if (source == nullptr) return;
    GstElement* pipeline = gst_pipeline_new("camera");
    GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
    GstElement* scale = gst_element_factory_make("videoscale", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "YUY2", "width", G_TYPE_INT,
                                        static_cast<int>(width), "height", G_TYPE_INT, static_cast<int>(height),
                                        nullptr);
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    // The sink holds one frame and drops the old one when a newer arrives, so slow sending costs
    // frames rather than memory or delay. Without sync, frames are handed over as they come, not
    // at their clock time.
    g_object_set(sink, "drop", TRUE, "max-buffers", 1u, "sync", FALSE, "enable-last-sample", FALSE, nullptr);
    // The pipeline takes ownership of the elements here, which is why the failure paths below
    // release the pipeline alone.
    gst_bin_add_many(GST_BIN(pipeline), source, convert, scale, filter, sink, nullptr);
    LoggerPrint("Wiring up camera input");
    if (!gst_element_link(source, convert)) {
        LoggerPrint("Cannot add camera input");
        gst_object_unref(pipeline);
        return;
    }
    LoggerPrint("Wiring up camera output");
    if (!gst_element_link_many(convert, scale, filter, sink, nullptr)) {
        LoggerPrint("Cannot add camera output");
        gst_object_unref(pipeline);
        return;
    }
    // Stored once the links are made: from here on CaptureStop can do the cleaning up, and
    // FrameThread finds its fields set.
    pipeline_ = pipeline;
    sink_ = sink;
    width_ = width;
    height_ = height;
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        GstBus* bus = gst_element_get_bus(pipeline);
        if (GstMessage* error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
            LogBusMessage(error);
            gst_message_unref(error);
        }
        gst_object_unref(bus);
        LoggerPrint("Cannot start camera capture");
        CaptureStop();
        return;
    }
    // Must come before the thread starts, or its loop could end at once.
    capturing_.store(true);
    try {
        frames_ = std::thread(&CameraDevice::FrameThread, this);
    } catch (const std::system_error& error) {
        LoggerPrintErrno(error.code().value(), "Cannot start camera frame thread");
        CaptureStop();
    }
}

// Joins the frame thread, so it must not be called from that thread. It does nothing more without
// a pipeline, which makes repeated calls harmless. sink_ belongs to the pipeline and is just
// cleared.
void CameraDevice::CaptureStop() {
    capturing_.store(false);
    if (pipeline_ == nullptr) return;
    // The pipeline stops its own threads and lets a waiting pull return; the frame thread ends after the frame in
    // hand, so nothing is sent once this returns.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    if (frames_.joinable()) frames_.join();
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    sink_ = nullptr;
}

// Keeps looping after an error or end of stream, without sending more unless samples arrive, until
// CaptureStop clears capturing_.
void CameraDevice::FrameThread() {
    DeviceNameThread("Qor-camera-frm");
    GstBus* bus = gst_element_get_bus(pipeline_);
    while (capturing_.load()) {
        if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), kFrameWait)) {
            SendFrame(sample);
            gst_sample_unref(sample);
            continue;
        }
        // No frame: the source may have failed or ended. Waiting for its word also paces the loop.
        if (GstMessage* message =
                gst_bus_timed_pop_filtered(bus, kFrameWait, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS))) {
            LogBusMessage(message);
            gst_message_unref(message);
        }
    }
    gst_object_unref(bus);
}

void CameraDevice::SendFrame(GstSample* sample) {
    GstVideoInfo info;
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (caps == nullptr || buffer == nullptr || !gst_video_info_from_caps(&info, caps)) return;
    if (static_cast<uint32_t>(GST_VIDEO_INFO_WIDTH(&info)) != width_ ||
        static_cast<uint32_t>(GST_VIDEO_INFO_HEIGHT(&info)) != height_) {
        LoggerPrint("%s: frame with unexpected dimensions, %dx%d != %dx%d", "__CaptureFrame",
                    static_cast<int>(width_), static_cast<int>(height_), GST_VIDEO_INFO_WIDTH(&info),
                    GST_VIDEO_INFO_HEIGHT(&info));
        return;
    }
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) {
        LoggerPrint("Cannot lock camera pixel buffer");
        return;
    }
    // Rows are read by the buffer's own stride: a row may be padded past its width x 2 bytes.
    const size_t rowBytes = size_t {width_} * 2;
    const auto* pixels = static_cast<const unsigned char*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    // The last row needs no padding after it. For 640x480 with a stride of 1344, that is 1344 x
    // 479 + 1280 = 645056 bytes. A stride of 0 or less gives 0 here but fails the stride test
    // below.
    const size_t needed = stride > 0 ? size_t(stride) * (height_ - 1) + rowBytes : 0;
    // The plane may begin some way into the mapped memory, so that offset is taken off the size.
    const size_t available = frame.map[0].size - (pixels - static_cast<const unsigned char*>(frame.map[0].data));
    if (stride < static_cast<int>(rowBytes) || available < needed) {
        LoggerPrint("Unexpected camera frame size, %d < %d", static_cast<int>(available),
                    static_cast<int>(size_t {width_} * height_ * 2));
        gst_video_frame_unmap(&frame);
        return;
    }

    // Pixels go straight to their place behind the header and three words, which are filled in
    // once the piece's size is known.
    unsigned char* const piece = message_.get() + sizeof(QOR_MESG_HEADER) + 12;
    const size_t frameBytes = rowBytes * height_;
    size_t sent = 0;
    size_t row = 0;
    size_t column = 0;  // bytes of the current row already in a piece
    while (sent < frameBytes) {
        const uint32_t size = static_cast<uint32_t>(std::min<size_t>(kPieceMax, frameBytes - sent));
        for (uint32_t filled = 0; filled < size;) {
            // Copies up to the end of the piece or of the row, whichever comes first, which skips
            // the padding. If a piece ends 300 bytes into a row of 1280, column stays at 300 and
            // the next piece starts with the other 980.
            const size_t taken = std::min<size_t>(size - filled, rowBytes - column);
            memcpy(piece + filled, pixels + row * size_t(stride) + column, taken);
            filled += static_cast<uint32_t>(taken);
            column += taken;
            if (column == rowBytes) {
                column = 0;
                ++row;
            }
        }
        sent += size;
        const QOR_MESG_HEADER header {{kEndpointHost, 0}, {kEndpointCamera, 0}, 12 + size, 0};
        // The second word is 1 on the frame's last piece and 0 before it; sent already includes
        // this piece.
        const uint32_t words[3] = {kCaptureData, sent == frameBytes ? 1u : 0u, size};
        memcpy(message_.get(), &header, sizeof(header));
        memcpy(message_.get() + sizeof(header), words, sizeof(words));
        // A failed send gives up the rest of the frame, so its last piece is not sent; the buffer
        // is still unmapped below.
        if (!MessageSendSync(reinterpret_cast<const QOR_MESG_HEADER*>(message_.get()))) break;
    }
    gst_video_frame_unmap(&frame);
}

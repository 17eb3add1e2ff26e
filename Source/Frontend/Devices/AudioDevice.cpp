/*
 * Playback frames arrive in messages, wait in a bounded Queue and are pulled out by SDL's playback
 * callback, while the message thread sends ticks at the period the latest packet named. Recording
 * runs the other way: SDL's capture callback fills a second Queue and sends its full chunks to the
 * guest. A SerialWorker opens and closes the capture device, so the message thread does not wait
 * for SDL there. Start readies the output before the message thread that feeds it, and Stop ends
 * threads before freeing what they use.
 */
#include "Frontend/Devices/AudioDevice.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "Common/Logger.h"
#include "Frontend/Sdl/SdlRuntime.h"
#include "Platform/Constants.h"

namespace {

// What the desktop's mixer shows for the two streams.
constexpr char kPlaybackStreamName[] = "Android sound";
constexpr char kCaptureStreamName[] = "Android microphone";

// Devices are opened and closed by one thread at a time (the stream-name hint is global to SDL, and read when a
// device opens).
std::mutex SdlDeviceLock;

// Copies rather than casts, because body may not be aligned for a uint32_t. The caller must have
// checked the length first: index 2 reads bytes 8 to 11.
uint32_t Word(const unsigned char* body, int index) {
    uint32_t value;
    memcpy(&value, body + 4 * index, sizeof(value));
    return value;
}

void* DeviceIdText(SDL_AudioDeviceID id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }

}  // namespace

// Queue

AudioDevice::Queue::~Queue() { FreeList(DetachAll()); }

void AudioDevice::Queue::FreeList(Chunk* chunk) {
    while (chunk != nullptr) {
        Chunk* next = chunk->next;
        std::free(chunk);
        chunk = next;
    }
}

// A chunk that a producer or consumer holds at this moment is in none of the lists and stays with
// its holder. The destructor calls this without the lock, when nobody else may use the queue any
// more.
AudioDevice::Queue::Chunk* AudioDevice::Queue::DetachAll() {
    Chunk* all = spare_;
    auto prepend = [&all](Chunk* chunk) {
        chunk->next = all;
        all = chunk;
    };
    if (current_ != nullptr) prepend(current_);
    for (Chunk* chunk = head_; chunk != nullptr;) {
        Chunk* next = chunk->next;
        prepend(chunk);
        chunk = next;
    }
    current_ = nullptr;
    head_ = nullptr;
    tail_ = &head_;
    spare_ = nullptr;
    return all;
}

void AudioDevice::Queue::Start(uint32_t limit) { Reset(false, limit); }

void AudioDevice::Queue::Stop() { Reset(true, UINT32_MAX); }

void AudioDevice::Queue::Reset(bool stopped, uint32_t limit) {
    Chunk* dropped;
    {
        std::lock_guard<std::mutex> lock(lock_);
        stopped_ = stopped;
        // Tells an Append that is still copying that its chunk and its reserved room are void.
        // stopped_ alone would not do, as a Stop followed by a Start leaves it false again.
        ++generation_;
        limit_ = limit;
        queued_ = 0;
        dropped = DetachAll();
    }
    // Freed after the lock is released, so that the audio callbacks do not wait for the heap.
    FreeList(dropped);
}

AudioDevice::Queue::Chunk* AudioDevice::Queue::NewChunk(uint32_t capacity) {
    Chunk* chunk;
    {
        std::lock_guard<std::mutex> lock(lock_);
        chunk = spare_;
        if (chunk != nullptr) spare_ = chunk->next;
    }
    // A spare can have another capacity when it was recycled after a restart with a new chunk
    // size; it is replaced, not resized.
    if (chunk != nullptr && chunk->capacity != capacity) {
        std::free(chunk);
        chunk = nullptr;
    }
    if (chunk == nullptr) {
        chunk = static_cast<Chunk*>(std::calloc(1, sizeof(Chunk) + size_t {capacity} * kFrameBytes));
        if (chunk == nullptr) {
            LoggerPrint("Cannot allocate audio chunk of %u frames", capacity);
            return nullptr;
        }
        chunk->capacity = capacity;
    }
    chunk->next = nullptr;
    chunk->filled = 0;
    return chunk;
}

// Reserves room and takes the partial chunk under the lock, copies without it, then locks briefly
// to hand in each chunk. With chunks of 512 frames and nothing consumed, 700 frames link one full
// chunk and leave 188 in current_; the next 700 first add 324 to those and leave 376.
uint32_t AudioDevice::Queue::Append(const unsigned char* frames, uint32_t count, uint32_t capacity) {
    if (count == 0 || capacity == 0) return 0;
    Chunk* chunk;
    uint64_t generation;
    uint32_t dropped;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (stopped_) return 0;
        // The room is taken now: the consumer only makes more while the frames are copied.
        const uint64_t room = queued_ < limit_ ? limit_ - queued_ : 0;
        // The newest frames are the ones cut. With a limit of 44100 and 44000 queued, 512 new
        // frames find room for 100, so 412 are dropped.
        dropped = count > room ? count - static_cast<uint32_t>(room) : 0;
        count -= dropped;
        if (count == 0) return dropped;
        queued_ += count;
        chunk = current_;
        // While it is being filled, the chunk must not be reachable from the queue, or Consume
        // could hand it out half written.
        current_ = nullptr;
        generation = generation_;
    }
    while (count > 0) {
        if (chunk == nullptr && (chunk = NewChunk(capacity)) == nullptr) {
            std::lock_guard<std::mutex> lock(lock_);
            // Gives back the room of frames that will not be copied, unless a reset has zeroed
            // queued_ since. If 700 frames filled a chunk of 512 and the next allocation fails,
            // 188 are returned and reported.
            if (generation_ == generation) queued_ -= count;
            return dropped + count;
        }
        const uint32_t taken = std::min(count, chunk->capacity - chunk->filled);
        memcpy(chunk->data + size_t {chunk->filled} * kFrameBytes, frames, size_t {taken} * kFrameBytes);
        chunk->filled += taken;
        frames += size_t {taken} * kFrameBytes;
        count -= taken;
        const bool full = chunk->filled == chunk->capacity;
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (stopped_ || generation_ != generation) {
                // Stopped or restarted while the frames were copied: the chunk belongs to nobody now.
                chunk->next = nullptr;
                FreeList(chunk);
                return dropped;
            }
            if (full) {
                *tail_ = chunk;
                tail_ = &chunk->next;
            } else {
                current_ = chunk;  // only the last chunk of an append can be partial
            }
        }
        chunk = nullptr;
    }
    return dropped;
}

// Full chunks go first because they are older than the partial one, which keeps the frames in
// order. The caller owns the result until it recycles or frees it, and must go by filled, not
// capacity.
AudioDevice::Queue::Chunk* AudioDevice::Queue::Consume(bool fullOnly) {
    std::lock_guard<std::mutex> lock(lock_);
    if (stopped_) return nullptr;
    Chunk* chunk = nullptr;
    if (head_ != nullptr) {
        chunk = head_;
        head_ = chunk->next;
        // Otherwise the tail would still point into the chunk that is leaving the queue.
        if (head_ == nullptr) tail_ = &head_;
        chunk->next = nullptr;
    } else if (!fullOnly && current_ != nullptr) {
        chunk = current_;
        current_ = nullptr;
    } else {
        return nullptr;
    }
    queued_ -= std::min<uint64_t>(queued_, chunk->filled);
    return chunk;
}

// Takes a chunk even after a Stop or restart: it then waits as a spare until NewChunk takes it, or
// the next reset or the destructor frees it.
void AudioDevice::Queue::Recycle(Chunk* chunk) {
    std::lock_guard<std::mutex> lock(lock_);
    chunk->next = spare_;
    spare_ = chunk;
}

// SerialWorker

bool AudioDevice::SerialWorker::Start(const char* threadName) {
    ending_ = false;
    try {
        thread_ = std::thread(&SerialWorker::Run, this, threadName);
    } catch (const std::system_error& error) {
        LoggerPrintErrno(error.code().value(), "Cannot create audio capture dispatch queue");
        return false;
    }
    return true;
}

// A job is dropped when the worker was not started or has been joined. Running jobs in posting
// order keeps a capture stop and a following start from being swapped.
void AudioDevice::SerialWorker::Post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (!thread_.joinable()) return;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

// Waits for the job in progress but discards those behind it. A dropped CaptureClose is made up
// for by TeardownHostAudioInput. A second call finds nothing to join.
void AudioDevice::SerialWorker::Stop() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        ending_ = true;
        jobs_.clear();
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void AudioDevice::SerialWorker::Run(const char* threadName) {
    DeviceNameThread(threadName);
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        wake_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
        if (ending_) return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        // Opening or closing a device may take long; running the job unlocked lets Post return
        // meanwhile.
        lock.unlock();
        job();
        lock.lock();
    }
}

// AudioDevice

AudioDevice::AudioDevice()
    : AbstractDevice("audio", "Qor-audio"), captureMessage_(new unsigned char[kMessageMax]) {}

AudioDevice::~AudioDevice() {
    if (started_) Stop();
}

// The output comes before the message thread, which appends to the playback queue with the chunk
// size found there. After a failed step Stop cleans up, so Stop has to cope with a partly started
// device.
void AudioDevice::Start() {
    if (started_) Stop();
    started_ = true;
    stopping_.store(false);
    stopLogged_.store(false);
    if (!RunStartSteps({
            {[this] { return SetupHostAudioOutput(); }, "Cannot initialize audio output device"},
            {[this] { return SetupHostAudioInput(); }, "Cannot initialize audio input device"},
            {[this] { return KalConnect(Qor::kFrontendAudioSocket); }, "Cannot connect to KAL for audio messages"},
            {[this] { return KalSubscribe(kEndpointAudio); }, "Cannot subscribe to audio messages"},
            {[this] { return MessageThreadStart(); }, "Cannot start audio message thread"},
        })) {
        Stop();
        return;
    }
    SendWord(kAttach);
}

// The message thread ends first, since it posts capture jobs and fills the playback queue; then
// the capture worker; then the SDL devices, whose callbacks use the queues. The socket outlives
// the capture callback because that one sends on it.
void AudioDevice::Stop() {
    stopping_.store(true);
    // Cuts short a wait for the next tick, however long the period.
    timerSleeper_.Interrupt();
    MessageThreadStop();
    // Nothing opens or closes the capture device behind the tear-downs' backs.
    captureControl_.Stop();
    TeardownHostAudioOutput();
    TeardownHostAudioInput();
    if (sdlHeld_) {
        SdlRuntime::Release(SDL_INIT_AUDIO);
        sdlHeld_ = false;
    }
    KalClose();
    started_ = false;
}

// Opens the default device, or returns 0. It starts out paused, so callers finish their own state
// before the first callback. SdlDeviceLock is not recursive: callers must not hold it.
SDL_AudioDeviceID AudioDevice::OpenSdlDevice(bool capture, const char* streamName, SDL_AudioCallback callback,
                                             int allowedChanges, SDL_AudioSpec* obtained) {
    SDL_AudioSpec wanted {};
    wanted.freq = kSampleRate;
    wanted.format = AUDIO_S16SYS;
    wanted.channels = kChannels;
    wanted.samples = kCallbackFrames;
    wanted.callback = callback;
    wanted.userdata = this;
    std::lock_guard<std::mutex> lock(SdlDeviceLock);
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, streamName);
    return SDL_OpenAudioDevice(nullptr, capture ? 1 : 0, &wanted, obtained, allowedChanges);
}

bool AudioDevice::SetupHostAudioOutput() {
    LoggerPrint("%s()", "SetupHostAudioOutput");
    if (!SdlRuntime::Acquire(SDL_INIT_AUDIO)) {
        LoggerPrint("Cannot find default output");
        return false;
    }
    // Recorded before the open, so that Stop releases SDL even when no device could be opened.
    sdlHeld_ = true;
    // Only the callback's size may differ from what is asked for; SDL converts anything else.
    SDL_AudioSpec obtained {};
    output_ = OpenSdlDevice(false, kPlaybackStreamName, RenderCallback, SDL_AUDIO_ALLOW_SAMPLES_CHANGE, &obtained);
    if (output_ == 0) {
        LoggerPrint("Cannot create audio output unit: %s", SDL_GetError());
        return false;
    }
    playbackChunkFrames_ = obtained.samples;
    LoggerPrint("%s: Playback callback buffer size is %d frames", "SetupHostAudioOutput",
                static_cast<int>(playbackChunkFrames_));

    period_.store(0);
    timerSleeper_.Reset();
    playback_.Start(kPlaybackQueueFrames);
    playbackDropped_ = 0;
    SDL_PauseAudioDevice(output_, 0);
    return true;
}

// Starts the worker alone; CaptureOpen opens the microphone later, when the guest asks for it.
bool AudioDevice::SetupHostAudioInput() {
    LoggerPrint("%s()", "SetupHostAudioInput");
    return captureControl_.Start("Qor-audio-rec");
}

void AudioDevice::TeardownHostAudioOutput() {
    LoggerPrint("%s()", "TeardownHostAudioOutput");
    // Closing waits for SDL's playback thread: the render callback has run for the last time afterwards.
    if (output_ != 0) {
        std::lock_guard<std::mutex> lock(SdlDeviceLock);
        SDL_CloseAudioDevice(output_);
        output_ = 0;
    }
    playback_.Stop();
    // With SDL's thread gone this chunk has no other user, and the queue's own lists do not
    // contain it, so it is freed here.
    if (playing_ != nullptr) {
        std::free(playing_);
        playing_ = nullptr;
    }
    playingOffset_ = 0;
    playbackChunkFrames_ = 0;
    period_.store(0);
}

// Once the worker has ended, capture_ can be used from this thread without a lock, and
// CaptureClose shuts a device whose close job was dropped.
void AudioDevice::TeardownHostAudioInput() {
    LoggerPrint("%s()", "TeardownHostAudioInput");
    captureQueue_.Stop();
    captureControl_.Stop();
    CaptureClose();
    captureChunkFrames_.store(0);
}

void AudioDevice::MessageThreadBegin() {
    DeviceRaisePriority("Cannot get audio thread scheduling parameters",
                        "Cannot set audio thread scheduling parameters");
}

void AudioDevice::MessageThreadHandle(const QOR_MESG* message) {
    const uint32_t length = message->header.length;
    const unsigned char* body = message->body;
    if (length < 4) {
        LoggerPrint("Dropping audio message with truncated header");
        return;
    }
    const uint32_t type = Word(body, 0);
    switch (type) {
        // Nothing to do: the queue already accepts frames, and ticks begin with the first packet
        // that sets a nonzero period.
        case kPlaybackStart:
            break;
        case kPlaybackStop:
            // Ends the ticks until another packet sets a period. The queue is then restarted, not
            // stopped, because a playback start message does not open it again.
            period_.store(0);
            // Nothing waits for sound the guest stopped: the queue's memory goes back now.
            playback_.Start(kPlaybackQueueFrames);
            break;
        case kPlaybackPacket:
            HandlePlaybackPacket(body, length);
            break;
        case kCaptureStart:
            HandleCaptureStart(body, length);
            break;
        case kCaptureStop:
            // Frames are refused at once, while the device itself closes a little later on the
            // worker.
            captureQueue_.Stop();
            captureControl_.Post([this] { CaptureClose(); });
            break;
        default:
            LoggerDie("Audio message with unknown type %d", static_cast<int>(type));
    }
}

void AudioDevice::HandlePlaybackPacket(const unsigned char* body, uint32_t length) {
    if (length < 12) {
        LoggerPrint("Truncated audio packet message");
        return;
    }
    const uint32_t bytes = Word(body, 2);
    if (uint64_t {bytes} + 12 != length) {
        LoggerPrint("Invalid audio packet length");
        return;
    }
    // The period counts frames: 441 at 44100 per second make 0.01 seconds, stored as 10000000
    // nanoseconds. A period of 0 turns the ticks off, though the packet's frames are still queued.
    const double seconds = static_cast<double>(Word(body, 1)) / kSampleRate;
    period_.store(static_cast<uint64_t>(seconds * 1000000000.0));
    const uint32_t dropped = playback_.Append(body + 12, bytes / kFrameBytes, playbackChunkFrames_);
    if (dropped == 0) return;
    playbackDropped_ += dropped;
    LoggerPrintLimited("Dropping %u audio frames beyond the %u the playback queue holds (%llu dropped since it started)",
                       dropped, static_cast<unsigned>(kPlaybackQueueFrames),
                       static_cast<unsigned long long>(playbackDropped_));
}

void AudioDevice::HandleCaptureStart(const unsigned char* body, uint32_t length) {
    // The frame count is the second word.
    if (length < 8) {
        LoggerPrint("Dropping audio capture start message with truncated body");
        return;
    }
    const uint32_t frames = Word(body, 1);
    // No frames would make the capture loop for ever; more than fit into one message could never be sent.
    if (frames == 0 || frames > kCaptureFramesMax) {
        LoggerPrint("Dropping audio capture start message for %u frames per packet (1 to %u)", frames,
                    static_cast<unsigned>(kCaptureFramesMax));
        return;
    }
    captureChunkFrames_.store(frames);
    captureQueue_.Start();
    captureControl_.Post([this] { CaptureOpen(); });
}

// Closing first means that a repeated start message does not leave two devices open. A failed open
// is logged and leaves capture_ at 0, which CaptureClose takes as nothing to do.
void AudioDevice::CaptureOpen() {
    CaptureClose();
    SDL_AudioSpec obtained {};
    const SDL_AudioDeviceID id = OpenSdlDevice(true, kCaptureStreamName, CaptureCallback, 0, &obtained);
    if (id == 0) {
        LoggerPrint("Cannot start audio input queue: %s", SDL_GetError());
        return;
    }
    LoggerPrint("Starting audio input queue %p", DeviceIdText(id));
    capture_ = id;
    SDL_PauseAudioDevice(id, 0);
}

void AudioDevice::CaptureClose() {
    if (capture_ == 0) return;
    LoggerPrint("Stopping audio input queue %p", DeviceIdText(capture_));
    // Waits for SDL's capture thread: no capture packet is sent for this device afterwards.
    std::lock_guard<std::mutex> lock(SdlDeviceLock);
    SDL_CloseAudioDevice(capture_);
    capture_ = 0;
}

void AudioDevice::MessageThreadLoop() {
    LoggerPrint("Starting audio playback timer thread");
    using Clock = DeviceSleeper::Clock;
    Clock::time_point deadline;
    // True while deadline holds the previous tick. After a pause the next tick is counted from
    // now, not from a stale deadline.
    bool ticking = false;
    while (MessageThreadRunning()) {
        const uint64_t period = period_.load();
        if (period == 0) {
            // Without playback the thread waits for messages alone.
            ticking = false;
            ReceiveMessage(std::nullopt);
            continue;
        }
        // Each deadline follows the previous one, not the wake-up, so the ticks do not drift; a late tick still
        // goes out, and the next deadline catches up.
        if (!ticking) deadline = Clock::now();
        ticking = true;
        // With a period of 10 ms the deadlines lie 10, 20 and 30 ms after the start; waking at 23
        // ms for the second leaves the third at 30.
        deadline += std::chrono::nanoseconds(period);
        if (std::chrono::nanoseconds(period) <= kBatchedPeriodMax) {
            // The thread wakes once per tick: what the guest sent meanwhile (normally its answer to the last tick)
            // is handled first, so that a playback stop among it ends the ticks at once.
            if (!timerSleeper_.SleepUntil(deadline)) break;
            // The default time point is the clock's epoch, a deadline already past, so this
            // empties what has arrived rather than waiting for more.
            while (MessageThreadRunning() && ReceiveMessage(Clock::time_point())) {
            }
        } else {
            // Periods this long would hold the guest's other messages back too long: they are handled as they come.
            while (MessageThreadRunning() && period_.load() != 0 && Clock::now() < deadline) ReceiveMessage(deadline);
        }
        // Checked again, because a message handled just now may have stopped playback.
        if (MessageThreadRunning() && period_.load() != 0) SendWord(kPlaybackTick);
    }
    LoggerPrint("Stopping audio playback timer thread");
}

void AudioDevice::SendWord(uint32_t type) {
    struct {
        QOR_MESG_HEADER header;
        uint32_t type;
    } message {{{kEndpointHost, 0}, {kEndpointAudio, 0}, sizeof(uint32_t), 0}, type};
    MessageSendSync(&message.header);
}

void AudioDevice::RenderCallback(void* device, Uint8* stream, int bytes) {
    static_cast<AudioDevice*>(device)->Render(stream, bytes);
}

void AudioDevice::CaptureCallback(void* device, Uint8* stream, int bytes) {
    static_cast<AudioDevice*>(device)->Capture(stream, bytes);
}

// SDL expects a filled buffer, so zeros, silence in signed 16-bit, make up for missing frames. For
// a callback of 512 frames and chunks filled to 441, it plays 441, recycles that chunk and takes
// 71 from the next, leaving playingOffset_ at 71.
void AudioDevice::Render(unsigned char* stream, int bytes) {
    // Frames come from the chunk in play at its read offset, then from the next ones, so that whatever the sizes of
    // callbacks and chunks, no frame is lost or played twice.
    uint32_t wanted = bytes > 0 ? static_cast<uint32_t>(bytes) / kFrameBytes : 0;
    while (wanted > 0) {
        if (playing_ == nullptr) {
            playing_ = playback_.Consume(false);
            playingOffset_ = 0;
            if (playing_ == nullptr) break;
        }
        const uint32_t taken = std::min(wanted, playing_->filled - playingOffset_);
        memcpy(stream, playing_->data + size_t {playingOffset_} * kFrameBytes, size_t {taken} * kFrameBytes);
        stream += size_t {taken} * kFrameBytes;
        wanted -= taken;
        playingOffset_ += taken;
        if (playingOffset_ == playing_->filled) {
            playback_.Recycle(playing_);
            playing_ = nullptr;
        }
    }
    if (wanted == 0) return;
    memset(stream, 0, size_t {wanted} * kFrameBytes);
    // The exchange lets one callback log this per Start, which clears the flag.
    if (stopping_.load() && !stopLogged_.exchange(true)) LoggerPrint("Audio queue has stopped");
}

// Recuts SDL's buffers into packets of the size the guest asked for. With 512 frames per callback
// and packets of 1000, the first callback sends nothing; the second sends one packet and leaves 24
// frames in the partial chunk.
void AudioDevice::Capture(const unsigned char* stream, int bytes) {
    if (bytes <= 0) return;
    captureQueue_.Append(stream, static_cast<uint32_t>(bytes) / kFrameBytes, captureChunkFrames_.load());
    while (Queue::Chunk* chunk = captureQueue_.Consume(true)) {
        // HandleCaptureStart limits chunks to kCaptureFramesMax so that this fits the message
        // buffer: 16376 frames are 65504 bytes, with 8 more for the two words.
        const uint32_t size = chunk->filled * kFrameBytes;
        const QOR_MESG_HEADER header {{kEndpointHost, 0}, {kEndpointAudio, 0}, 8 + size, 0};
        const uint32_t words[2] = {kCapturePacket, size};
        memcpy(captureMessage_.get(), &header, sizeof(header));
        memcpy(captureMessage_.get() + sizeof(header), words, sizeof(words));
        memcpy(captureMessage_.get() + sizeof(header) + sizeof(words), chunk->data, size);
        captureQueue_.Recycle(chunk);
        MessageSendSync(reinterpret_cast<const QOR_MESG_HEADER*>(captureMessage_.get()));
    }
}

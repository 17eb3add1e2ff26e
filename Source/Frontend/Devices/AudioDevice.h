#pragma once
// The guest's sound card: the guest's PCM output is played on the desktop's default output and paced with period
// ticks from a timer thread, and the desktop's default input is recorded for the guest while the guest asks for it.
// Both go through SDL (PipeWire, PulseAudio or ALSA underneath). Owns the 'adio' message bodies.
//
// Audio on both paths: 44100 Hz, 2 channels interleaved, signed 16-bit in host byte order, 4 bytes per frame.
//
// 'adio' bodies (u32 words in host byte order; the header's length counts the body):
//   1 attach           to the guest    u32 1                                      4
//   2 playback start   from the guest  u32 2                                      at least 4
//   3 playback stop    from the guest  u32 3 (the ticks stop)                     at least 4
//   4 playback packet  from the guest  u32 4, u32 period in frames, u32 n, n bytes of frames      n + 12
//   5 period tick      to the guest    u32 5                                      4
//   6 capture start    from the guest  u32 6, u32 frames per capture packet (1..16376)            8
//   7 capture stop     from the guest  u32 7                                      at least 4
//   8 capture packet   to the guest    u32 8, u32 n, n bytes of frames            n + 8
// Any other type from the guest ends the process ("Audio message with unknown type %d"); other malformed bodies are
// logged and dropped.
//
// Playback keeps at most kPlaybackQueueFrames (a second of sound) waiting beyond what is playing: frames that do not
// fit are dropped and counted ("Dropping N audio frames ...", a limited log line), so that a guest that sends faster
// than the sound plays costs no memory. A playback stop empties the queue and frees its chunks.
//
// Threads: the caller of Start and Stop (the main thread); the message thread, which also sends the period ticks
// (with a period of up to kBatchedPeriodMax it sleeps until each tick's deadline and reads what the guest sent
// meanwhile just before the tick, so that playback costs one wake-up per tick rather than one for the tick and one
// for the packet); SDL's playback and capture threads; and a capture-control thread that opens and closes the
// capture device, so that the desktop shows the microphone in use only while the guest records.

#include <SDL2/SDL_audio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Frontend/Devices/AbstractDevice.h"

class AudioDevice : public AbstractDevice {
public:
    static constexpr int kSampleRate = 44100;
    static constexpr int kChannels = 2;
    static constexpr uint32_t kFrameBytes = 4;
    // Frames of one SDL callback, asked for on both paths (SDL may give the output another size: it is read back).
    static constexpr int kCallbackFrames = 512;
    // The longest period whose messages from the guest wait for the next tick.
    static constexpr std::chrono::milliseconds kBatchedPeriodMax {50};
    // The most frames one capture packet can carry in a 65536-byte message.
    static constexpr uint32_t kCaptureFramesMax = (kMessageMax - sizeof(QOR_MESG_HEADER) - 8) / kFrameBytes;
    // The frames playback keeps waiting beyond the chunk in play.
    static constexpr uint32_t kPlaybackQueueFrames = kSampleRate;

    // 'adio' body types.
    enum : uint32_t {
        kAttach = 1,
        kPlaybackStart = 2,
        kPlaybackStop = 3,
        kPlaybackPacket = 4,
        kPlaybackTick = 5,
        kCaptureStart = 6,
        kCaptureStop = 7,
        kCapturePacket = 8,
    };

    // Frames waiting between a producer and a consumer, in chunks of one capacity. Every list and flag change
    // happens under a lock that is held only for that; frames are copied outside it. Chunks that a consumer is done
    // with are recycled, never freed by it, so the playback thread neither allocates nor frees.
    class Queue {
    public:
        struct Chunk {
            Chunk* next;
            uint32_t capacity;  // frames
            uint32_t filled;    // frames
            unsigned char data[];
        };

        Queue() = default;
        ~Queue();
        Queue(const Queue&) = delete;
        Queue& operator=(const Queue&) = delete;

        // Accepts frames again, empty, holding at most limit frames at a time; every chunk is freed. Chunks a producer
        // holds while this happens are dropped.
        void Start(uint32_t limit = UINT32_MAX);
        // Ignores frames from now on and frees every chunk.
        void Stop();
        // Appends count frames, filling the partial chunk first, in chunks of capacity frames, as far as the limit
        // leaves room; answers how many frames did not fit (one producer at a time).
        uint32_t Append(const unsigned char* frames, uint32_t count, uint32_t capacity);
        // The oldest full chunk; without fullOnly, else the partial one (taken out of the queue). Null when empty or
        // stopped.
        Chunk* Consume(bool fullOnly);
        // Hands a consumed chunk back for reuse.
        void Recycle(Chunk* chunk);

    private:
        // Empties the queue and sets whether it takes frames.
        void Reset(bool stopped, uint32_t limit);
        Chunk* NewChunk(uint32_t capacity);
        // Frees a list of chunks linked through next.
        static void FreeList(Chunk* chunk);
        // Under the lock: detaches every chunk into one list.
        Chunk* DetachAll();

        std::mutex lock_;
        bool stopped_ = true;
        uint64_t generation_ = 0;  // changes with every Start and Stop
        uint32_t limit_ = UINT32_MAX;
        uint64_t queued_ = 0;  // frames appended (or being appended) and not yet consumed
        Chunk* current_ = nullptr;
        Chunk* head_ = nullptr;
        Chunk** tail_ = &head_;
        Chunk* spare_ = nullptr;
    };

    AudioDevice();
    ~AudioDevice() override;

    // Called on the main thread by the console. Start undoes itself when a step fails; Stop returns once no thread
    // of the device can still send, and closes the socket last.
    void Start();
    void Stop();

protected:
    void MessageThreadBegin() override;
    void MessageThreadHandle(const QOR_MESG* message) override;
    void MessageThreadLoop() override;

private:
    // One thread that runs jobs in order (opening and closing the capture device).
    class SerialWorker {
    public:
        bool Start(const char* threadName);
        void Post(std::function<void()> job);
        // Drops jobs not yet begun and ends the thread.
        void Stop();

    private:
        void Run(const char* threadName);
        std::mutex lock_;
        std::condition_variable wake_;
        std::deque<std::function<void()>> jobs_;
        bool ending_ = false;
        std::thread thread_;
    };

    bool SetupHostAudioOutput();
    bool SetupHostAudioInput();
    void TeardownHostAudioOutput();
    void TeardownHostAudioInput();
    SDL_AudioDeviceID OpenSdlDevice(bool capture, const char* streamName, SDL_AudioCallback callback,
                                    int allowedChanges, SDL_AudioSpec* obtained);
    void HandlePlaybackPacket(const unsigned char* body, uint32_t length);
    void HandleCaptureStart(const unsigned char* body, uint32_t length);
    void CaptureOpen();
    void CaptureClose();
    void SendWord(uint32_t type);
    void Render(unsigned char* stream, int bytes);
    void Capture(const unsigned char* stream, int bytes);
    static void RenderCallback(void* device, Uint8* stream, int bytes);
    static void CaptureCallback(void* device, Uint8* stream, int bytes);

    bool started_ = false;
    bool sdlHeld_ = false;
    std::atomic<bool> stopping_ {false};
    std::atomic<bool> stopLogged_ {false};

    SDL_AudioDeviceID output_ = 0;
    uint32_t playbackChunkFrames_ = 0;  // set before the message thread starts, cleared after it ended
    Queue playback_;
    uint64_t playbackDropped_ = 0;  // the message thread's count of frames that did not fit
    Queue::Chunk* playing_ = nullptr;  // the render thread's chunk and read offset
    uint32_t playingOffset_ = 0;
    DeviceSleeper timerSleeper_;        // the message thread's sleep until the next tick
    std::atomic<uint64_t> period_ {0};  // nanoseconds; 0: no ticks

    SDL_AudioDeviceID capture_ = 0;  // the capture-control thread's, then Stop's once that thread has ended
    std::atomic<uint32_t> captureChunkFrames_ {0};
    Queue captureQueue_;
    SerialWorker captureControl_;
    const std::unique_ptr<unsigned char[]> captureMessage_;  // used by SDL's capture thread only
};

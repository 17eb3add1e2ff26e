/* The test guest's drivers for the front-end's devices (GuestDevices.h). Messages from the devices arrive on the bus
   thread (DeviceReceive); commands run on the command thread (DeviceCommand). The sound driver's packets go out from
   both (the first burst from the command, the others on ticks), under one lock. */
#include "Tests/Guest/GuestDevices.h"
#include "Tests/Guest/Runtime.h"

/* A frame is two 16-bit channels, 4 bytes, and the packet header is the three words SendPacket
   writes before the frames. */
#define AUDIO_FRAME_BYTES 4
#define AUDIO_RATE 44100
#define AUDIO_PACKET_HEADER 12
#define CAMERA_PIECE_MAX 32768
#define PI 3.14159265358979323846

static GUEST_DEVICE_COUNTERS Counters;
/* Written by the command thread and read by the bus thread, hence the atomic accesses. */
static int Quiet;

static void Count(uint32_t* counter, uint32_t amount) { __atomic_add_fetch(counter, amount, __ATOMIC_RELAXED); }

/* Spins until the old value was 0. The lock is not recursive: calling SendWords, which takes
   PlayerLock itself, with that lock held would spin forever. */
static void Lock(int* lock) {
    while (__atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE) != 0) GuestPause();
}

static void Unlock(int* lock) { __atomic_store_n(lock, 0, __ATOMIC_RELEASE); }

/* The caller has already placed the body behind the room for the bus header, and length counts the
   body alone. The header is filled in last, in place, so the body is not copied again. */
static void Send(unsigned char* message, uint32_t type, uint32_t length) {
    const GUEST_BUS_HEADER header = {GUEST_BUS_GUEST, 0, type, 0, length, 0};
    memcpy(message, &header, sizeof(header));
    Host->HostMessageSend((QOR_MESG*)message);
}

/* sin(x) for any x: reduced to [-pi/2, pi/2], then its Taylor series to x^15 (error below 1e-9). */
static double Sine(double x) {
    const double twoPi = 2 * PI;
    /* The cast cuts towards zero, leaving x between -2 pi and 2 pi; the next two lines bring it
       within pi and the last two mirror it at pi/2. For example, 5 stays 5, then becomes 5 - 6.283
       = -1.283. */
    x -= twoPi * (double)(long long)(x / twoPi);
    if (x > PI) x -= twoPi;
    if (x < -PI) x += twoPi;
    if (x > PI / 2) x = PI - x;
    if (x < -PI / 2) x = -PI - x;
    const double square = x * x;
    double term = x;
    double sum = x;
    for (int n = 1; n <= 7; ++n) {
        /* Each term comes from the one before: n = 1 gives -x^3/6, n = 2 multiplies by -x^2/20 for
           x^5/120, and n = 7 ends at x^15. */
        term *= -square / ((2 * n) * (2 * n + 1));
        sum += term;
    }
    return sum;
}

/* Sound */

static int PlayerLock;
/* PlayerLock guards the playback state from here down to PlayerMessage, which SendWords borrows
   for its short messages too. */
static int Playing;
static GUEST_DEVICE_PLAYBACK Playback;
static uint32_t PacketsLeft; /* when Playback.packets is not 0 */
/* Runs on across packets, so the signal continues without a jump from one packet to the next; Play
   sets it back to 0. */
static uint64_t FramesMade;
static unsigned char PlayerMessage[GUEST_BUS_MESSAGE_MAX];

static void MakeFrames(unsigned char* frames, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i, ++FramesMade) {
        uint32_t value;
        if (Playback.signal == GUEST_DEVICE_COUNTER) {
            /* The remainder is at most 0xfffffffe, so adding 1 can't wrap to zero: frame
               0xfffffffe holds 0xffffffff and the next frame holds 1 again. */
            value = (uint32_t)(FramesMade % 0xffffffffu) + 1;
        } else {
            /* The phase is computed from the absolute frame number, so no rounding error builds
               up. At 441000 millihertz a cycle is 100 frames, and frame 25 has phase pi/2, the
               peak. */
            const double phase = 2 * PI * (Playback.frequency / 1000.0) * (double)FramesMade / AUDIO_RATE;
            const double sample = Playback.amplitude * Sine(phase);
            /* The cast cuts towards zero, so half is added away from zero first: -2.7 becomes
               -3.2, then -3. */
            const int16_t rounded = (int16_t)(sample < 0 ? sample - 0.5 : sample + 0.5);
            /* Going through the unsigned type keeps a negative sample's sign bits out of the other
               channel's half. */
            const uint16_t bits = (uint16_t)rounded;
            value = (uint32_t)bits << 16 | bits;
        }
        memcpy(frames + (size_t)i * AUDIO_FRAME_BYTES, &value, sizeof(value));
    }
}

/* Under PlayerLock. */
static void SendPacket(void) {
    /* Ticks may still arrive after a stop or after the last packet; they end here without sending. */
    if (!Playing || (Playback.packets != 0 && PacketsLeft == 0)) return;
    unsigned char* body = PlayerMessage + sizeof(GUEST_BUS_HEADER);
    const uint32_t bytes = Playback.packetFrames * AUDIO_FRAME_BYTES;
    const uint32_t words[3] = {4, Playback.periodFrames, bytes};
    memcpy(body, words, sizeof(words));
    MakeFrames(body + AUDIO_PACKET_HEADER, Playback.packetFrames);
    Send(PlayerMessage, GUEST_DEVICE_AUDIO, AUDIO_PACKET_HEADER + bytes);
    if (Playback.packets != 0) --PacketsLeft;
    Count(&Counters.packetsSent, 1);
}

/* Sends a short message of count words to a device endpoint. Camera and sensor commands come
   through here as well, so they also take PlayerLock for the shared buffer. */
static void SendWords(uint32_t type, const uint32_t* words, uint32_t count) {
    Lock(&PlayerLock);
    memcpy(PlayerMessage + sizeof(GUEST_BUS_HEADER), words, count * 4);
    Send(PlayerMessage, type, count * 4);
    Unlock(&PlayerLock);
}

static void Play(const char* payload, uint32_t length) {
    if (length < sizeof(GUEST_DEVICE_PLAYBACK)) {
        GuestPrint("Playback command without its settings");
        return;
    }
    GUEST_DEVICE_PLAYBACK settings;
    memcpy(&settings, payload, sizeof(settings));
    /* At most (65536 - 24 - 12) / 4 = 16375 frames fit one bus message. Checking before the start
       message means a refused command leaves the current playback untouched. */
    if (settings.packetFrames == 0 ||
        settings.packetFrames > (GUEST_BUS_MESSAGE_MAX - sizeof(GUEST_BUS_HEADER) - AUDIO_PACKET_HEADER) /
                                    AUDIO_FRAME_BYTES) {
        GuestPrint("Cannot play packets of %u frames", settings.packetFrames);
        return;
    }
    const uint32_t start = 2;
    /* Must come before the lock below, which SendWords takes itself, and before the first packet. */
    SendWords(GUEST_DEVICE_AUDIO, &start, 1);
    Lock(&PlayerLock);
    Playback = settings;
    PacketsLeft = settings.packets;
    FramesMade = 0;
    Playing = 1;
    /* The lock is held over the whole burst, so a tick can't slip a packet in between. SendPacket
       keeps to the total: with packets 3 and burst 5, three go out. */
    for (uint32_t i = 0; i < settings.burst; ++i) SendPacket();
    Unlock(&PlayerLock);
    GuestPrint("Playing %s in packets of %u frames, period %u", settings.signal == GUEST_DEVICE_COUNTER ? "a counter"
                                                                                                        : "a sine",
               settings.packetFrames, settings.periodFrames);
}

static void PlayStop(void) {
    Lock(&PlayerLock);
    /* Cleared before the stop message is sent, so a tick arriving in between can't put a packet
       after the stop. */
    Playing = 0;
    Unlock(&PlayerLock);
    const uint32_t stop = 3;
    SendWords(GUEST_DEVICE_AUDIO, &stop, 1);
}

/* Camera */

static int CameraLock;
static uint64_t FrameExpected; /* bytes per frame, 0 before a start */
static uint64_t FrameReceived;
static int FrameBad;

static void CameraStart(uint32_t width, uint32_t height) {
    Lock(&CameraLock);
    /* Set before the start message, so the first piece already finds its frame's length. 640 x 480
       gives 614400 bytes: 18 pieces of 32768 and a last one of 24576. */
    FrameExpected = (uint64_t)width * height * 2;
    FrameReceived = 0;
    FrameBad = 0;
    Unlock(&CameraLock);
    const uint32_t words[3] = {1, width, height};
    SendWords(GUEST_DEVICE_CAMERA, words, 3);
}

/* Of the three leading words, the second is nonzero on a frame's last piece and the third is the
   number of data bytes that follow. */
static void CameraPiece(const unsigned char* body, uint32_t length) {
    uint32_t words[3];
    if (length < sizeof(words)) {
        Count(&Counters.otherMessages, 1);
        return;
    }
    memcpy(words, body, sizeof(words));
    Count(&Counters.cameraPieces, 1);
    Lock(&CameraLock);
    /* Added in 64 bits, since a huge claimed size could otherwise wrap round and match the
       message's length. */
    if (words[2] + (uint64_t)sizeof(words) != length || words[2] > CAMERA_PIECE_MAX) FrameBad = 1;
    /* Every piece but the last is a whole one. */
    if (words[1] == 0 && words[2] != CAMERA_PIECE_MAX) FrameBad = 1;
    FrameReceived += words[2];
    /* A frame is judged only at its last piece, so one bad piece spoils the whole frame but not
       the next, which starts from zero. */
    if (words[1] != 0) {
        Count(FrameBad || FrameReceived != FrameExpected ? &Counters.cameraBadFrames : &Counters.cameraFrames, 1);
        FrameReceived = 0;
        FrameBad = 0;
    }
    Unlock(&CameraLock);
}

/* What the devices send */

static unsigned char Relay[GUEST_BUS_MESSAGE_MAX];

void DeviceReceive(const QOR_MESG* message) {
    GUEST_BUS_HEADER header;
    memcpy(&header, message, sizeof(header));
    const unsigned char* body = (const unsigned char*)message + sizeof(header);
    uint32_t type = 0;
    /* A body too short for a type word keeps type 0, which no case below knows, so it counts among
       the other messages. */
    if (header.length >= 4) memcpy(&type, body, 4);
    switch (header.targetType) {
        case GUEST_DEVICE_AUDIO:
            if (type == 1) {
                Count(&Counters.audioAttaches, 1);
            } else if (type == 5) {
                Count(&Counters.ticks, 1);
                Lock(&PlayerLock);
                SendPacket();
                Unlock(&PlayerLock);
            } else if (type == 8 && header.length >= 8) {
                uint32_t bytes;
                /* The size the packet states is what gets counted, not the length of the message. */
                memcpy(&bytes, body + 4, 4);
                Count(&Counters.capturePackets, 1);
                __atomic_add_fetch(&Counters.captureBytes, bytes, __ATOMIC_RELAXED);
            } else {
                Count(&Counters.otherMessages, 1);
            }
            break;
        case GUEST_DEVICE_CAMERA:
            if (type == 3) {
                CameraPiece(body, header.length);
            } else {
                Count(&Counters.otherMessages, 1);
            }
            break;
        case GUEST_DEVICE_SENSORS:
            Count(type == 1 ? &Counters.sensorVectors : type == 2 ? &Counters.sensorAttaches : &Counters.otherMessages,
                  1);
            break;
    }
    /* The relayed copy needs 4 bytes more than the original, so a body above 65536 - 24 - 4 =
       65508 bytes is counted but not relayed. */
    if (__atomic_load_n(&Quiet, __ATOMIC_RELAXED) || header.length > sizeof(Relay) - sizeof(header) - 4) return;
    memcpy(Relay + sizeof(header), &header.targetType, 4);
    memcpy(Relay + sizeof(header) + 4, body, header.length);
    Send(Relay, GUEST_DEVICE_RELAY, 4 + header.length);
}

/* Commands */

static unsigned char CommandMessage[GUEST_BUS_MESSAGE_MAX];

static void Report(void) {
    const uint32_t tag = GUEST_DEVICE_COUNTERS_TAG;
    GUEST_DEVICE_COUNTERS counters;
    uint32_t* words = (uint32_t*)&counters;
    const uint32_t* from = (const uint32_t*)&Counters;
    /* Counters keep changing on the bus thread meanwhile: each value is read whole, but together
       they are no snapshot of one moment. */
    for (size_t i = 0; i < sizeof(counters) / 4; ++i) words[i] = __atomic_load_n(&from[i], __ATOMIC_RELAXED);
    /* The loop read this 64-bit counter as two halves, which an update in between could tear, so
       it is read again in one piece. */
    counters.captureBytes = __atomic_load_n(&Counters.captureBytes, __ATOMIC_RELAXED);
    memcpy(CommandMessage + sizeof(GUEST_BUS_HEADER), &tag, 4);
    memcpy(CommandMessage + sizeof(GUEST_BUS_HEADER) + 4, &counters, sizeof(counters));
    Send(CommandMessage, GUEST_DEVICE_RELAY, 4 + sizeof(counters));
}

/* Returns 1 for an operation that belongs to the device drivers, even if Play refused its
   settings, and 0 for one they don't know. */
int DeviceCommand(const struct GUEST_BUS_COMMAND* command, const char* payload, uint32_t length) {
    switch (command->operation) {
        case GUEST_DEVICE_PLAY:
            Play(payload, length);
            return 1;
        case GUEST_DEVICE_PLAY_STOP:
            PlayStop();
            return 1;
        case GUEST_DEVICE_RECORD: {
            const uint32_t words[2] = {6, command->count};
            SendWords(GUEST_DEVICE_AUDIO, words, 2);
            return 1;
        }
        case GUEST_DEVICE_RECORD_STOP: {
            const uint32_t stop = 7;
            SendWords(GUEST_DEVICE_AUDIO, &stop, 1);
            return 1;
        }
        case GUEST_DEVICE_CAMERA_START:
            CameraStart(command->count, command->size);
            return 1;
        case GUEST_DEVICE_CAMERA_STOP: {
            const uint32_t stop = 2;
            SendWords(GUEST_DEVICE_CAMERA, &stop, 1);
            return 1;
        }
        case GUEST_DEVICE_SENSOR_START: {
            const uint32_t start[2] = {129, (uint32_t)command->id};
            const uint32_t delay[3] = {131, (uint32_t)command->id, command->count};
            /* Two messages for one command: the sensor is started first, then given its delay. */
            SendWords(GUEST_DEVICE_SENSORS, start, 2);
            SendWords(GUEST_DEVICE_SENSORS, delay, 3);
            return 1;
        }
        case GUEST_DEVICE_RAW:
            memcpy(CommandMessage + sizeof(GUEST_BUS_HEADER), payload, length);
            Send(CommandMessage, command->type, length);
            return 1;
        case GUEST_DEVICE_REPORT:
            Report();
            return 1;
        case GUEST_DEVICE_QUIET:
            __atomic_store_n(&Quiet, command->count != 0, __ATOMIC_RELAXED);
            return 1;
        default:
            return 0;
    }
}

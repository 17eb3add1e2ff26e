#pragma once
// The Monitor: the front-end's client of the service's message bus. Every user (the connection state machine, the
// console view, the input-mapper glue, each guest device) opens a client of its own with MonitorConnect, bound at its
// own path ("/tmp/Qor-Frontend-<user>-<client>", Qor::FrontendRendezvousPath) and connected to the bus
// ("/tmp/Qor-Instance-<user>-Socket") through the core's bus client (Core/Shared/MessageClient.h), which moves it to
// a private channel when the bus grants one. Over it the Monitor sends keyboard, mouse and touch input to the guest
// (the bodies of Core/Shared/MessageProtocol.h), subscribes a device to its endpoint type and attaches the guest's
// frame buffer; what it adds to the bus client is the encoding of the input and a line in the application log for
// every failure.
//
// The module keeps no state: any function may run on any thread, and threads may share a socket (every message
// goes out as one whole datagram). Each function logs its reason through the application log (Common/Logger.h) and
// answers -1 or null on failure; none ends the process. The caller owns the socket from MonitorConnect to
// MonitorClose and the mapping from MonitorVideoAttach until it unmaps it (munmap with the length it got).
//
// Input conventions every producer follows:
// - Scan codes are PS/2 set 1 held in a 32-bit value, prefix bytes in the higher bytes (Up 0xE048, Menu 0xE05D). A
//   key goes out as each nonzero byte of the value, most significant first, one MonitorSendScanCode each, with
//   0x80 set in the lowest byte for a release.
// - Coordinates are fractions of the guest frame buffer in its own axes (0 first column or row, 1 the last; the
//   first row is the top of the stored image), clamped to 0..1 (NaN counts as 0) and sent as value x 32768,
//   truncated, in 16 bits: 1.0 is 0x8000.

#include <cstdint>
#include <string>

#include "Core/Shared/MessageProtocol.h"

// One touch slot as every producer fills it (the input mapper's and the remote-sensor glue's points share the
// layout): a point takes part only while Down is nonzero.
typedef struct MONITOR_TOUCH_POINT {
    float X;
    float Y;
    int Down;
} MONITOR_TOUCH_POINT;
static_assert(sizeof(MONITOR_TOUCH_POINT) == 12);

// The points MonitorSendTouchState sends: one per slot of the 'tuch' body.
inline constexpr int kMonitorTouchSlots = kTouchSlots;

struct MONITOR_FRAME_BUFFER_MODE {
    uint32_t pixelOffset;
    uint32_t width;
    uint32_t height;
    uint32_t depth;  // bits per pixel; the console draws 16 (RGB565) only
    uint32_t magic;  // as found
};

enum MONITOR_FRAME_BUFFER_CHECK {
    kMonitorFrameBufferValid = 0,
    kMonitorFrameBufferBadMagic,   // not 'vrxv'
    kMonitorFrameBufferBadMode,    // width, height or depth zero
    kMonitorFrameBufferBadExtent,  // pixels before byte 24 or past the mapping's end
};

// Opens a client of the bus at path (MessageClientOpen: close-on-exec, 128 KiB buffers, non-blocking, bound at path
// with mode 0600 replacing what this user left there, a path that does not fit a socket address refused, not cut;
// the bus must be this user's own, private directory 0700 and socket, no links; a private channel when the bus
// grants one). The socket, or -1.
// With failure given, a caller that tries again and again gets the line of a failure there instead of in the log.
int MonitorConnect(const char* path, std::string* failure = nullptr);
// Closes the socket (a channel is given back to the bus); the bound path stays.
void MonitorClose(int socket);

// Sends the header and its body (24 + length bytes) as one datagram. A full bus is waited out for at most 5 s in
// all, then the send fails. 0 or -1.
int MonitorSend(int socket, const QOR_MESG_HEADER* message);
// One datagram within 5 s; its whole length (which may exceed size: only size bytes are stored), or -1. Used for
// the subscription reply.
int MonitorReceive(int socket, void* buffer, int size);
// Subscribes the socket to (type, 0) and checks the reply. 0 or -1.
int MonitorSubscribe(int socket, uint32_t type);

// Asks the service for the guest's frame buffer and maps it shared, readable and writable. The reply's descriptor
// is taken only from exactly one SCM_RIGHTS message holding exactly one descriptor, with status 0 and control data
// that was not cut; every other descriptor that arrives is closed. It must be a regular file of 24 bytes to
// INT_MAX, and its header must pass MonitorCheckFrameBuffer. The mapping's address and its length through length,
// or null (nothing left open or mapped). With failure given, the line of a failure goes there instead of the log,
// and the lines that describe the attach are logged only when it succeeds.
void* MonitorVideoAttach(int socket, int* length, std::string* failure = nullptr);

// Reads the header of a mapped frame buffer once and checks it against the mapping: magic, nonzero width, height
// and depth, pixels starting at byte 24 or later and ending within length (computed in 64 bits). The display
// repeats the check on every tick, as the guest may rewrite the header. mode receives what was read (also on a
// failed check).
MONITOR_FRAME_BUFFER_CHECK MonitorCheckFrameBuffer(const void* frameBuffer, int length, MONITOR_FRAME_BUFFER_MODE* mode);

// One 'kbrd' message. 0 or -1.
int MonitorSendScanCode(int socket, uint8_t scanCode);
// One 'mous' message. 0 or -1.
int MonitorSendMouseState(int socket, float x, float y, bool left, bool right, bool middle);
// One 'tuch' message with all 16 slots: slot i carries point i when i < count and the point is down, else it is
// free. A count of 0 lifts every touch; points past the sixteenth are not sent. 0 or -1.
int MonitorSendTouchState(int socket, const MONITOR_TOUCH_POINT* points, int count);
// value clamped to 0..1; NaN gives 0.
float MonitorClampUnitInterval(float value);

#pragma once
// The host message bus's wire format: every datagram is one QOR_MESG_HEADER followed by its body, in host byte
// order. Endpoint types are four-character codes with their first character in the most significant byte.

#include <cstdint>

constexpr uint32_t FourCharCode(const char (&code)[5]) {
    return static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}

inline constexpr uint32_t kEndpointHost = FourCharCode("host");
inline constexpr uint32_t kEndpointGuest = FourCharCode("gust");
inline constexpr uint32_t kEndpointSubscribe = FourCharCode("subs");
inline constexpr uint32_t kEndpointVideo = FourCharCode("vide");
inline constexpr uint32_t kEndpointBlock = FourCharCode("blok");
inline constexpr uint32_t kEndpointNetwork = FourCharCode("netw");
inline constexpr uint32_t kEndpointFolder = FourCharCode("fold");
inline constexpr uint32_t kEndpointKeyboard = FourCharCode("kbrd");
inline constexpr uint32_t kEndpointMouse = FourCharCode("mous");
inline constexpr uint32_t kEndpointTouch = FourCharCode("tuch");
inline constexpr uint32_t kEndpointAudio = FourCharCode("adio");
inline constexpr uint32_t kEndpointCamera = FourCharCode("camr");
inline constexpr uint32_t kEndpointSensors = FourCharCode("sens");
inline constexpr uint32_t kEndpointIpc = FourCharCode("ipcd");

struct QOR_MESG_ENDPOINT {
    uint32_t type;
    int32_t id;
};
static_assert(sizeof(QOR_MESG_ENDPOINT) == 8);

struct QOR_MESG_HEADER {
    QOR_MESG_ENDPOINT source;
    QOR_MESG_ENDPOINT target;
    uint32_t length;  // body bytes after the header
    uint32_t reserved;
};
static_assert(sizeof(QOR_MESG_HEADER) == 24);

// A header immediately followed by its body.
struct QOR_MESG {
    QOR_MESG_HEADER header;
    unsigned char body[];
};

inline constexpr uint32_t kMessageRequest = 1;
inline constexpr uint32_t kMessageResponse = 2;
// On the subscribe endpoint: asks for a private channel to the bus (type and id unused). The response's status is 0
// with one end of a connected datagram socket pair attached, or non-zero (and nothing attached) when refused.
inline constexpr uint32_t kMessageChannelRequest = 3;
// On the subscribe endpoint, through a channel: its client is done with it. The bus ends the channel and its
// subscriptions (after the datagrams sent before), without a reply; on the bus socket it means nothing.
inline constexpr uint32_t kMessageChannelEnd = 4;

struct QOR_SUBSCRIBE_MESG_REQUEST {
    QOR_MESG_HEADER header;
    uint32_t code;  // kMessageRequest
    uint32_t type;
    int32_t id;  // -1: every id of the type
};
static_assert(sizeof(QOR_SUBSCRIBE_MESG_REQUEST) == 36);

struct QOR_SUBSCRIBE_MESG_RESPONSE {
    QOR_MESG_HEADER header;
    uint32_t code;  // kMessageResponse
    uint32_t status;
};
static_assert(sizeof(QOR_SUBSCRIBE_MESG_RESPONSE) == 32);

struct VRX_VIDEO_MESG_ATTACH_REQUEST {
    QOR_MESG_HEADER header;
    uint32_t code;  // kMessageRequest
};
static_assert(sizeof(VRX_VIDEO_MESG_ATTACH_REQUEST) == 28);

struct VRX_VIDEO_MESG_ATTACH_RESPONSE {
    QOR_MESG_HEADER header;
    uint32_t code;  // kMessageResponse
    int32_t status;  // 0: the frame buffer's descriptor travels with the datagram; -1: no frame buffer yet
};
static_assert(sizeof(VRX_VIDEO_MESG_ATTACH_RESPONSE) == 32);

// Input for the guest, from the front-end (source 'host' 0, target id 0; host byte order, packed):
// 'kbrd' one scan-code byte; 'mous' u16 X, u16 Y, u8 buttons (bit 0 left, 1 right, 2 middle); 'tuch' 16 slots of
// u16 X, u16 Y, both 0xFFFF for a free slot. X and Y are fractions of the guest frame buffer, clamped to 0..1, times
// 32768, truncated.
inline constexpr int kTouchSlots = 16;
inline constexpr uint16_t kTouchFree = 0xFFFF;
inline constexpr uint32_t kKeyboardBody = 1;
inline constexpr uint32_t kMouseBody = 5;
inline constexpr uint32_t kTouchBody = 4 * kTouchSlots;

// The header the guest writes at the start of its frame buffer (the mapping of the video attach's descriptor). The
// guest may rewrite it at any time: a reader reads each field once.
struct FrameBufferHeader {
    uint32_t magic;        // 'vrxv' as a host-order four-character code
    uint32_t unused1;
    uint32_t pixelOffset;  // from the start of the mapping
    uint32_t mode;         // width in bits 31..19, height in bits 18..6, bits per pixel in bits 5..0
    uint32_t unused2;
    uint32_t dirty;        // 1: the image changed; the display swaps it to 0 atomically before it redraws
};
static_assert(sizeof(FrameBufferHeader) == 24);

inline constexpr uint32_t kFrameBufferMagic = FourCharCode("vrxv");

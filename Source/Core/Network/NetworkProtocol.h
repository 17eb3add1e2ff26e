#pragma once
// The 'netw' messages between the guest's network driver and the network helper: one Ethernet frame per message,
// in both directions, after a header and two words in host byte order.

#include <cstdint>

#include "Core/Shared/MessageProtocol.h"

inline constexpr uint32_t kNetworkPacket = 1;  // the only code, in both directions

struct VRX_NETWORK_MESG_PACKET {
    QOR_MESG_HEADER header;  // body length: 8 + frame length
    uint32_t code;
    uint32_t length;  // frame bytes that follow
    unsigned char frame[];
};
static_assert(sizeof(VRX_NETWORK_MESG_PACKET) == 32);

inline constexpr uint32_t kNetworkPacketOverhead = sizeof(VRX_NETWORK_MESG_PACKET) - sizeof(QOR_MESG_HEADER);

#pragma once
// A command to the test guest kernel's 'ctrl' endpoint as one whole bus message from the host: the header, the
// command and the payload that follows it.

#include <cstdint>
#include <string>

#include "Core/Shared/MessageProtocol.h"
#include "Tests/Guest/GuestBus.h"

namespace TestSupport {

inline std::string GuestCommandMessage(const GUEST_BUS_COMMAND& command, const std::string& payload = "") {
    const QOR_MESG_HEADER header {{kEndpointHost, 0}, {GUEST_BUS_CONTROL, 0},
                                  static_cast<uint32_t>(sizeof(command) + payload.size()), 0};
    std::string message(reinterpret_cast<const char*>(&header), sizeof(header));
    message.append(reinterpret_cast<const char*>(&command), sizeof(command));
    return message + payload;
}

}  // namespace TestSupport

#pragma once
// Receiving a datagram together with the descriptors that a peer passed with it (SCM_RIGHTS). Whatever a peer sends,
// no descriptor is left open by accident: the caller gets at most one, and only when exactly one came and nothing
// was cut; every other one is closed here.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace DescriptorPassing {

// Room for the control data of one passed descriptor.
struct OneDescriptor {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))];
};

// Makes message carry fd (when not -1) in control, which must live as long as message is used. Touches nothing
// else of message, so the caller sets its data and address.
void Attach(msghdr* message, OneDescriptor* control, int fd);

struct Received {
    ssize_t length = 0;  // the datagram's whole length (it may exceed the buffer), or -errno
    int fd = -1;         // the one descriptor that came, close-on-exec; -1 otherwise
    int count = 0;       // descriptors that came and fitted into the control data
    bool cut = false;    // the datagram or its control data did not fit
};

// One recvmsg (retried on EINTR) into buffer, with control room for room descriptors.
Received Receive(int socket, void* buffer, size_t size, int room);

}  // namespace DescriptorPassing

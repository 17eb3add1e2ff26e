/*
 * Sends one descriptor with a message and receives descriptors with strict ownership. Attach only
 * fills in control data; the caller does the sending. Receive gathers whatever arrived before it
 * decides: either the single descriptor goes to the caller, or the whole lot is closed.
 */
#include "Platform/DescriptorPassing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace DescriptorPassing {

void Attach(msghdr* message, OneDescriptor* control, int fd) {
    if (fd == -1) return;
    memset(control->bytes, 0, sizeof(control->bytes));
    message->msg_control = control->bytes;
    // Has to be set before CMSG_FIRSTHDR, which returns null when the length is too short for a
    // header.
    message->msg_controllen = sizeof(control->bytes);
    cmsghdr* header = CMSG_FIRSTHDR(message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &fd, sizeof(int));
}

Received Receive(int socket, void* buffer, size_t size, int room) {
    Received result;
    iovec data {buffer, size};
    // The extra alignof bytes leave std::align room to move the start forward without losing any
    // of the control space.
    std::vector<char> storage(CMSG_SPACE(static_cast<size_t>(room) * sizeof(int)) + alignof(cmsghdr));
    void* aligned = storage.data();
    size_t space = storage.size();
    std::align(alignof(cmsghdr), CMSG_SPACE(static_cast<size_t>(room) * sizeof(int)), aligned, space);
    msghdr message {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = aligned;
    message.msg_controllen = CMSG_SPACE(static_cast<size_t>(room) * sizeof(int));
    do {
        result.length = recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_TRUNC);
    } while (result.length == -1 && errno == EINTR);
    if (result.length == -1) {
        result.length = -errno;
        return result;
    }
    std::vector<int> descriptors;
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr; part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS || part->cmsg_len < CMSG_LEN(0)) continue;
        const size_t carried = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < carried; ++i) {
            int fd;
            memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof(int));
            descriptors.push_back(fd);
        }
    }
    // May exceed room, as CMSG_SPACE rounds up: on a 64-bit system room 1 gives 24 bytes, 16 of
    // them header, so two descriptors fit and count can be 2.
    result.count = static_cast<int>(descriptors.size());
    result.cut = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    if (result.count == 1 && !result.cut) {
        result.fd = descriptors.front();
    } else {
        for (int fd : descriptors) close(fd);
    }
    return result;
}

}  // namespace DescriptorPassing

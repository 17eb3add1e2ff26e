#include "Core/SharedFolder/LinuxError.h"

#include <cerrno>

namespace {

// Host errors the guest understands, indexed by the host's value; anything else is EINVAL for the guest. The guest's
// values are Linux's, so the entries read as identities; they are listed by name because the table was drawn up for
// a host whose numbers differed (its EAGAIN was 35, its ENOSYS 78, its 11 EDEADLK).
constexpr int kLinuxErrorLimit = 64;
int LinuxErrorMap[kLinuxErrorLimit];

constexpr int kKnownErrors[] = {
    EPERM,  ENOENT,  ESRCH,   EINTR,  EIO,    ENXIO, E2BIG,  ENOEXEC, EBADF,  ECHILD, EAGAIN, ENOMEM,
    EACCES, EFAULT,  ENOTBLK, EBUSY,  EEXIST, EXDEV, ENODEV, ENOTDIR, EISDIR, EINVAL, ENFILE, EMFILE,
    ENOTTY, ETXTBSY, EFBIG,   ENOSPC, ESPIPE, EROFS, EMLINK, EPIPE,   EDOM,   ERANGE, ENOSYS,
};

}  // namespace

void LinuxErrorInit() {
    for (int& guest : LinuxErrorMap) guest = EINVAL;
    LinuxErrorMap[0] = 0;
    for (int error : kKnownErrors) LinuxErrorMap[error] = error;
}

int LinuxErrorGet(int hostError) {
    if (hostError < 0 || hostError >= kLinuxErrorLimit) return EINVAL;
    return LinuxErrorMap[hostError];
}

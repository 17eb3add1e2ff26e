#include "Platform/Rendezvous.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Constants.h"

namespace Rendezvous {

int MakePrivateDirectory(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    return CheckPrivateDirectory(path);
}

int CheckPrivateDirectory(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (st.st_uid != geteuid()) return EPERM;
    if ((st.st_mode & 077) != 0) return EACCES;
    return 0;
}

int CheckOwnedSocket(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno;
    if (!S_ISSOCK(st.st_mode)) return ENOTSOCK;
    if (st.st_uid != geteuid()) return EPERM;
    return 0;
}

int CheckInstanceBus() {
    const int error = CheckPrivateDirectory(Qor::InstancePrivateDir());
    return error != 0 ? error : CheckOwnedSocket(Qor::InstanceSocketPath());
}

bool PeerIsSameUser(int socket) {
    ucred cred {};
    socklen_t length = sizeof(cred);
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    return length == sizeof(cred) && cred.uid == geteuid();
}

bool FillSocketAddress(sockaddr_un* address, const std::string& path) {
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof(address->sun_path)) return false;
    memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

int BindOwnSocket(int socket, const std::string& path) {
    sockaddr_un address {};
    if (!FillSocketAddress(&address, path)) return ENAMETOOLONG;
    unlink(path.c_str());
    // The socket file takes the socket's own mode at bind (less the umask), so nobody else can ever reach it; the
    // chmod after bind covers file systems that do not do so.
    fchmod(socket, 0600);
    if (bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return errno;
    return chmod(path.c_str(), 0600) == 0 ? 0 : errno;
}

}  // namespace Rendezvous

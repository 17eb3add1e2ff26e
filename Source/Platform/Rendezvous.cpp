#include "Platform/Rendezvous.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Platform/Constants.h"

namespace Rendezvous {

namespace {

int CheckDirectoryStat(const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (st.st_uid != geteuid()) return EPERM;
    if ((st.st_mode & 077) != 0) return EACCES;
    return 0;
}

// A stranger may keep adding entries to a folder of theirs inside the tree; after this many rounds the removal
// gives up with ENOTEMPTY instead of running for ever.
constexpr int kRemovalRounds = 16;

int Fail(Removal* removal, int error, const std::string& path, bool directory) {
    removal->path = path;
    removal->directory = directory;
    return error;
}

int RemoveBeneath(int fd, dev_t device, const std::string& path, Removal* removal);

// Removes the entry name of the directory open at fd. It is unlinked as what it is now; only a name that is a
// directory right now is opened, without following a link, emptied and removed. 0, or the failure's errno value
// (EAGAIN: it changed meanwhile and is looked at again).
int RemoveEntry(int fd, dev_t device, const std::string& name, const std::string& child, Removal* removal) {
    if (unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
    if (errno != EISDIR) return Fail(removal, errno, child, false);
    const int childFd = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (childFd == -1) {
        if (errno == ENOENT) return 0;
        // Swapped for a link or a file since: removed as that on the next round.
        if (errno == ENOTDIR || errno == ELOOP) return EAGAIN;
        return Fail(removal, errno, child, true);
    }
    struct stat st {};
    int error = fstat(childFd, &st) != 0 ? Fail(removal, errno, child, true)
                : st.st_dev != device    ? Fail(removal, EXDEV, child, true)
                                         : RemoveBeneath(childFd, device, child, removal);
    close(childFd);
    if (error != 0) return error;
    if (unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
    // Filled again meanwhile: emptied again on the next round.
    return errno == ENOTEMPTY ? EAGAIN : Fail(removal, errno, child, true);
}

// Removes everything inside the directory open at fd (whose path is path, for the report), never leaving the
// file system the tree began on.
int RemoveBeneath(int fd, dev_t device, const std::string& path, Removal* removal) {
    for (int round = 0; round < kRemovalRounds; ++round) {
        const int listing = dup(fd);
        DIR* dir = listing == -1 ? nullptr : fdopendir(listing);
        if (dir == nullptr) {
            const int error = errno;
            if (listing != -1) close(listing);
            return Fail(removal, error, path, true);
        }
        rewinddir(dir);  // the copy shares its position with fd, which the last round left at the end
        bool found = false;
        int error = 0;
        for (;;) {
            errno = 0;
            const dirent* entry = readdir(dir);
            if (entry == nullptr) {
                if (errno != 0) error = Fail(removal, errno, path, true);
                break;
            }
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            found = true;
            error = RemoveEntry(fd, device, name, path + "/" + name, removal);
            if (error == EAGAIN) error = 0;
            if (error != 0) break;
        }
        closedir(dir);
        if (error != 0) return error;
        if (!found) return 0;
    }
    return Fail(removal, ENOTEMPTY, path, true);
}

}  // namespace

int MakePrivateDirectory(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    return CheckPrivateDirectory(path);
}

int CheckPrivateDirectory(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno;
    return CheckDirectoryStat(st);
}

int OpenPrivateDirectory(const std::string& path, int* fd) {
    const int opened = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened == -1) return errno == ELOOP ? ENOTDIR : errno;
    struct stat st {};
    const int error = fstat(opened, &st) != 0 ? errno : CheckDirectoryStat(st);
    if (error != 0) {
        close(opened);
        return error;
    }
    *fd = opened;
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

int ClearSocketPath(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (st.st_uid != geteuid()) return EPERM;
    // A folder is no socket's leftover: never emptied here.
    if (S_ISDIR(st.st_mode)) return EISDIR;
    // Unlinking never follows a link; in a folder only its owner may change (a sticky /tmp, a private folder),
    // the entry that was checked is the one removed.
    return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

bool PeerIsSameUser(int socket) {
    ucred cred {};
    socklen_t length = sizeof(cred);
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    return length == sizeof(cred) && cred.uid == geteuid();
}

Removal RemoveTree(const std::string& path) {
    Removal removal;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) removal.error = Fail(&removal, errno, path, false);
        return removal;
    }
    if (st.st_uid != geteuid()) {
        removal.refused = true;
        removal.owner = st.st_uid;
        removal.error = Fail(&removal, EPERM, path, S_ISDIR(st.st_mode));
        return removal;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT) removal.error = Fail(&removal, errno, path, false);
        return removal;
    }
    // Only its owner can swap the path itself (the folder it lies in is a sticky /tmp); what is opened here is
    // checked again all the same.
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) {
        if (errno != ENOENT) removal.error = Fail(&removal, errno, path, true);
        return removal;
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0) {
        removal.error = Fail(&removal, errno, path, true);
    } else if (opened.st_uid != geteuid()) {
        removal.refused = true;
        removal.owner = opened.st_uid;
        removal.error = Fail(&removal, EPERM, path, true);
    } else if ((opened.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) {
        // Nobody else may add anything at the top any more; what they own inside is emptied through descriptors.
        removal.error = Fail(&removal, errno, path, true);
    } else {
        removal.error = RemoveBeneath(fd, opened.st_dev, path, &removal);
    }
    close(fd);
    if (removal.error == 0 && rmdir(path.c_str()) != 0 && errno != ENOENT) {
        removal.error = Fail(&removal, errno, path, true);
    }
    return removal;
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
    if (const int stale = ClearSocketPath(path); stale != 0) return stale;
    // The socket file takes the socket's own mode at bind (less the umask), so nobody else can ever reach it; the
    // chmod after bind covers file systems that do not do so.
    fchmod(socket, 0600);
    if (bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return errno;
    return chmod(path.c_str(), 0600) == 0 ? 0 : errno;
}

}  // namespace Rendezvous

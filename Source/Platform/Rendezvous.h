#pragma once
// Rendezvous points in /tmp are usable by their user only: directories are 0700, sockets 0600, both owned by the
// effective user and never reached through a symbolic link. These checks return 0 or an errno value so that each
// caller keeps its own failure text.

#include <sys/types.h>
#include <sys/un.h>

#include <string>

namespace Rendezvous {

// Creates the directory with mode 0700 unless it exists, then checks it as CheckPrivateDirectory does.
int MakePrivateDirectory(const std::string& path);

// The path is a directory (not a symbolic link), owned by the effective user, with no group or other access.
// EPERM when another user owns it, ENOTDIR when it is something else, EACCES when its mode is too open.
int CheckPrivateDirectory(const std::string& path);

// Opens the directory as CheckPrivateDirectory checks it, through a descriptor that cannot be redirected: what the
// descriptor names passed the check. 0 and the descriptor in *fd, or the errno value.
int OpenPrivateDirectory(const std::string& path, int* fd);

// The path is a socket (not a symbolic link) owned by the effective user.
int CheckOwnedSocket(const std::string& path);

// The service's bus: its private directory passes CheckPrivateDirectory and the bus socket CheckOwnedSocket, so
// that nobody else can stand in for the service.
int CheckInstanceBus();

// Clears the way for binding a socket at path: whatever the effective user left there (a socket of an earlier run,
// a file, a link, which is removed itself and never followed) goes; 0 when the path is free then. Another user's
// entry is left alone: EPERM.
int ClearSocketPath(const std::string& path);

// The peer of a connected stream or sequenced-packet socket runs as the effective user.
bool PeerIsSameUser(int socket);

// What removing a tree ended with: error 0 when the path is gone; otherwise the entry that could not be removed.
// refused: the path belongs to owner, another user, and was left as it was (error EPERM).
struct Removal {
    int error = 0;
    std::string path;
    bool directory = false;
    bool refused = false;
    uid_t owner = 0;
};

// Removes what an earlier run left at path, without ever leaving it. The path is checked before anything is
// touched: a directory or file of another user is refused (EPERM), never entered; a symbolic link is removed
// itself. The tree beneath is removed through descriptors (openat with O_NOFOLLOW, unlinkat), so an entry that
// someone swaps for a symbolic link meanwhile is removed as a link and never followed, and no other file system
// mounted inside is entered (EXDEV). A path that does not exist counts as removed.
Removal RemoveTree(const std::string& path);

// A Unix socket address for path; false when the path does not fit (a cut path would name another file).
bool FillSocketAddress(sockaddr_un* address, const std::string& path);

// Binds the socket at path, replacing what the effective user left there (ClearSocketPath), so that only its user
// can reach it (mode 0600). 0 or an errno value (ENAMETOOLONG: the path does not fit; EPERM: another user's entry
// is there).
int BindOwnSocket(int socket, const std::string& path);

}  // namespace Rendezvous

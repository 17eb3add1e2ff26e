#pragma once
// Rendezvous points in /tmp are usable by their user only: directories are 0700, sockets 0600, both owned by the
// effective user and never reached through a symbolic link. These checks return 0 or an errno value so that each
// caller keeps its own failure text.

#include <sys/un.h>

#include <string>

namespace Rendezvous {

// Creates the directory with mode 0700 unless it exists, then checks it as CheckPrivateDirectory does.
int MakePrivateDirectory(const std::string& path);

// The path is a directory (not a symbolic link), owned by the effective user, with no group or other access.
// EPERM when another user owns it, ENOTDIR when it is something else, EACCES when its mode is too open.
int CheckPrivateDirectory(const std::string& path);

// The path is a socket (not a symbolic link) owned by the effective user.
int CheckOwnedSocket(const std::string& path);

// The service's bus: its private directory passes CheckPrivateDirectory and the bus socket CheckOwnedSocket, so
// that nobody else can stand in for the service.
int CheckInstanceBus();

// The peer of a connected stream or sequenced-packet socket runs as the effective user.
bool PeerIsSameUser(int socket);

// A Unix socket address for path; false when the path does not fit (a cut path would name another file).
bool FillSocketAddress(sockaddr_un* address, const std::string& path);

// Binds the socket at path, replacing whatever was there, so that only its user can reach it (mode 0600). 0 or an
// errno value (ENAMETOOLONG: the path does not fit).
int BindOwnSocket(int socket, const std::string& path);

}  // namespace Rendezvous

#include "Core/Network/NetworkRedirects.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Core/Network/NetworkStack.h"
#include "Core/Shared/Config.h"
#include "Core/Shared/Logger.h"
#include "Platform/Constants.h"
#include "Platform/Rendezvous.h"

namespace {

constexpr char kConfigNode[] = "Guests/Android/Network/0";
constexpr int kLastHostPort = 11000;

// The last fallback host port handed out; shared by all rules, so fallbacks never repeat.
int NetworkCurrentHostPort = 10000;

bool TryRedirect(int isUdp, int hostPort, int guestPort, int wildcard) {
    return NetworkStack::slirp_redir(isUdp, hostPort, NetworkStack::kGuestAddress, guestPort, wildcard) == 0;
}

void AddRule(const char* rule) {
    char buffer[1024];
    snprintf(buffer, sizeof(buffer), "%s", rule);
    char* save = nullptr;
    const char* protocol = strtok_r(buffer, ":", &save);
    if (protocol == nullptr) LoggerDie("Redirect rule with no protocol");
    const char* port = strtok_r(nullptr, ":", &save);
    if (port == nullptr) LoggerDie("Redirect rule with no guest port");
    const char* option = strtok_r(nullptr, ":", &save);

    // atoi reads "http" as 0 and lets 70000 through; the stack would cut such a port to 16 bits and forward a
    // port other than the one the redirect file names.
    const int guestPort = atoi(port);
    if (guestPort < 1 || guestPort > 65535) LoggerDie("Redirect rule with invalid guest port '%s'", port);
    NetworkAddRedirect(strcmp(protocol, "udp") == 0, guestPort, option != nullptr && strcmp(option, "wildcard") == 0);
}

}  // namespace

void Config() {
    ConfigInit();
    uint32_t allow = 0;
    const unsigned allowStatus = ConfigGetUInt32(&allow, kConfigNode, "AllowRemoteConnections");
    NetworkSetRemoteConnectionPolicy(allowStatus == kConfigSuccess && allow != 0);

    CONFIG_STRING_LIST* rules = nullptr;
    const unsigned status = ConfigGetStringList(&rules, kConfigNode, "InboundRules");
    if (status != kConfigSuccess) LoggerDie("Cannot get redirect rules: %s", ConfigStatusString(status));
    for (int i = 0; i < ConfigStringListCount(rules); ++i) AddRule(ConfigStringListGet(rules, i));
    ConfigStringListFree(rules);
}

void NetworkSetRemoteConnectionPolicy(int policy) { NetworkStack::accept_remote_connections = policy; }

int NetworkAddRedirect(int isUdp, int guestPort, int wildcard) {
    const char* protocol = isUdp ? "udp" : "tcp";
    LoggerPrint("Adding redirect for guest port %s/%d", protocol, guestPort);
    int hostPort = guestPort;
    while (!TryRedirect(isUdp, hostPort, guestPort, wildcard)) {
        if (hostPort == kLastHostPort || NetworkCurrentHostPort >= kLastHostPort) {
            LoggerDie("Cannot find free host port");
        }
        hostPort = ++NetworkCurrentHostPort;
        LoggerPrint("Trying host port %d", hostPort);
    }
    LoggerPrint("Using host port %s/%d for guest %s/%d", protocol, hostPort, protocol, guestPort);
    NetworkRecordRedirect(protocol, guestPort, hostPort);
    return hostPort;
}

// The front-end sends its commands for the guest to the port a redirect file names, so nobody but the user may
// plant or replace one: the file is written only into the user's own private directory, and it replaces what is
// there (a planted link included) in one rename instead of being written through it.
void NetworkRecordRedirect(const char* protocol, int guestPort, int hostPort) {
    const std::string path = Qor::NetworkRedirectFile(protocol, guestPort);
    const int directoryError = Rendezvous::CheckPrivateDirectory(Qor::InstancePrivateDir());
    if (directoryError != 0) LoggerDieErrno(directoryError, "Cannot create '%s'", path.c_str());

    std::string temporary = path + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd == -1) LoggerDieErrno(errno, "Cannot create '%s'", path.c_str());
    char content[16];
    const int length = snprintf(content, sizeof(content), "%d\n", hostPort);
    const ssize_t written = write(fd, content, static_cast<size_t>(length));
    int error = written < 0 ? errno : written != length ? EIO : 0;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        unlink(temporary.c_str());
        LoggerDieErrno(error, "Cannot create '%s'", path.c_str());
    }
}

#include "GuestNetwork.h"

#include "Constants.h"
#include "InstanceFile.h"

int GuestNetworkGetHostPort(int protocol, int guestPort) {
    const std::optional<int> port = InstanceFileReadInteger(Qor::NetworkRedirectFile(protocol == 0 ? "tcp" : "udp", guestPort));
    return port ? *port : -1;
}

/*
 * Finds a forward by reading the integer in the redirect file named by protocol and guest port.
 */
#include "Common/GuestNetwork.h"

#include "Platform/InstanceFile.h"
#include "Platform/Constants.h"

int GuestNetworkGetHostPort(int protocol, int guestPort) {
    const char* name = protocol == 0 ? "tcp" : "udp";
    const std::optional<int> port = InstanceFileReadInteger(Qor::NetworkRedirectFile(name, guestPort));
    return port ? *port : -1;
}

#pragma once
// Inbound rules: host ports that forward to ports of the guest, each published in a redirect file of the service's
// private directory ("network-redirect-<tcp|udp>-<guest port>", holding the host port and a line end), where the
// programs with a user interface look the host port up.

// Reads the remote-connection policy and the inbound rules of the configuration and opens every forward; a rule
// that cannot be served is fatal.
void Config();

void NetworkSetRemoteConnectionPolicy(int policy);
// Opens the forward on the guest port itself as host port, else on the next free port of the shared range 10001 to
// 11000, records it and returns the host port.
int NetworkAddRedirect(int isUdp, int guestPort, int wildcard);
void NetworkRecordRedirect(const char* protocol, int guestPort, int hostPort);

#pragma once
// Finding the host port that forwards a guest port (the network helper's redirect files).

// protocol: 0 TCP, any other value UDP. The host port, or -1 when there is no such forward.
int GuestNetworkGetHostPort(int protocol, int guestPort);

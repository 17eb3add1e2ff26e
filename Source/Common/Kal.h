#pragma once
// Finding the running service.

// The process id of the running Qor-Kal from its pid file, or -1 when there is no pid file, it holds no positive
// number, or that process is gone, a zombie, not Qor-Kal (the base name of its argv[0]) or runs as another
// user.
int KalGetPid();

#pragma once
// Finding the running service.

// The process id of the running Qor-Kal from its pid file, or -1 when there is no pid file, it holds no positive
// number, or that process is gone, a zombie, not Qor-Kal (the base name of its argv[0]) or runs as another
// user.
int KalGetPid();
// The same, telling a look-up that could not be made (out of descriptors, say) apart: 0 and the pid in *pid (-1 for
// none), or the errno value of the failed step, which says nothing about whether the service runs.
int KalFindPid(int* pid);

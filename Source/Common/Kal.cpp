/*
 * Wraps the look-up of the service's pid, turning its 0 for none into -1.
 */
#include "Common/Kal.h"

#include "Platform/InstanceFile.h"

int KalGetPid() {
    const pid_t pid = InstanceFileServicePid();
    return pid != 0 ? pid : -1;
}

int KalFindPid(int* pid) {
    pid_t found = 0;
    const int error = InstanceFileFindService(&found);
    *pid = found != 0 ? found : -1;
    return error;
}

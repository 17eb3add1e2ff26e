#include "Common/Kal.h"

#include "Platform/InstanceFile.h"

int KalGetPid() {
    const pid_t pid = InstanceFileServicePid();
    return pid != 0 ? pid : -1;
}

#include "Common/Kal.h"

#include <signal.h>

#include "Common/InstanceFile.h"
#include "Platform/Constants.h"

int KalGetPid() {
    const std::optional<int> pid = InstanceFileReadInteger(Qor::InstancePidFile());
    // 0 and negative numbers name process groups for kill(): they probe as alive but are no service.
    if (!pid || *pid <= 0) return -1;
    return kill(*pid, 0) == 0 ? *pid : -1;
}

#include "Common/Kal.h"

#include <signal.h>

#include "Common/InstanceFile.h"
#include "Platform/Constants.h"
#include "Platform/ProcessTable.h"

int KalGetPid() {
    const std::optional<int> pid = InstanceFileReadInteger(Qor::InstancePidFile());
    // 0 and negative numbers name process groups for kill(): they probe as alive but are no service.
    if (!pid || *pid <= 0) return -1;
    // A pid file left behind by a service that ended names a zombie or, later, any process at all.
    return kill(*pid, 0) == 0 && ProcessTable::Runs(*pid, Qor::kKalProgram) ? *pid : -1;
}

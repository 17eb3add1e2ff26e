#pragma once
// The service's side of the host call table.

#include "Core/Kal/HostCallTable.h"

// Built once, constant for the life of the service; its address is the guest kernel entry point's argument.
extern const HOST_CALL_TABLE HostCallTable;

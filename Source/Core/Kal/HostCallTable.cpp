#include "HostCallTableService.h"

#include "Clock.h"
#include "Debug.h"
#include "Descriptor.h"
#include "FrameBuffer.h"
#include "Guest.h"
#include "HostMessage.h"
#include "Interrupt.h"
#include "KernelThread.h"
#include "Logger.h"
#include "Process.h"
#include "Schedule.h"
#include "Service.h"
#include "UserThread.h"

namespace {

const char* const kHostCallSlotNames[HOST_CALL_COUNT] = {
    "DebugError", "DebugPrint", "DebugNop", "DebugDumpStack", "GuestGetMemoryBase", "GuestGetMemorySize",
    "GuestGetCommandLine", "GuestGetTaskSize", "GuestGetRamDiskBase", "GuestGetRamDiskSize", "GuestSetSymbol",
    "ShutdownSleep", "ShutdownWakeup", "ClockRead", "ClockReadTimeOfDay", "ClockCreate", "ClockStart", "ClockStop",
    "HostMessageStartReceiver", "HostMessageRelease", "HostMessageSend", "KernelThreadGetSelf",
    "KernelThreadGetInfo", "KernelThreadCreate", "KernelThreadSetDetails", "KernelThreadStart", "KernelThreadJoin",
    "KernelThreadCpuAcquire", "KernelThreadCpuRelease", "ScheduleSetState", "ScheduleTimeout", "ScheduleWakeup",
    "InterruptEnable", "InterruptDisable", "InterruptIsEnabled", "DescriptorCreate", "DescriptorDestroy",
    "DescriptorSetLength", "DescriptorRead", "DescriptorWrite", "DescriptorCopy", "DescriptorMap", "DescriptorUnmap",
    "FrameBufferGetWidth", "FrameBufferGetHeight", "FrameBufferGetDepth", "FrameBufferSetup", "ProcessCreate",
    "ProcessDestroy", "ProcessGetHostPid", "ProcessAllocate", "ProcessDeallocate", "ProcessProtect", "ProcessMap",
    "ProcessRemap", "ProcessCopyIn", "ProcessCopyOut", "ProcessGetSigreturnTrampolineVa",
    "ProcessGetSigreturnRtTrampolineVa", "UserThreadCreate", "UserThreadDestroy", "UserThreadSetDetails",
    "UserThreadRunExceptionLoop", "UserThreadGetFpuContext", "UserThreadSetFpuContext",
};

[[noreturn]] void HostCallUnavailable(int slot) {
    LoggerDie("Cannot serve host call %d (%s): not available in this service", slot, HostCallSlotName(slot));
}

// A slot whose operation this service does not offer: whatever the guest passes, the call stops the service with a
// line naming the slot (the arguments are ignored, so any signature may point here).
template <int Slot>
void HostCallNotAvailable() {
    HostCallUnavailable(Slot);
}

}  // namespace

#define QOR_HOST_CALL_NOT_AVAILABLE(member, slot) \
    .member = reinterpret_cast<decltype(HOST_CALL_TABLE::member)>(HostCallNotAvailable<slot>)

const HOST_CALL_TABLE HostCallTable = {
    .Size = sizeof(HOST_CALL_TABLE),
    .Zero = 0,
    .DebugError = DebugError,
    .DebugPrint = DebugPrint,
    .DebugNop = DebugNop,
    .DebugDumpStack = DebugDumpStack,
    .GuestGetMemoryBase = GuestGetMemoryBase,
    .GuestGetMemorySize = GuestGetMemorySize,
    .GuestGetCommandLine = GuestGetCommandLine,
    .GuestGetTaskSize = GuestGetTaskSize,
    .GuestGetRamDiskBase = GuestGetRamDiskBase,
    .GuestGetRamDiskSize = GuestGetRamDiskSize,
    .GuestSetSymbol = GuestSetSymbol,
    .ShutdownSleep = ShutdownSleep,
    .ShutdownWakeup = ShutdownWakeup,
    .ClockRead = ClockRead,
    .ClockReadTimeOfDay = ClockReadTimeOfDay,
    .ClockCreate = ClockCreate,
    .ClockStart = ClockStart,
    .ClockStop = ClockStop,
    .HostMessageStartReceiver = HostMessageStartReceiver,
    .HostMessageRelease = HostMessageRelease,
    .HostMessageSend = HostMessageSend,
    .KernelThreadGetSelf = KernelThreadGetSelf,
    .KernelThreadGetInfo = KernelThreadGetInfo,
    .KernelThreadCreate = KernelThreadCreate,
    .KernelThreadSetDetails = KernelThreadSetDetails,
    .KernelThreadStart = KernelThreadStart,
    .KernelThreadJoin = KernelThreadJoin,
    .KernelThreadCpuAcquire = KernelThreadCpuAcquire,
    .KernelThreadCpuRelease = KernelThreadCpuRelease,
    .ScheduleSetState = ScheduleSetState,
    .ScheduleTimeout = ScheduleTimeout,
    .ScheduleWakeup = ScheduleWakeup,
    .InterruptEnable = InterruptEnable,
    .InterruptDisable = InterruptDisable,
    .InterruptIsEnabled = InterruptIsEnabled,
    .DescriptorCreate = DescriptorCreate,
    .DescriptorDestroy = DescriptorDestroy,
    .DescriptorSetLength = DescriptorSetLength,
    .DescriptorRead = DescriptorRead,
    .DescriptorWrite = DescriptorWrite,
    .DescriptorCopy = DescriptorCopy,
    .DescriptorMap = DescriptorMap,
    .DescriptorUnmap = DescriptorUnmap,
    .FrameBufferGetWidth = FrameBufferGetWidth,
    .FrameBufferGetHeight = FrameBufferGetHeight,
    .FrameBufferGetDepth = FrameBufferGetDepth,
    .FrameBufferSetup = FrameBufferSetup,
    .ProcessCreate = ProcessCreate,
    .ProcessDestroy = ProcessDestroy,
    .ProcessGetHostPid = ProcessGetHostPid,
    .ProcessAllocate = ProcessAllocate,
    .ProcessDeallocate = ProcessDeallocate,
    .ProcessProtect = ProcessProtect,
    .ProcessMap = ProcessMap,
    .ProcessRemap = ProcessRemap,
    .ProcessCopyIn = ProcessCopyIn,
    .ProcessCopyOut = ProcessCopyOut,
    .ProcessGetSigreturnTrampolineVa = ProcessGetSigreturnTrampolineVa,
    .ProcessGetSigreturnRtTrampolineVa = ProcessGetSigreturnRtTrampolineVa,
    .UserThreadCreate = UserThreadCreate,
    .UserThreadDestroy = UserThreadDestroy,
    .UserThreadSetDetails = UserThreadSetDetails,
    .UserThreadRunExceptionLoop = UserThreadRunExceptionLoop,
    .UserThreadGetFpuContext = UserThreadGetFpuContext,
    .UserThreadSetFpuContext = UserThreadSetFpuContext,
};

const char* HostCallSlotName(int slot) {
    return slot >= 0 && slot < HOST_CALL_COUNT ? kHostCallSlotNames[slot] : "?";
}

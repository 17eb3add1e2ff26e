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
#include "Schedule.h"
#include "Service.h"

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
    QOR_HOST_CALL_NOT_AVAILABLE(ProcessCreate, HOST_CALL_PROCESS_CREATE),
    QOR_HOST_CALL_NOT_AVAILABLE(ProcessDestroy, HOST_CALL_PROCESS_DESTROY),
    QOR_HOST_CALL_NOT_AVAILABLE(ProcessGetHostPid, HOST_CALL_PROCESS_GET_HOST_PID),
    QOR_HOST_CALL_NOT_AVAILABLE(ProcessAllocate, HOST_CALL_PROCESS_ALLOCATE),
    QOR_HOST_CALL_NOT_AVAILABLE(ProcessDeallocate, HOST_CALL_PROCESS_DEALLOCATE),
    QOR_HOST_CALL_NOT_AVAILABLE(ProcessProtect, HOST_CALL_PROCESS_PROTECT),
    QOR_HOST_CALL_NOT_AVAILABLE(ProcessMap, HOST_CALL_PROCESS_MAP),
    QOR_HOST_CALL_NOT_AVAILABLE(ProcessRemap, HOST_CALL_PROCESS_REMAP),
    QOR_HOST_CALL_NOT_AVAILABLE(ProcessCopyIn, HOST_CALL_PROCESS_COPY_IN),
    QOR_HOST_CALL_NOT_AVAILABLE(ProcessCopyOut, HOST_CALL_PROCESS_COPY_OUT),
    QOR_HOST_CALL_NOT_AVAILABLE(ProcessGetSigreturnTrampolineVa, HOST_CALL_PROCESS_GET_SIGRETURN_TRAMPOLINE_VA),
    QOR_HOST_CALL_NOT_AVAILABLE(ProcessGetSigreturnRtTrampolineVa, HOST_CALL_PROCESS_GET_SIGRETURN_RT_TRAMPOLINE_VA),
    QOR_HOST_CALL_NOT_AVAILABLE(UserThreadCreate, HOST_CALL_USER_THREAD_CREATE),
    QOR_HOST_CALL_NOT_AVAILABLE(UserThreadDestroy, HOST_CALL_USER_THREAD_DESTROY),
    QOR_HOST_CALL_NOT_AVAILABLE(UserThreadSetDetails, HOST_CALL_USER_THREAD_SET_DETAILS),
    QOR_HOST_CALL_NOT_AVAILABLE(UserThreadRunExceptionLoop, HOST_CALL_USER_THREAD_RUN_EXCEPTION_LOOP),
    QOR_HOST_CALL_NOT_AVAILABLE(UserThreadGetFpuContext, HOST_CALL_USER_THREAD_GET_FPU_CONTEXT),
    QOR_HOST_CALL_NOT_AVAILABLE(UserThreadSetFpuContext, HOST_CALL_USER_THREAD_SET_FPU_CONTEXT),
};

const char* HostCallSlotName(int slot) {
    return slot >= 0 && slot < HOST_CALL_COUNT ? kHostCallSlotNames[slot] : "?";
}

/*
 * Fills the one table of function pointers through which the guest kernel calls into the service.
 * The guest holds the table's address and finds an operation at its fixed offset, so control
 * passes from the guest through a slot straight into the matching Core/Kal function, with no
 * dispatcher in between. The slot order and signatures come from the table type, and the compiler
 * rejects a function whose type does not fit its slot.
 */
#include "Core/Kal/HostCallTableService.h"

#include "Core/Kal/Clock.h"
#include "Core/Kal/Debug.h"
#include "Core/Kal/Descriptor.h"
#include "Core/Kal/FrameBuffer.h"
#include "Core/Kal/Guest.h"
#include "Core/Kal/HostMessage.h"
#include "Core/Kal/Interrupt.h"
#include "Core/Kal/KernelThread.h"
#include "Core/Kal/Process.h"
#include "Core/Kal/Schedule.h"
#include "Core/Kal/Service.h"
#include "Core/Kal/UserThread.h"

// The header's extern declaration, seen first, gives this const object external linkage; without
// it the name would be local to this source. The designators must follow the member order of
// HOST_CALL_TABLE. A member left out would become a null pointer, which the size assertion cannot
// notice. Size is 8 + 65 * 8 = 528, and ShutdownSleep, slot 11, lies at byte 8 + 8 * 11 = 96. An
// entry inserted in the middle moves all later slots, so a guest built with the former offsets
// would call the wrong functions.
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

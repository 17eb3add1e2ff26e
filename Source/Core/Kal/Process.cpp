/*
 * Carries out the guest kernel's process requests on host processes forked by the launcher.
 * ProcessInit runs first, starts the launcher and keeps the link through which ProcessCreate later
 * requests each fork. A fork yields a task, which the PROCESS record shares under a reference
 * count; the memory calls check the record's magic words and then act through that task. Mappings
 * take their pages from a MemoryFile, found by inode in a locked table or held by the descriptor.
 * Protection changes and copies report failure to the caller as an errno, while other failed
 * operations end the service.
 */
#include "Core/Kal/Process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "Core/Kal/Debug.h"
#include "Core/Kal/Descriptor.h"
#include "Core/Kal/Service.h"
#include "Core/Shared/Logger.h"
#include "Platform/Constants.h"
#include "Platform/GuestProcess/GuestLayout.h"
#include "Platform/GuestProcess/GuestMemory.h"
#include "Platform/GuestProcess/GuestTask.h"
#include "Platform/GuestProcess/LauncherLink.h"

namespace {

constexpr uint64_t kPageSize = GuestLayout::kPageSize;

char ProcessLoader[1024];
// The launcher's fork-request port and its task: the link holds both for the life of the service.
LauncherLink* ProcessMotherPal = nullptr;
// Both addresses stay 0 until ProcessInit sets them; ProcessCreate copies them into each new
// record.
uint32_t ProcessSigreturnTrampolineVa = 0;
uint32_t ProcessSigreturnRtTrampolineVa = 0;
std::atomic<uint32_t> ProcessCookie {0};

// The files behind descriptors that guest processes map, one handle per file however often it is mapped (open
// files are a limited resource). A live handle keeps its file open, so its inode cannot be reused meanwhile.
std::mutex ProcessFilesLock;
// Device and inode identify a file whatever descriptor it arrives on. The entries are weak, so the
// table alone keeps no handle alive.
std::map<std::pair<dev_t, ino_t>, std::weak_ptr<MemoryFile>> ProcessFiles;

// Takes over fd.
std::shared_ptr<MemoryFile> ProcessFileOf(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) LoggerDieErrno(errno, "Cannot map descriptor");
    std::lock_guard lock(ProcessFilesLock);
    // Drops entries whose handles are gone, so the table does not grow with every file ever
    // mapped. Afterwards a missing entry is created empty, and lock() on it gives null.
    std::erase_if(ProcessFiles, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<MemoryFile>& slot = ProcessFiles[{st.st_dev, st.st_ino}];
    if (std::shared_ptr<MemoryFile> file = slot.lock()) {
        // The existing handle already has this file open, so the new descriptor is surplus and is
        // closed here because the function owns it.
        close(fd);
        return file;
    }
    std::shared_ptr<MemoryFile> file = MemoryFile::Adopt(fd);
    slot = file;
    return file;
}

// The pages of a memory-backed descriptor all live in its memory file at their offsets; the chunks must cover the
// range.
std::shared_ptr<MemoryFile> ProcessMemoryFileOf(DESCRIPTOR* descriptor, uint64_t offset, uint64_t length) {
    // Length and file are read under one lock so that they belong together. The copied shared_ptr
    // keeps the file alive after the unlock.
    if (pthread_mutex_lock(&descriptor->lock) != 0) LoggerDie("Cannot acquire descriptor memory lock");
    const uint64_t covered = descriptor->length;
    std::shared_ptr<MemoryFile> file = descriptor->memory;
    pthread_mutex_unlock(&descriptor->lock);
    // The message names the first offset not covered: with 0x4000 bytes covered, a request for
    // 0x2000 at 0x3000 reports 0x4000, and one at 0x6000 reports 0x6000 (printed in decimal).
    if (offset + length > covered) {
        LoggerDie("Cannot find descriptor memory chunk at offset %lld",
                  static_cast<long long>(offset > covered ? offset : covered));
    }
    return file;
}

}  // namespace

void ProcessInit(const char* runtimeDirectory) {
    snprintf(ProcessLoader, sizeof(ProcessLoader), "%s/%s", runtimeDirectory, Qor::kPalProgram);
    std::unique_ptr<LauncherLink> link;
    LauncherLink::Step failed = LauncherLink::Step::kHello;
    // The launcher is given the private directory, so TempDirInit must have run before. The step
    // stored in failed only selects the fatal message.
    if (const int error = LauncherLink::Start(TempDirGet(), ProcessLoader, &link, &failed); error != 0) {
        switch (failed) {
            case LauncherLink::Step::kCheckIn:
                LoggerDieErrno(error, "Cannot check-in mother PAL receive port");
            case LauncherLink::Step::kCreate:
                LoggerDieErrno(error, "Cannot fork");
            case LauncherLink::Step::kExecute:
                // The real cause is logged first, because the fatal line after it carries ESRCH
                // instead.
                LoggerPrintErrno(error, "Cannot execute process loader");
                // The launcher never ran, so no hello can come.
                LoggerDieErrno(ESRCH, "Cannot receive hello message from mother PAL");
            case LauncherLink::Step::kHello:
                break;
        }
        LoggerDieErrno(error, "Cannot receive hello message from mother PAL");
    }
    ProcessMotherPal = link.release();
    // The launcher has built the trampoline page before its hello; every child it forks inherits it.
    ProcessSigreturnTrampolineVa =
        static_cast<uint32_t>(GuestLayout::kTrampolineAddress + GuestLayout::kSigreturnTrampolineOffset);
    ProcessSigreturnRtTrampolineVa =
        static_cast<uint32_t>(GuestLayout::kTrampolineAddress + GuestLayout::kSigreturnRtTrampolineOffset);
}

// Reads the record directly, so process must not be null. ProcessRelease zeroes both words before
// it frees a record.
void ProcessCheckMagic(const PROCESS* process) {
    if (process->leadingMagic != kProcessMagic) LoggerDie("Process %p has bogus leading magic", process);
    if (process->trailingMagic != kProcessMagic) LoggerDie("Process %p has bogus trailing magic", process);
}

// The caller must already be sure of a live reference; otherwise a release on another thread could
// free the record before the count goes up.
void ProcessAcquire(PROCESS* process) {
    const int count = process->referenceCount.fetch_add(1) + 1;
    if (count <= 0) LoggerDie("Bad process refcount %d", count);
}

// Only the call that brings the count to 0 frees the record. With one user thread the count is 2:
// ProcessDestroy leaves 1, and the thread's own release deletes it.
void ProcessRelease(PROCESS* process) {
    const int count = process->referenceCount.fetch_sub(1) - 1;
    if (count < 0) LoggerDie("Bad process refcount %d", count);
    if (count > 0) return;
    process->task.reset();
    // A handle used after this point fails its magic check instead of reading a freed record.
    process->leadingMagic = 0;
    process->trailingMagic = 0;
    delete process;
}

PROCESS* ProcessCreate() {
    // fetch_add returns the old value, so the first fork carries cookie 1 and concurrent callers
    // get different cookies.
    const uint32_t cookie = ProcessCookie.fetch_add(1) + 1;
    std::shared_ptr<GuestTask> task;
    if (const int error = ProcessMotherPal->Fork(cookie, &task); error != 0) {
        LoggerDieErrno(error, "Cannot exchange fork message with mother PAL");
    }
    // The empty braces also zero guestPid and comm, which are not set here.
    auto* process = new (std::nothrow) PROCESS {};
    if (process == nullptr) LoggerDie("Cannot allocate Qor process");
    process->leadingMagic = kProcessMagic;
    process->trailingMagic = kProcessMagic;
    process->referenceCount = 1;
    process->task = std::move(task);
    process->sigreturnTrampolineVa = ProcessSigreturnTrampolineVa;
    process->sigreturnRtTrampolineVa = ProcessSigreturnRtTrampolineVa;
    return process;
}

void ProcessDestroy(PROCESS* process) {
    ProcessCheckMagic(process);
    // The kill comes before the release, which may free the record and with it the task pointer.
    if (const int error = process->task->Kill(); error != 0) {
        LoggerDieErrno(error, "Cannot send signal to child process");
    }
    ProcessRelease(process);
}

// This is the pid of the host process, not the guestPid field.
int32_t ProcessGetHostPid(PROCESS* process) { return process->task->pid(); }

int ProcessAllocate(PROCESS* process, uint32_t address, uint32_t length, int writable) {
    ProcessCheckMagic(process);
    if (const int error = process->task->Allocate(address, length, writable != 0); error != 0) {
        DebugDumpVmmapAndDie(process->task.get(), error, "Cannot allocate process memory, addr = %08x, len = %08x",
                             address, length);
    }
    return 0;
}

int ProcessDeallocate(PROCESS* process, uint32_t address, uint32_t length) {
    ProcessCheckMagic(process);
    if (const int error = process->task->Deallocate(address, length); error != 0) {
        LoggerDieErrno(error, "Cannot deallocate process memory");
    }
    return 0;
}

int ProcessProtect(PROCESS* process, uint32_t address, uint32_t length, int writable) {
    ProcessCheckMagic(process);
    // Any task error becomes EACCES and the service goes on, so the caller has to check the
    // result.
    return process->task->Protect(address, length, writable != 0) == 0 ? 0 : EACCES;
}

int ProcessMap(PROCESS* process, uint32_t address, DESCRIPTOR* descriptor, uint32_t length, uint64_t descriptorOffset,
               int copy, int writable) {
    ProcessCheckMagic(process);
    DescriptorCheckMagic(descriptor);
    const char* failure = nullptr;
    std::shared_ptr<MemoryFile> file;
    switch (descriptor->type) {
        case kDescriptorFileBacked:
            // ProcessFileOf takes over the descriptor opened here, so nothing is left to close in
            // this function.
            file = ProcessFileOf(DescriptorOpenNative(descriptor));
            failure = "Cannot remap descriptor, addr = %08x, len = %08x";
            break;
        case kDescriptorMemoryBacked:
            // The range is checked against the descriptor's length before anything is mapped.
            file = ProcessMemoryFileOf(descriptor, descriptorOffset, length);
            failure = "Cannot remap memory, addr = %08x, len = %08x";
            break;
        default:
            LoggerDie("Cannot map descriptor of type %d", static_cast<int>(descriptor->type));
    }
    if (const int error = process->task->Map(address, length, file, descriptorOffset, copy != 0, writable != 0);
        error != 0) {
        DebugDumpVmmapAndDie(process->task.get(), error, failure, address, length);
    }
    return 0;
}

int ProcessRemap(PROCESS* process, uint32_t address, uint32_t length, PROCESS* source, uint32_t sourceAddress,
                 int copy, int writable) {
    ProcessCheckMagic(process);
    ProcessCheckMagic(source);
    // Both records must be live, as the pages come from the source's task. On failure the dump
    // shows the destination process.
    if (const int error =
            process->task->Remap(address, length, *source->task, sourceAddress, copy != 0, writable != 0);
        error != 0) {
        DebugDumpVmmapAndDie(process->task.get(), error, "Cannot remap process memory, addr = %08x, len = %08x", address,
                             length);
    }
    return 0;
}

int ProcessCopyIn(PROCESS* process, uint32_t guestAddress, void* buffer, uint32_t length) {
    ProcessCheckMagic(process);
    // A bad buffer of the guest kernel faults here, in the service, instead of passing for a guest-side failure.
    if (length > 0) {
        auto* bytes = static_cast<volatile unsigned char*>(buffer);
        const uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
        // Volatile keeps the compiler from dropping these writes as dead stores. The old contents
        // are lost even when the copy then fails with EFAULT.
        bytes[0] = 0xFF;
        // One write per further page is enough. With 0x1000-byte pages, start 0x1ff0 and length
        // 0x1020, the loop touches 0x2000 and 0x3000 and stops at 0x4000, past the end.
        for (uintptr_t page = (start + kPageSize) & ~(kPageSize - 1); page - start < length; page += kPageSize) {
            bytes[page - start] = 0xFF;
        }
    }
    return process->task->CopyIn(guestAddress, buffer, length) == 0 ? 0 : EFAULT;
}

int ProcessCopyOut(PROCESS* process, uint32_t guestAddress, const void* buffer, uint32_t length) {
    ProcessCheckMagic(process);
    // The buffer is not probed as in ProcessCopyIn: it is const here, and marking it would destroy
    // the data to be copied.
    return process->task->CopyOut(guestAddress, buffer, length) == 0 ? 0 : EFAULT;
}

uint32_t ProcessGetSigreturnTrampolineVa(PROCESS* process) {
    ProcessCheckMagic(process);
    return process->sigreturnTrampolineVa;
}

uint32_t ProcessGetSigreturnRtTrampolineVa(PROCESS* process) {
    ProcessCheckMagic(process);
    return process->sigreturnRtTrampolineVa;
}

/*
 * Turns the mounting and unmounting of removable volumes into events that another thread carries
 * out. The watcher's callbacks run on the volume thread, which records each announced device in a
 * context map, queues an event, wakes the event loop and blocks. The loop takes the event with
 * VolumeEventDequeue, acts on it and calls VolumeEventComplete, which releases the sender to free
 * it. A context is stored before its attach is sent and erased after its detach is done.
 */
#include "Core/SharedFolder/VolumeEvent.h"

#include <csignal>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "Core/Shared/HelperChild.h"
#include "Core/Shared/Logger.h"
#include "Core/SharedFolder/Host.h"
#include "Platform/Constants.h"
#include "Platform/RemovableMedia/RemovableMedia.h"

namespace {

// What was announced for a device, kept so that the detach names the same volume and path as the
// attach did.
struct VOLUME_EVENT_CONTEXT {
    std::string device;
    std::string name;
    std::string path;
};

// Guards the queue only; whether an event is done is guarded by that event's own completionLock.
pthread_mutex_t VolumeEventQueueLock = PTHREAD_MUTEX_INITIALIZER;
// The contexts are the volume thread's; the lock lets the event loop dump them.
pthread_mutex_t VolumeEventContextLock = PTHREAD_MUTEX_INITIALIZER;
// Never destroyed: the volume thread may still wait on an event while the process exits.
std::deque<VOLUME_EVENT*>& VolumeEventQueue = *new std::deque<VOLUME_EVENT*>;
// Keyed by device. An entry means the attach has been announced and the detach is not yet
// finished.
std::map<std::string, VOLUME_EVENT_CONTEXT>& VolumeEventContextMap = *new std::map<std::string, VOLUME_EVENT_CONTEXT>;
// Looked up before the volume thread starts: the password database is not for two threads at once.
std::vector<std::string>& VolumeMediaRoots = *new std::vector<std::string>;

// The pthread calls return their error number and do not set errno, so it is passed on explicitly.
// A failure is fatal.
void Check(int error, const char* failure) {
    if (error != 0) LoggerDieErrno(error, "%s", failure);
}

VOLUME_EVENT* VolumeEventCreate(VOLUME_EVENT_TYPE type, const std::string& name, const std::string& path) {
    LoggerPrint("%s(%d, '%s', '%s')", "VolumeEventCreate", type, name.c_str(), path.c_str());
    // done starts at 0; the lock and condition are only zeroed here and become usable through the
    // init calls below, before another thread can see the event.
    auto* event = new VOLUME_EVENT {type, name, path, 0, {}, {}};
    Check(pthread_mutex_init(&event->completionLock, nullptr), "Cannot initialize volume event completion lock");
    Check(pthread_cond_init(&event->completionCondition, nullptr),
          "Cannot initialize volume event completion condition");
    LoggerPrint("%s %p", "VolumeEventCreate", static_cast<void*>(event));
    return event;
}

void VolumeEventEnqueue(VOLUME_EVENT* event) {
    LoggerPrint("%s(%p)", "VolumeEventEnqueue", static_cast<void*>(event));
    Check(pthread_mutex_lock(&VolumeEventQueueLock), "Cannot acquire volume event queue lock");
    VolumeEventQueue.push_back(event);
    Check(pthread_mutex_unlock(&VolumeEventQueueLock), "Cannot release volume event queue lock");
}

void VolumeEventWait(VOLUME_EVENT* event) {
    LoggerPrint("%s(%p)", "VolumeEventWait", static_cast<void*>(event));
    Check(pthread_mutex_lock(&event->completionLock), "Cannot acquire volume event completion lock");
    // Tests done before waiting, since the loop may have finished already, and again after each
    // wakeup, since a condition wait can return without a signal.
    while (!event->done) {
        Check(pthread_cond_wait(&event->completionCondition, &event->completionLock),
              "Cannot wait for volume event completion");
    }
    Check(pthread_mutex_unlock(&event->completionLock), "Cannot release volume event completion lock");
}

// Only after VolumeEventWait has returned: until then the event loop may still be using the lock
// and the condition.
void VolumeEventDestroy(VOLUME_EVENT* event) {
    LoggerPrint("%s(%p)", "VolumeEventDestroy", static_cast<void*>(event));
    pthread_cond_destroy(&event->completionCondition);
    pthread_mutex_destroy(&event->completionLock);
    delete event;
}

// Queues the event, wakes the event loop and returns once the loop has carried it out.
void VolumeEventSend(VOLUME_EVENT_TYPE type, const std::string& name, const std::string& path) {
    VOLUME_EVENT* event = VolumeEventCreate(type, name, path);
    VolumeEventEnqueue(event);
    // The wakeup must follow the enqueue, or the loop could wake, find the queue empty and go back
    // to sleep. No lock is held during the wait, so the loop stays free to dequeue and to dump the
    // contexts.
    HostWakeup();
    VolumeEventWait(event);
    VolumeEventDestroy(event);
}

// Returns a copy, so the caller can go on using it after the lock is released and after the entry
// is erased.
std::optional<VOLUME_EVENT_CONTEXT> VolumeEventGetContext(const std::string& device) {
    pthread_mutex_lock(&VolumeEventContextLock);
    const auto found = VolumeEventContextMap.find(device);
    std::optional<VOLUME_EVENT_CONTEXT> context;
    if (found != VolumeEventContextMap.end()) context = found->second;
    pthread_mutex_unlock(&VolumeEventContextLock);
    return context;
}

// A null context erases the device's entry; otherwise it is added or overwritten.
void VolumeEventSetContext(const std::string& device, const VOLUME_EVENT_CONTEXT* context) {
    pthread_mutex_lock(&VolumeEventContextLock);
    if (context != nullptr) {
        VolumeEventContextMap[device] = *context;
    } else {
        VolumeEventContextMap.erase(device);
    }
    pthread_mutex_unlock(&VolumeEventContextLock);
}

// Reads the media roots without a lock, which works because they are filled in before the thread
// starts and not changed afterwards.
std::optional<std::string> VolumeGetVolumeNameForMountPoint(const std::string& path) {
    return RemovableMedia::VolumeNameForMountPoint(path, VolumeMediaRoots);
}

void VolumeEventHandleAttached(const RemovableMedia::Disk& disk) {
    const char* function = "VolumeEventHandleAttached";
    LoggerPrint("%s: using BSD device %s", function, disk.device.c_str());
    LoggerPrint("%s: using volume path %s", function, disk.path.c_str());
    const std::optional<std::string> name = VolumeGetVolumeNameForMountPoint(disk.path);
    if (!name) {
        LoggerPrint("Cannot get volume name for path %s", disk.path.c_str());
        return;
    }
    LoggerPrint("%s: using volume name %s", function, name->c_str());
    // A negative value ends the handling without a log line, a 0 after one; only a positive value
    // goes on to be announced.
    if (disk.removable < 0) return;
    LoggerPrint("%s: removable %d", function, disk.removable);
    if (!disk.removable) return;
    LoggerPrint("%s: dev  = %s", function, disk.device.c_str());
    LoggerPrint("%s: path = %s", function, disk.path.c_str());

    // One announcement per device: a device already recorded at path A is ignored when it appears
    // at path B as well. Looking up and storing under separate locks is enough, because only this
    // thread writes the map.
    if (VolumeEventGetContext(disk.device)) return;
    const VOLUME_EVENT_CONTEXT context {disk.device, *name, disk.path};
    VolumeEventSetContext(disk.device, &context);
    VolumeEventSend(kVolumeEventAttached, *name, disk.path);
}

void VolumeEventHandleDiskAppeared(const RemovableMedia::Disk& disk) {
    LoggerPrint("%s(%p)", "VolumeEventHandleDiskAppeared", static_cast<const void*>(&disk));
    VolumeEventHandleAttached(disk);
}

// The volume has gone (unmounted, or its disk removed): its export goes and its mounts die. A later mount of the
// same disk is a new volume.
void VolumeEventHandleDiskDisappeared(const RemovableMedia::Disk& disk) {
    LoggerPrint("%s(%p)", "VolumeEventHandleDiskDisappeared", static_cast<const void*>(&disk));
    const std::optional<VOLUME_EVENT_CONTEXT> context = VolumeEventGetContext(disk.device);
    // The path must match too: if the device was announced at A, losing a second mount of it at B
    // leaves the export of A alone. A device that was never announced is skipped as well.
    if (!context || context->path != disk.path) return;
    LoggerPrint("%s: dev  = %s", "VolumeEventHandleDiskDisappeared", context->device.c_str());
    LoggerPrint("%s: name = %s", "VolumeEventHandleDiskDisappeared", context->name.c_str());
    LoggerPrint("%s: path = %s", "VolumeEventHandleDiskDisappeared", context->path.c_str());
    VolumeEventSend(kVolumeEventDetached, context->name, context->path);
    // Erased only after the loop has carried out the detach, so a dump made meanwhile still lists
    // the volume.
    VolumeEventSetContext(disk.device, nullptr);
}

// run() keeps the thread busy and calls the two handlers; once it returns, the thread ends and no
// further volume events are sent.
void VolumeEventThreadEntry() {
    LoggerPrint("Starting volume event thread");
    RemovableMedia::Watcher watcher(VolumeEventHandleDiskAppeared, VolumeEventHandleDiskDisappeared);
    const int error = watcher.run();
    LoggerPrintErrno(error, "Cannot watch the mount table");
    LoggerPrint("Stopping volume event thread");
}

}  // namespace

void VolumeEventInit() {
    VolumeMediaRoots = RemovableMedia::MediaRoots();
    sigset_t controlSignals;
    sigset_t previous;
    sigemptyset(&controlSignals);
    for (int signal : {SIGHUP, SIGINT, Qor::kSigInfo, SIGTERM, SIGUSR1}) sigaddset(&controlSignals, signal);
    // A new thread inherits the signal mask of its creator, so the signals are blocked before the
    // start and the caller's mask is put back after it. These signals are then delivered to other
    // threads and do not interrupt the volume thread.
    pthread_sigmask(SIG_BLOCK, &controlSignals, &previous);
    HelperChildThreadStart(VolumeEventThreadEntry);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Returns null when nothing is queued, so a wakeup for another reason is harmless. The event still
// belongs to its sender: the loop must pass it to VolumeEventComplete, or the volume thread waits
// forever, and must not delete it.
VOLUME_EVENT* VolumeEventDequeue() {
    Check(pthread_mutex_lock(&VolumeEventQueueLock), "Cannot acquire volume event queue lock");
    VOLUME_EVENT* event = nullptr;
    if (!VolumeEventQueue.empty()) {
        event = VolumeEventQueue.front();
        VolumeEventQueue.pop_front();
    }
    Check(pthread_mutex_unlock(&VolumeEventQueueLock), "Cannot release volume event queue lock");
    LoggerPrint("%s %p", "VolumeEventDequeue", static_cast<void*>(event));
    return event;
}

// done is set and signalled under the lock, so the waiter cannot return and free the event before
// the unlock. After that the event may be gone and must not be touched.
void VolumeEventComplete(VOLUME_EVENT* event) {
    LoggerPrint("%s(%p)", "VolumeEventComplete", static_cast<void*>(event));
    Check(pthread_mutex_lock(&event->completionLock), "Cannot acquire volume event completion lock");
    event->done = 1;
    Check(pthread_cond_signal(&event->completionCondition), "Cannot signal volume event completion");
    Check(pthread_mutex_unlock(&event->completionLock), "Cannot release volume event completion lock");
}

void VolumeEventDumpInfo() {
    LoggerPrint("Volume Events:");
    LoggerPrint("    Volume Event Context:");
    // Held for the whole listing, so the volume thread can neither add nor erase an entry during
    // the walk.
    pthread_mutex_lock(&VolumeEventContextLock);
    for (const auto& [device, context] : VolumeEventContextMap) {
        LoggerPrint("        %s", device.c_str());
        LoggerPrint("            Device = %s", context.device.c_str());
        LoggerPrint("            Name   = %s", context.name.c_str());
        LoggerPrint("            Path   = %s", context.path.c_str());
    }
    pthread_mutex_unlock(&VolumeEventContextLock);
}

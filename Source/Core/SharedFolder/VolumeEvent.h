#pragma once
// Removable volumes become dynamic exports while they are mounted under the user's media folders. The volume thread
// watches the mounts and hands attach and detach events to the event loop, which alone changes exports and mounts,
// and waits until each has been carried out. Linux asks nobody before an unmount: the export goes when the volume
// has gone, so a guest file still open on it keeps the volume busy until the detach closes it.

#include <pthread.h>

#include <string>

enum VOLUME_EVENT_TYPE { kVolumeEventAttached = 0, kVolumeEventDetached = 1 };

struct VOLUME_EVENT {
    VOLUME_EVENT_TYPE type;
    std::string name;
    std::string path;
    int done;
    pthread_mutex_t completionLock;
    pthread_cond_t completionCondition;
};

// Starts the volume thread with the process-control signals blocked.
void VolumeEventInit();
// The event loop's side: the next queued event or null, and its completion.
VOLUME_EVENT* VolumeEventDequeue();
void VolumeEventComplete(VOLUME_EVENT* event);
void VolumeEventDumpInfo();

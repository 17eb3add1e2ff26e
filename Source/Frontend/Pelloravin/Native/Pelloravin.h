#pragma once
// The remote-sensor library's plain interface. Phones and tablets on the local network drive the guest through a UDP
// server (up to four devices at once, ten callbacks) and find the host through a broadcast beacon. The front-end
// calls PelloravinInit once, then runs the server and the beacon each on a thread of its own; the library reports
// only through the log function it is given. No user interface and nothing beyond the C++ library and the system.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The touch callback's element; the same layout as the input mapper's touch point.
typedef struct _PELLORAVIN_TOUCH_POINT {
    float x;
    float y;
    unsigned int down;
} PELLORAVIN_TOUCH_POINT;

// Each callback gets its context first and the device's identity (0 to 3) second. All run on the server thread.
typedef void (*PelloravinConnectCallback)(void* context, int identity, int connected, int count);
typedef void (*PelloravinTrackPadMoveCallback)(void* context, int identity, float dx, float dy, int absolute);
typedef void (*PelloravinTrackPadClickCallback)(void* context, int identity, int down);
// event: 0 begin, 1 update, 2 end.
typedef void (*PelloravinTrackPadScrollCallback)(void* context, int identity, float dx, float dy, int event);
typedef void (*PelloravinTrackPadZoomCallback)(void* context, int identity, float dz, int event);
typedef void (*PelloravinTouchCallback)(void* context, int identity, const PELLORAVIN_TOUCH_POINT* points, int count);
typedef void (*PelloravinKeyboardCallback)(void* context, int identity, char character);
typedef void (*PelloravinControllerCallback)(void* context, int identity, int code, int pressed);
typedef void (*PelloravinAccelerometerCallback)(void* context, int identity, float x, float y, float z);
typedef void (*PelloravinSpecialCallback)(void* context, int identity, const char* command);
// Receives every line of the library, at most 1023 bytes.
typedef void (*PelloravinLogFunction)(const char* text);
// Receives the lines that datagrams from the network trigger, with their kind (one pointer for the lines of one call
// site), so that the host can hold a flood of them to a few lines a second. Without one they go to the log function.
typedef void (*PelloravinLimitedLogFunction)(const void* kind, const char* text);

// The ten callback and context pairs, in the server's order. A null callback is not called.
typedef struct _PELLORAVIN_CALLBACKS {
    PelloravinConnectCallback connect;
    void* connectContext;
    PelloravinTrackPadMoveCallback trackPadMove;
    void* trackPadMoveContext;
    PelloravinTrackPadClickCallback trackPadClick;
    void* trackPadClickContext;
    PelloravinTrackPadScrollCallback trackPadScroll;
    void* trackPadScrollContext;
    PelloravinTrackPadZoomCallback trackPadZoom;
    void* trackPadZoomContext;
    PelloravinTouchCallback touch;
    void* touchContext;
    PelloravinKeyboardCallback keyboard;
    void* keyboardContext;
    PelloravinControllerCallback controller;
    void* controllerContext;
    PelloravinAccelerometerCallback accelerometer;
    void* accelerometerContext;
    PelloravinSpecialCallback special;
    void* specialContext;
} PELLORAVIN_CALLBACKS;

// Sets up the log, the server (its socket bound to serverPort, 0 for any port) and the beacon. A beacon port outside
// 1..65535 or an interval under 100 ms is logged and replaced by its default (10505, 5000). Answers 0, or -1 when
// nothing may be started. Once per process.
int PelloravinInit(PelloravinLogFunction logFunction, int beaconPort, int beaconIntervalMs,
                   const PELLORAVIN_CALLBACKS* callbacks, const char* deviceType, int verbose, int serverPort);
// Sets the function for the lines that datagrams trigger; before PelloravinInit.
void PelloravinSetLimitedLog(PelloravinLimitedLogFunction logFunction);
// The server's UDP port after a successful PelloravinInit, else -1.
int PelloravinGetServerPort(void);
// The server loop on the calling thread; returns once PelloravinStopServer has been called.
void PelloravinRunServer(void);
// Asks the server loop to end: it logs "Stopping server thread" and returns within 100 ms. Any thread.
void PelloravinStopServer(void);
// The beacon loop on the calling thread; never returns.
void PelloravinRunBeacon(void);
// Sets a service's port in the beacon; port 0 removes it. Any thread.
void PelloravinAdvertiseBeacon(const char* service, int port);
// The input mapper's mode text, sent to every device at the next notification. Any thread.
void PelloravinSetMode(const char* mode);

#ifdef __cplusplus
}
#endif

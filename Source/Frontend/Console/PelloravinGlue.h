#pragma once
// The remote-sensor glue: configures and starts the remote-sensor library (Frontend/Pelloravin/Native), runs its
// server, its beacon and the beacon's media-link upkeep each on a thread of its own, forwards the input mapper's mode
// text to the devices, and turns the server's ten callbacks into calls on the pointer overlays, the input mapper,
// the sensor device and the console's input actions (ConsoleParts.h). A device with server identity i is pointer and
// controller 16 + i and owns the input mapper's touch slots 4 i to 4 i + 3; its characters, buttons and track-pad
// gestures take the input mapper's remote lane as device i, where what one device can have waiting is bounded.
//
// The console session creates it with the "Pelloravin*" settings of "Guests/Android/Config": "PelloravinEnabled" 0
// starts nothing at all (no socket, no beacon, no thread); "PelloravinServerPort" fixes the server's UDP port (0,
// the default: any free port), so a firewall can let exactly that port in.
//
// Threads: construction, setWindow and start on the main thread, once; the handlers on the server thread; the
// cursor, the console's controller attachment, Home and the window size reach the main thread through the calls
// they make.

#include <QByteArray>
#include <QPointF>
#include <QSize>

#include "Frontend/Pelloravin/Native/Pelloravin.h"

class ConsoleInputActions;
class Cursor;
class InputMapper;
class QWidget;
class SensorDevice;

class PelloravinGlue {
public:
    // The threads' designed names, given in their start lines; the threads themselves carry short ones (Linux
    // allows 15 bytes).
    static constexpr char kServerThreadName[] = "com.tervalonix.Orvanta.Frontend.Pelloravin.Server";
    static constexpr char kBeaconThreadName[] = "com.tervalonix.Orvanta.Frontend.Pelloravin.Beacon";
    static constexpr char kBeaconUpdateThreadName[] = "com.tervalonix.Orvanta.Frontend.Pelloravin.BeaconUpdate";
    static constexpr char kServerThreadShortName[] = "Plv.Server";
    static constexpr char kBeaconThreadShortName[] = "Plv.Beacon";
    static constexpr char kBeaconUpdateThreadShortName[] = "Plv.BeaconUpd";
    // The guest's media-link service, advertised with the host port that forwards this guest TCP port.
    static constexpr int kMediaLinkGuestPort = 9900;
    static constexpr unsigned kBeaconUpdateIntervalMs = 5000;
    static constexpr int kFirstIdentity = 16;

    PelloravinGlue(InputMapper* inputMapper, int beaconPort, int beaconInterval, const QByteArray& deviceType,
                   SensorDevice* sensorDevice, Cursor* cursor, bool verbose, int serverPort,
                   ConsoleInputActions* actions);

    void setWindow(QWidget* window, QWidget* view);
    // Starts the library and its threads and takes the input mapper's mode texts; false (nothing started) when the
    // library cannot start.
    bool start();

    // The server's callbacks, on the server thread.
    void handleConnect(int identity, bool connected, int count);
    void handleTrackPadMove(int identity, float dx, float dy, int absolute);
    void handleTrackPadClick(int identity, bool down);
    void handleTrackPadScroll(int identity, float dx, float dy, int event);
    void handleTrackPadZoom(int identity, float dz, int event);
    void handleTouch(int identity, const PELLORAVIN_TOUCH_POINT* touches, int count);
    void handleKeyboard(int identity, char character);
    void handleController(int identity, int code, bool pressed);
    void handleAccelerometer(int identity, float x, float y, float z);
    void handleSpecial(int identity, const char* command);

    void handleModeChange(const char* mode);
    void beaconUpdateMediaLink();
    // The console window's frame size, read on the main thread; 0 by 0 without a window.
    QSize getWindowSize();
    // A scroll of (dx, dy) points as fractions of a window of that size; false for a window without width or height.
    static bool ScrollFraction(float dx, float dy, QSize window, float* x, float* y);

private:
    // Where the device's pointer stands, as fractions of the view: where its scroll or zoom begins.
    QPointF cursorPosition(int identity);
    void serverThreadEntry();
    void beaconThreadEntry();
    void beaconUpdateThreadEntry();

    InputMapper* mInputMapper;
    int mBeaconPort;
    int mBeaconInterval;
    QByteArray mDeviceType;
    SensorDevice* mSensorDevice;
    Cursor* mCursor;
    bool mVerbose;
    int mServerPort;
    ConsoleInputActions* mActions;
    QWidget* mWindow = nullptr;
    QWidget* mView = nullptr;
};

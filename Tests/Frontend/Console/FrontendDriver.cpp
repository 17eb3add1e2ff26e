// The front-end as Qor-Frontend runs it (the same start-up, launch checks and console), with commands on standard
// input for what the window, the game pads and the remote devices would do, and its state on standard output.
//
// Commands, one a line:
//   attach <id> <type>            the session's controllerAttach(true, id, type); the type runs to the line's end
//   detach <id> <type>            controllerAttach(false, ...)
//   guidance <0|1> <id> <type>    controllerGuidance
//   launch <package> <activity>   launch
//   back, menu                    the soft buttons
//   help                          the Help menu's item
//   where                         "view X Y W H" (the display view on the screen), "area X Y W H" (the guest area,
//                                 origin at the view's bottom left), "subview X Y W H" (the renderer's view on the
//                                 screen, zeros without one), "button NAME X Y" for each control-bar button's middle
//   cursor attach|detach ID, cursor move ID DX DY, cursor click ID 0|1
//                                 the pointer overlays as a game pad or remote device moves them; "cursor ID shown
//                                 0|1 at X Y" (its normalised position) after each
//   ticks stop|start              stops or restarts the display timers; tick connecting|connected drives one tick:
//                                 "loading N" (the animation's counter after it), "uploads N"
//   scroll begin|end X Y, scroll DX DY, zoom begin|end X Y, zoom M, wheel DX DY [ctrl]
//                                 trackpad gestures and wheel events as X gives them (pixel deltas with phases,
//                                 native zoom gestures), at view point X Y
//   uploads                       "uploads N": frame-buffer uploads so far
//   fullscreen                    the control bar's Full screen button
//   pad add VENDOR PRODUCT        attaches an SDL virtual joystick with those ids (hexadecimal), six axes (the
//                                 triggers 2 and 5 at rest), eleven buttons and a hat: "pad N" its number for the
//                                 commands below
//   pad remove N, pad button N B 0|1, pad axis N A VALUE, pad hat N BITS
//                                 detaches it, or sets a button, an axis (-32768..32767) or the hat (SDL's bits)
//   swipe X Y DIRECTION           the input mapper's emulated swipe at a point of the view's unit square
//   bench N                       N redraws of a frame buffer the driver marks dirty itself, each painted at once:
//                                 "bench N seconds S"
// With QOR_TEST_DISPLAY_TICKS=stopped in its environment, the display timers never run: every tick is driven.
// Output: "state <n>" whenever the connection state machine's state changes, "port <n>" once the command listener
// has its port, "done <command>" after each command has run.

#include <unistd.h>

#include <SDL2/SDL.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <QApplication>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QSocketNotifier>
#include <QToolButton>
#include <QWheelEvent>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "Frontend/Connection/Monitor.h"
#include "Frontend/Connection/StateMachine.h"
#include "Frontend/Console/AppDelegate.h"
#include "Frontend/Console/ConsoleCursor.h"
#include "Frontend/Console/ConsoleDisplay.h"
#include "Frontend/Console/ConsoleSession.h"
#include "Frontend/Console/ConsoleView.h"
#include "Frontend/Console/ConsoleWindow.h"
#include "Frontend/Console/InputMapperGlue.h"

namespace {

void Say(const std::string& line) {
    printf("%s\n", line.c_str());
    fflush(stdout);
}

ConsoleAppDelegate* Delegate = nullptr;

ConsoleSession& Console() { return *Delegate->console(); }
ConsoleDisplay& Display() { return *Delegate->display(); }
View* DisplayView() { return Delegate->orvantaGlView(); }

std::string Rect(const char* name, const QRect& rect) {
    return std::string(name) + " " + std::to_string(rect.x()) + " " + std::to_string(rect.y()) + " " +
           std::to_string(rect.width()) + " " + std::to_string(rect.height());
}

void Where() {
    View* view = DisplayView();
    const QPoint origin = view->mapToGlobal(QPoint(0, 0));
    Say(Rect("view", QRect(origin, view->size())));
    const ConsoleIntRect& area = view->guestArea();
    Say(Rect("area", QRect(area.x, area.y, area.width, area.height)));
    const QRect inWindow = Display().guestAreaInWindow();
    const QPoint window = view->window()->mapToGlobal(QPoint(0, 0));
    Say(Rect("subview", inWindow.width() == 0 ? QRect() : inWindow.translated(window)));
    for (const char* name : {"Back", "Menu", "Home", "FullScreen", "Settings"}) {
        const QToolButton* button = static_cast<ControlBarView*>(Delegate->orvantaControlBarView())->button(name);
        const QPoint middle = button->mapToGlobal(QPoint(button->width() / 2, button->height() / 2));
        Say(std::string("button ") + name + " " + std::to_string(middle.x()) + " " + std::to_string(middle.y()));
    }
}

// As the guest would: a changed row and the dirty flag, then the display's tick and its paint.
void Bench(int count) {
    Display().setTimersRunning(false);
    int length = 0;
    auto* header = static_cast<FrameBufferHeader*>(Console().stateMachine().GetFrameBuffer(&length));
    MONITOR_FRAME_BUFFER_MODE mode {};
    if (header == nullptr || MonitorCheckFrameBuffer(header, length, &mode) != kMonitorFrameBufferValid) {
        Say("bench no frame buffer");
        return;
    }
    auto* pixels = reinterpret_cast<uint16_t*>(reinterpret_cast<char*>(header) + mode.pixelOffset);
    View* view = DisplayView();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        uint16_t* row = pixels + static_cast<size_t>(i % mode.height) * mode.width;
        for (uint32_t x = 0; x < mode.width; ++x) row[x] = static_cast<uint16_t>(row[x] + 0x0841);
        __atomic_store_n(&header->dirty, 1, __ATOMIC_RELEASE);
        Display().connectedTick();
        view->paintNow();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Say("bench " + std::to_string(count) + " seconds " + std::to_string(seconds));
    Display().setTimersRunning(true);
}

void CursorCommand(const QString& line) {
    const QString action = line.section(' ', 1, 1);
    const int id = line.section(' ', 2, 2).toInt();
    Cursor* cursor = Console().cursor();
    if (action == "attach") cursor->attach(id);
    if (action == "detach") cursor->detach(id);
    if (action == "move") cursor->move(id, line.section(' ', 3, 3).toFloat(), line.section(' ', 4, 4).toFloat(), false);
    if (action == "click") cursor->click(id, line.section(' ', 3, 3) == "1");
    float x = 0, y = 0;
    cursor->getNormalizedPosition(id, &x, &y);
    Say("cursor " + std::to_string(id) + " shown " + (cursor->isShown(id) ? "1" : "0") + " at " + std::to_string(x) +
        " " + std::to_string(y));
}

// Events as Qt makes them from X's: wheels with pixel deltas and phases from touchpads, native zoom gestures.
void GestureCommand(const QString& line) {
    View* view = DisplayView();
    const QStringList words = line.split(' ');
    const QString kind = words.value(0);
    const QString step = words.value(1);
    const bool ctrl = words.contains("ctrl");
    static QPointF at;
    if (step == "begin" || step == "end") at = QPointF(words.value(2).toDouble(), words.value(3).toDouble());
    const QPointF global = view->mapToGlobal(at);
    if (kind == "scroll") {
        const Qt::ScrollPhase phase = step == "begin" ? Qt::ScrollBegin : step == "end" ? Qt::ScrollEnd : Qt::ScrollUpdate;
        const QPoint pixels = phase == Qt::ScrollUpdate ? QPoint(words.value(1).toInt(), words.value(2).toInt()) : QPoint();
        QWheelEvent event(at, global, pixels, pixels * 2, Qt::NoButton, Qt::NoModifier, phase, false);
        QApplication::sendEvent(view, &event);
    } else if (kind == "wheel") {
        const QPoint angle(words.value(1).toInt(), words.value(2).toInt());
        at = QPointF(view->width() / 2, view->height() / 2);
        QWheelEvent event(at, view->mapToGlobal(at), QPoint(), angle, Qt::NoButton,
                          ctrl ? Qt::ControlModifier : Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view, &event);
    } else if (kind == "zoom") {
        const Qt::NativeGestureType type = step == "begin" ? Qt::BeginNativeGesture
                                           : step == "end" ? Qt::EndNativeGesture
                                                           : Qt::ZoomNativeGesture;
        const double value = type == Qt::ZoomNativeGesture ? step.toDouble() : 0.0;
        if (type == Qt::BeginNativeGesture) {
            QNativeGestureEvent begin(type, QPointingDevice::primaryPointingDevice(), 2, at, at, global, 0, {}, {});
            QApplication::sendEvent(view, &begin);
            return;
        }
        QNativeGestureEvent event(type, QPointingDevice::primaryPointingDevice(), 2, at, at, global, value, {}, {});
        QApplication::sendEvent(view, &event);
    }
}

// Virtual pads, read by the front-end's game-pad reader as it reads real ones (it started SDL's joysticks).
std::vector<SDL_Joystick*> Pads;

void PadCommand(const QString& line) {
    const QString action = line.section(' ', 1, 1);
    if (action == "add") {
        SDL_VirtualJoystickDesc desc {};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_UNKNOWN;  // SDL would rest a game controller's axis 4 at its minimum
        desc.naxes = 6;
        desc.nbuttons = 11;
        desc.nhats = 1;
        desc.vendor_id = static_cast<Uint16>(line.section(' ', 2, 2).toInt(nullptr, 16));
        desc.product_id = static_cast<Uint16>(line.section(' ', 3, 3).toInt(nullptr, 16));
        desc.name = "Test pad";
        const int index = SDL_JoystickAttachVirtualEx(&desc);
        Pads.push_back(index < 0 ? nullptr : SDL_JoystickOpen(index));
        if (Pads.back() == nullptr) {
            Say(std::string("pad error ") + SDL_GetError());
        } else {
            // The triggers (axes 2 and 5) rest at their minimum, as the kernel's pad drivers report them.
            SDL_JoystickSetVirtualAxis(Pads.back(), 2, SDL_MIN_SINT16);
            SDL_JoystickSetVirtualAxis(Pads.back(), 5, SDL_MIN_SINT16);
        }
        Say("pad " + std::to_string(Pads.size() - 1));
        return;
    }
    const size_t n = line.section(' ', 2, 2).toUInt();
    SDL_Joystick* pad = n < Pads.size() ? Pads[n] : nullptr;
    if (pad == nullptr) return;
    const int what = line.section(' ', 3, 3).toInt();
    const int value = line.section(' ', 4, 4).toInt();
    if (action == "remove") {
        const SDL_JoystickID instance = SDL_JoystickInstanceID(pad);
        SDL_JoystickClose(pad);
        Pads[n] = nullptr;
        for (int i = 0; i < SDL_NumJoysticks(); ++i) {
            if (SDL_JoystickGetDeviceInstanceID(i) == instance) SDL_JoystickDetachVirtual(i);
        }
    } else if (action == "button") {
        SDL_JoystickSetVirtualButton(pad, what, static_cast<Uint8>(value));
    } else if (action == "axis") {
        SDL_JoystickSetVirtualAxis(pad, what, static_cast<Sint16>(value));
    } else if (action == "hat") {
        SDL_JoystickSetVirtualHat(pad, 0, static_cast<Uint8>(what));
    }
    // A virtual pad reports only what it holds when SDL reads it: read it now, so that a press and the release
    // right after it are two events, as on a real pad.
    SDL_JoystickUpdate();
}

void Run(const QString& line) {
    const QString command = line.section(' ', 0, 0);
    if (command == "attach" || command == "detach") {
        Console().controllerAttach(command == "attach", line.section(' ', 1, 1).toInt(),
                                   line.section(' ', 2).toUtf8().constData());
    } else if (command == "guidance") {
        Console().controllerGuidance(line.section(' ', 1, 1) == "1", line.section(' ', 2, 2).toInt(),
                                     line.section(' ', 3).toUtf8().constData());
    } else if (command == "launch") {
        Console().launch(line.section(' ', 1, 1), line.section(' ', 2, 2));
    } else if (command == "back") {
        Console().back();
    } else if (command == "menu") {
        Console().menu();
    } else if (command == "help") {
        Delegate->showHelp();
    } else if (command == "where") {
        Where();
    } else if (command == "cursor") {
        CursorCommand(line);
    } else if (command == "ticks") {
        Display().setTimersRunning(line.section(' ', 1, 1) == "start");
    } else if (command == "tick") {
        if (line.section(' ', 1, 1) == "connecting") {
            Display().connectingTick();
        } else {
            Display().connectedTick();
        }
        Say("loading " + std::to_string(Display().loadingFrame()));
        Say("uploads " + std::to_string(Display().uploadCount()));
    } else if (command == "scroll" || command == "zoom" || command == "wheel") {
        GestureCommand(line);
    } else if (command == "fullscreen") {
        static_cast<Window*>(Delegate->window())->fullScreenButton();
    } else if (command == "pad") {
        PadCommand(line);
    } else if (command == "swipe") {
        Console().inputMapper().emulateSwipe(line.section(' ', 1, 1).toFloat(), line.section(' ', 2, 2).toFloat(),
                                             line.section(' ', 3, 3).toInt());
    } else if (command == "bench") {
        Bench(line.section(' ', 1, 1).toInt());
    } else if (command == "uploads") {
        Say("uploads " + std::to_string(Display().uploadCount()));
    }
    Say("done " + command.toStdString());
}

void Watch() {
    static int state = -1;
    static int port = 0;
    // No session before the launch checks have passed: the machine has not left its first state.
    ConsoleSession* console = Delegate->console();
    const int now = console != nullptr ? console->stateMachine().GetState() : StateMachine::INITIAL;
    if (now != state) Say("state " + std::to_string(state = now));
    const int told = console != nullptr ? console->commandPort() : 0;
    if (port == 0 && told != 0) Say("port " + std::to_string(port = told));
}

}  // namespace

int main(int argc, char** argv) {
    return FrontendMain(argc, argv, [](ConsoleAppDelegate& delegate) {
        Delegate = &delegate;
        // The display's ticks driven one at a time from the start (tick), none by the timers.
        if (qgetenv("QOR_TEST_DISPLAY_TICKS") == "stopped") delegate.display()->setTimersRunning(false);
        auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read);
        static std::string pending;
        QObject::connect(input, &QSocketNotifier::activated, [input] {
            char buffer[4096];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
            if (n <= 0) {
                input->setEnabled(false);
                return;
            }
            pending.append(buffer, static_cast<size_t>(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                const QString line = QString::fromUtf8(pending.substr(0, end));
                pending.erase(0, end + 1);
                Run(line);
            }
        });
        auto* watch = new QTimer;
        QObject::connect(watch, &QTimer::timeout, Watch);
        watch->start(20);
    });
}

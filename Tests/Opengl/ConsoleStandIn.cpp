// A stand-in for the console (tests only): a Qt window whose display view, a native child widget, parents the
// renderer's GL view, as the console's display view will. It starts the renderer as the console does in GL mode 1,
// shows the GL view, forwards Ctrl+Alt keys to the renderer's debug commands, turns clicks on the display view into
// 'mous' messages to the bus, and shows pointer overlays above the view. Test commands arrive on standard input;
// answers go to standard output as lines starting with "STANDIN".
//
//   PgaConsoleStandIn WIDTH HEIGHT [--no-parent] [--at X Y]   (the window's place on the screen; 0, 0 by default)
//
// Commands: "orientation O", "fullscreen", "cursor X Y" (a pointer at GL-view coordinates), "hide", "show", "quit",
// "sync" (nothing but the answer), "interval" (answers "STANDIN interval N", the swap interval of presentation). Lines: "STANDIN view X Y W H" (the GL view on the screen) whenever it is placed,
// "STANDIN mous X Y BUTTONS", "STANDIN ok" after each other command, once the GL view shows every frame posted
// before it.

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <X11/Xlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Platform/Constants.h"
#include "Opengl/Host/PgaCtl.h"
#include "Opengl/Host/PgaServer.h"

namespace {

int gGuestWidth = 0, gGuestHeight = 0;

void Say(const std::string& line) {
    printf("STANDIN %s\n", line.c_str());
    fflush(stdout);
}

uint32_t FourCc(const char* code) {
    return static_cast<uint32_t>(code[0]) << 24 | static_cast<uint32_t>(code[1]) << 16 |
           static_cast<uint32_t>(code[2]) << 8 | static_cast<uint32_t>(code[3]);
}

// One 'mous' message to the bus, as the console's monitor sends it.
void SendMouse(float x, float y, uint8_t buttons) {
    const auto scaled = [](float v) { return static_cast<uint16_t>(std::min(std::max(v, 0.0f), 1.0f) * 32768); };
    uint8_t message[24 + 5] = {};
    const uint32_t header[6] = {FourCc("host"), 0, FourCc("mous"), 0, 5, 0};
    memcpy(message, header, sizeof(header));
    const uint16_t position[2] = {scaled(x), scaled(y)};
    memcpy(message + 24, position, sizeof(position));
    message[28] = buttons;
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string path = Qor::InstanceSocketPath();
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    sendto(fd, message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    close(fd);
}

// The display view: black under the GL view, and the receiver of the clicks that fall through it.
class DisplayView : public QWidget {
public:
    explicit DisplayView(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_NativeWindow);
        setAutoFillBackground(true);
        QPalette black = palette();
        black.setColor(QPalette::Window, Qt::black);
        setPalette(black);
    }

    QRect guestArea;  // where the GL view lies, in this view's coordinates

protected:
    void mousePressEvent(QMouseEvent* event) override { Mouse(event, true); }
    void mouseReleaseEvent(QMouseEvent* event) override { Mouse(event, false); }

private:
    void Mouse(QMouseEvent* event, bool down) {
        const QPointF at = event->position() - guestArea.topLeft();
        const float x = static_cast<float>(at.x() / guestArea.width());
        const float y = static_cast<float>(at.y() / guestArea.height());
        uint8_t buttons = 0;
        if (down && event->button() == Qt::LeftButton) buttons |= 1;
        if (down && event->button() == Qt::RightButton) buttons |= 2;
        if (down && event->button() == Qt::MiddleButton) buttons |= 4;
        SendMouse(x, y, buttons);
        Say("mous " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(buttons));
    }
};

// A pointer overlay: a small window of its own above the GL view, magenta with a white middle. Its colours are
// the window backgrounds, which the X server paints itself.
class Pointer {
public:
    Pointer() : display_(XOpenDisplay(nullptr)) {
        XSetWindowAttributes attributes {};
        attributes.override_redirect = True;
        attributes.background_pixel = 0xFF00FF;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 12, 12, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        const Window middle = XCreateSimpleWindow(display_, window_, 3, 3, 6, 6, 0, 0, 0xFFFFFF);
        XMapWindow(display_, middle);
    }
    void MoveTo(QPoint at) {
        XMoveWindow(display_, window_, at.x(), at.y());
        XMapRaised(display_, window_);
        XSync(display_, False);
    }

private:
    Display* display_;
    Window window_;
};

class Console : public QWidget {
public:
    Console(int width, int height, bool parented) : parented_(parented) {
        setWindowTitle("Console stand-in");
        QPalette black = palette();
        black.setColor(QPalette::Window, Qt::black);
        setPalette(black);
        setAutoFillBackground(true);
        resize(width + 40, height + 40);
        display_ = new DisplayView(this);
        display_->setGeometry(20, 20, width, height);
        display_->guestArea = QRect(0, 0, width, height);
        setFocusPolicy(Qt::StrongFocus);
    }

    void Start() {
        // As the console at its start in GL mode 1: its display view, 0, 0 and that view's size.
        PgaServerInit(parented_ ? display_->winId() : 0, 0, 0, gGuestWidth, gGuestHeight, nullptr);
        auto* poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, [this, poll] {
            PgaX11View* view = PgaServerGetSubwindow();
            if (view == nullptr) return;
            poll->stop();
            view_ = view;
            if (parented_) view_->setHidden(false);
            Place();
        });
        poll->start(10);
        auto* input = new QSocketNotifier(0, QSocketNotifier::Read, this);
        connect(input, &QSocketNotifier::activated, this, [this] { Command(); });
    }

protected:
    void keyPressEvent(QKeyEvent* event) override { Key(event); }
    void keyReleaseEvent(QKeyEvent* event) override { Key(event); }

private:
    // Ctrl+Alt held: the set-1 scan code (the X key code less 8) goes to the renderer, on press and on release.
    void Key(QKeyEvent* event) {
        if (event->isAutoRepeat()) return;
        const auto held = event->modifiers();
        if ((held & Qt::ControlModifier) && (held & Qt::AltModifier) && event->nativeScanCode() > 8)
            PgaServerHandleCommand(static_cast<int>(event->nativeScanCode()) - 8);
    }

    // Lays the GL view over the guest area, letter-boxed in the display view, and reports where it lies.
    void Place() {
        if (view_ == nullptr) return;
        if (parented_) {
            const QSize area = display_->size();
            QSize fitted(gGuestWidth, gGuestHeight);
            fitted.scale(area, Qt::KeepAspectRatio);
            display_->guestArea = QRect(QPoint((area.width() - fitted.width()) / 2, (area.height() - fitted.height()) / 2),
                                        fitted);
            view_->setFrame(display_->guestArea);
            const QPoint origin = display_->mapToGlobal(display_->guestArea.topLeft());
            Say("view " + std::to_string(origin.x()) + " " + std::to_string(origin.y()) + " " +
                std::to_string(fitted.width()) + " " + std::to_string(fitted.height()));
        } else {
            Say("view 0 0 " + std::to_string(gGuestWidth) + " " + std::to_string(gGuestHeight));
        }
    }

    void Command() {
        char line[256];
        if (fgets(line, sizeof(line), stdin) == nullptr) {
            QApplication::quit();
            return;
        }
        int a = 0, b = 0;
        if (sscanf(line, "orientation %d", &a) == 1) {
            PgaServerHandleOrientation(1.0f, 1.0f, a);
        } else if (strncmp(line, "fullscreen", 10) == 0) {
            const QRect screen = QGuiApplication::primaryScreen()->geometry();
            setGeometry(screen);
            display_->setGeometry(rect());
            Place();
        } else if (sscanf(line, "cursor %d %d", &a, &b) == 2) {
            if (pointer_ == nullptr) pointer_ = new Pointer;
            pointer_->MoveTo(display_->mapToGlobal(display_->guestArea.topLeft() + QPoint(a, b)));
        } else if (strncmp(line, "hide", 4) == 0 && view_ != nullptr) {
            view_->setHidden(true);
        } else if (strncmp(line, "show", 4) == 0 && view_ != nullptr) {
            view_->setHidden(false);
        } else if (strncmp(line, "interval", 8) == 0) {
            Say("interval " + std::to_string(PgaCtlSwapInterval()));
        } else if (strncmp(line, "quit", 4) == 0) {
            QApplication::quit();
            return;
        }
        // The presenter reads the view after the frames posted before: those are on the screen then.
        uint8_t pixel[4];
        if (view_ != nullptr) PgaCtlReadPixels(0, 0, 1, 1, pixel);
        QApplication::sync();
        Say("ok");
    }

    bool parented_;
    DisplayView* display_ = nullptr;
    PgaX11View* view_ = nullptr;
    Pointer* pointer_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    Qor::IgnoreInfoSignal();
    if (argc < 3) {
        fprintf(stderr, "usage: PgaConsoleStandIn WIDTH HEIGHT [--no-parent] [--at X Y]\n");
        return 2;
    }
    gGuestWidth = atoi(argv[1]);
    gGuestHeight = atoi(argv[2]);
    bool parented = true;
    QPoint at(0, 0);
    for (int i = 3; i < argc; ++i) {
        if (strcmp(argv[i], "--no-parent") == 0) parented = false;
        if (strcmp(argv[i], "--at") == 0 && i + 2 < argc) {
            at = QPoint(atoi(argv[i + 1]), atoi(argv[i + 2]));
            i += 2;
        }
    }
    QApplication app(argc, argv);
    Console console(gGuestWidth, gGuestHeight, parented);
    console.move(at);
    console.show();
    console.activateWindow();
    console.setFocus();
    QTimer::singleShot(0, &console, [&console] { console.Start(); });
    return app.exec();
}

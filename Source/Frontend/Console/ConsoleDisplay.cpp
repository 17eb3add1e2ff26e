// The display's part of the console seams (ConsoleSeams.h) and the drawing behind the display view.
#include "Frontend/Console/ConsoleDisplay.h"

#include <GL/gl.h>

#include <map>
#include <vector>

#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QLayout>
#include <QMenuBar>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include "Common/Logger.h"
#include "Frontend/Connection/Monitor.h"
#include "Frontend/Connection/StateMachine.h"
#include "Frontend/Console/Console.h"
#include "Frontend/Console/ConsoleCursor.h"
#include "Frontend/Console/ConsoleInput.h"
#include "Frontend/Console/ConsoleSeams.h"
#include "Frontend/Console/ConsoleView.h"
#include "Opengl/Host/PgaServer.h"
#include "Platform/Constants.h"

#ifndef GL_UNSIGNED_SHORT_5_6_5
#define GL_UNSIGNED_SHORT_5_6_5 0x8363
#endif
#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F
#endif

namespace {

constexpr int kDisplayTickMs = 1000 / 30;
constexpr int kLoadingBlankTicks = 15;

QTimer* ConsoleConnectingDispalyTimer = nullptr;
QTimer* ConsoleConnectedDisplayTimer = nullptr;
GLuint ConsoleVideoGLTexture = 0;
int ConsoleConfiguredWidth = kConsoleDefaultDisplayWidth;
int ConsoleConfiguredHeight = kConsoleDefaultDisplayHeight;
int ConsoleCurrentWidth = kConsoleDefaultDisplayWidth;
int ConsoleCurrentHeight = kConsoleDefaultDisplayHeight;
ConsoleIntRect ConsoleScaledDisplayArea;
void* ConsoleVideoBuffer = nullptr;
int ConsoleVideoBufferSize = 0;
FrameBufferHeader* ConsoleVideoHeader = nullptr;
bool ConsoleForceRedraw = false;
bool ConsoleFullScreen = false;
bool ConsoleGlSubviewShown = false;
bool ConsoleGlSubviewPlaced = false;
bool ConsoleLoadingBlankFrames = false;
int ConsoleLoadingFrame = 0;
int ConsoleUploads = 0;
bool ConsoleTimersPaused = false;

struct Image {
    QImage image;
    GLuint texture = 0;
};
Image ConsoleLogoImageRep;
std::vector<Image> ConsoleLoadingProgressImageRep;  // the animation's frames
Image ConsoleLoadingTextImageRep;
Image ConsoleLoadingBackgroundImageRep;
Image ConsoleLoadingBrandingImageRep;

// What the view shows at its next paint. The frame-buffer texture keeps the last upload: a paint that the window
// system asks for shows the same pixels, never newer ones the guest has not marked.
enum class Scene { kBlack, kSplash, kLoading, kFrame };
Scene ConsoleScene = Scene::kBlack;
int ConsoleSceneProgressFrame = 0;
bool ConsoleFrameTextureValid = false;  // false: the guest area is drawn black
int ConsoleFrameTextureWidth = 0;
int ConsoleFrameTextureHeight = 0;

View* DisplayView() { return static_cast<View*>(ConsoleGetView()); }

Image LoadImage(const char* name, const char* kind) {
    const QString path = QString::fromStdString(Qor::ProductTree() + "/" + Qor::kTreeResourcesFolder + "/") +
                         QString::fromLatin1(name) + '.' + QString::fromLatin1(kind);
    Image image;
    image.image = QImage(path).convertToFormat(QImage::Format_RGBA8888);
    if (image.image.isNull()) LoggerPrint("Cannot load image %s", path.toUtf8().constData());
    return image;
}

void UploadImage(Image& image) {
    if (image.texture != 0 || image.image.isNull()) return;
    glGenTextures(1, &image.texture);
    glBindTexture(GL_TEXTURE_2D, image.texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.image.width(), image.image.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.image.constBits());
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) LoggerPrint("Cannot specifiy texture: %d", error);
}

// ConsoleDrawImage: the image stretched over (left, right, top, bottom) in normalised device coordinates.
void ConsoleDrawImage(Image& image, float left, float right, float top, float bottom) {
    UploadImage(image);
    if (image.texture == 0) return;
    glBindTexture(GL_TEXTURE_2D, image.texture);
    glColor4f(1, 1, 1, 1);
    glBegin(GL_QUADS);
    glTexCoord2f(0, 0);
    glVertex2f(left, top);
    glTexCoord2f(1, 0);
    glVertex2f(right, top);
    glTexCoord2f(1, 1);
    glVertex2f(right, bottom);
    glTexCoord2f(0, 1);
    glVertex2f(left, bottom);
    glEnd();
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) LoggerPrint("Cannot draw texture: %d", error);
}

void DrawSplash() {
    ConsoleDrawImage(ConsoleLoadingBackgroundImageRep, -1.0f, 1.0f, 1.0f, -1.0f);
    ConsoleDrawImage(ConsoleLogoImageRep, -0.2f, 0.2f, 0.55f, -0.05f);
    ConsoleDrawImage(ConsoleLoadingBrandingImageRep, -0.1f, 0.1f, -0.45f, -0.55f);
}

// The frame buffer over the guest area, turned by the orientation's quarter turns (counter-clockwise), so that a
// point the user clicks is the guest point drawn under it.
void DrawFrame(int width, int height) {
    const ConsoleIntRect& area = ConsoleScaledDisplayArea;
    if (area.width <= 0 || area.height <= 0 || width <= 0 || height <= 0) return;
    const float left = 2.0f * static_cast<float>(area.x) / static_cast<float>(width) - 1.0f;
    const float right = 2.0f * static_cast<float>(area.x + area.width) / static_cast<float>(width) - 1.0f;
    const float bottom = 2.0f * static_cast<float>(area.y) / static_cast<float>(height) - 1.0f;
    const float top = 2.0f * static_cast<float>(area.y + area.height) / static_cast<float>(height) - 1.0f;
    bool portrait = false;
    bool rotated = false;
    ConsoleGetOrientation(&portrait, &rotated);
    const int turns = 2 * (rotated ? 1 : 0) + (portrait ? 1 : 0);
    static const float corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};  // texture: top left, clockwise
    const float screen[4][2] = {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
    if (ConsoleFrameTextureValid) {
        glBindTexture(GL_TEXTURE_2D, ConsoleVideoGLTexture);
        glColor4f(1, 1, 1, 1);
    } else {
        glBindTexture(GL_TEXTURE_2D, 0);
        glColor4f(0, 0, 0, 1);
    }
    glBegin(GL_QUADS);
    for (int corner = 0; corner < 4; ++corner) {
        const float* texture = corners[(corner + turns) % 4];
        glTexCoord2f(texture[0], texture[1]);
        glVertex2f(screen[corner][0], screen[corner][1]);
    }
    glEnd();
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) LoggerPrint("Cannot draw scene: %d", error);
}

void Repaint() {
    if (View* view = DisplayView()) view->requestPaint();
}

// Whether the renderer's view is visible over the guest area (hidden, the frame buffer with the guest's text consoles
// shows instead).
bool GlSubviewCovers() {
    PgaNSView* subview = ConsoleGetGlSubview();
    if (subview == nullptr || subview->isHidden()) return false;
    const QRect frame = subview->frame();
    return frame.width() > 0 && frame.height() > 0;
}

// ConsoleRedraw: takes the frame buffer as the guest left it, or black.
void ConsoleRedraw() {
    if (ConsoleVideoHeader == nullptr) return;
    ConsoleScene = Scene::kFrame;
    if (GlSubviewCovers()) {
        ConsoleFrameTextureValid = false;
        Repaint();
        return;
    }
    // The guest may rewrite the header at any time: it is read once, and what was read is what is uploaded.
    MONITOR_FRAME_BUFFER_MODE mode {};
    const MONITOR_FRAME_BUFFER_CHECK check = MonitorCheckFrameBuffer(ConsoleVideoBuffer, ConsoleVideoBufferSize, &mode);
    if (mode.depth == 32) LoggerDie("%s: 32-bits per pixel not supported", "ConsoleRedraw");
    if (mode.depth == 24) LoggerDie("%s: 24-bits per pixel not supported", "ConsoleRedraw");
    if (mode.depth != 16) LoggerDie("Invalid frame buffer depth %d", static_cast<int>(mode.depth));
    if (check != kMonitorFrameBufferValid) {
        LoggerPrint("Cannot draw frame buffer of %ux%u at offset %u in %d bytes", mode.width, mode.height,
                    mode.pixelOffset, ConsoleVideoBufferSize);
        ConsoleFrameTextureValid = false;
        Repaint();
        return;
    }
    View* view = DisplayView();
    if (view == nullptr) return;
    if (!view->makeCurrent()) {
        // Not shown yet: the upload waits for the next tick.
        ConsoleForceRedraw = true;
        return;
    }
    glBindTexture(GL_TEXTURE_2D, ConsoleVideoGLTexture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    const void* pixels = static_cast<const char*>(ConsoleVideoBuffer) + mode.pixelOffset;
    const GLsizei width = static_cast<GLsizei>(mode.width);
    const GLsizei height = static_cast<GLsizei>(mode.height);
    if (width == ConsoleFrameTextureWidth && height == ConsoleFrameTextureHeight) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, pixels);
    } else {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, width, height, 0, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, pixels);
    }
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        LoggerPrint("Cannot specify texture: %d", error);
        ConsoleFrameTextureWidth = ConsoleFrameTextureHeight = 0;
    } else {
        ConsoleFrameTextureWidth = width;
        ConsoleFrameTextureHeight = height;
    }
    ConsoleFrameTextureValid = error == GL_NO_ERROR;
    ++ConsoleUploads;
    view->doneCurrent();
    Repaint();
}

void ShowOrHideGlSubview() {
    PgaNSView* subview = ConsoleGetGlSubview();
    if (subview == nullptr) return;
    if (!ConsoleGlSubviewPlaced) {
        // The renderer makes its view on its own thread, after the console laid out the guest area.
        ConsoleGlSubviewPlaced = true;
        ConsoleFixupGuestDisplay();
    }
    if (ConsoleGlSubviewShown && subview->isHidden()) {
        LoggerPrint("Showing GL subview");
        subview->setHidden(false);
        ConsoleCursorWindowChanged();
        ConsoleForceRedraw = true;
    } else if (!ConsoleGlSubviewShown && !subview->isHidden()) {
        LoggerPrint("Hiding GL subview");
        subview->setHidden(true);
        // What lies under it now shows: the frame buffer as the guest last drew it.
        ConsoleForceRedraw = true;
    }
}

void StartTimer(QTimer* timer) {
    if (timer != nullptr && !ConsoleTimersPaused) timer->start();
}

QWidget* MenuBarOf(QWidget* window) {
    QLayout* layout = window != nullptr ? window->layout() : nullptr;
    return layout != nullptr ? layout->menuBar() : nullptr;
}

QScreen* ScreenOf(QWidget* window) {
    QScreen* screen = window != nullptr ? window->screen() : nullptr;
    if (screen == nullptr) {
        LoggerPrint("Console window screen is nil");
        screen = QGuiApplication::primaryScreen();
    }
    return screen;
}

void ResizeFullScreen(QWidget* window, View* view) {
    LoggerPrint("%s()", "ConsoleResizeFrontendWindow_FullScreen");
    QScreen* screen = ScreenOf(window);
    const QRect frame = screen != nullptr ? screen->geometry() : QRect();
    LoggerPrint("Screen frame is %d,%d,%d,%d", frame.x(), frame.y(), frame.width(), frame.height());
    ConsoleCurrentWidth = frame.width();
    ConsoleCurrentHeight = frame.height() - kConsoleControlBarHeight;
    LoggerPrint("Guest display area is %dx%d", ConsoleCurrentWidth, ConsoleCurrentHeight);
    if (QWidget* menu = MenuBarOf(window)) menu->hide();
    if (view != nullptr) view->setFixedSize(std::max(ConsoleCurrentWidth, 0), std::max(ConsoleCurrentHeight, 0));
    window->setMinimumSize(0, 0);
    window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    window->showFullScreen();
    // Without a window manager nothing else gives the window the screen.
    window->setGeometry(frame);
    window->raise();
    window->activateWindow();
    LoggerPrint("%s DONE", "ConsoleResizeFrontendWindow_FullScreen");
}

void ResizeWindowed(QWidget* window, View* view) {
    LoggerPrint("%s()", "ConsoleResizeFrontendWindow_Windowed");
    ConsoleCurrentWidth = ConsoleConfiguredWidth;
    ConsoleCurrentHeight = ConsoleConfiguredHeight;
    LoggerPrint("Guest display area is %dx%d", ConsoleCurrentWidth, ConsoleCurrentHeight);
    if (window->isFullScreen()) window->showNormal();
    QScreen* screen = ScreenOf(window);
    const QRect frame = screen != nullptr ? screen->geometry() : QRect();
    const QRect available = screen != nullptr ? screen->availableGeometry() : QRect();
    LoggerPrint("Using screen frame {%.0f,%.0f,%.0f,%.0f}", static_cast<double>(frame.x()),
                static_cast<double>(frame.y()), static_cast<double>(frame.width()),
                static_cast<double>(frame.height()));
    // The desktop's panels stand for the menu bar: the available area starts below them.
    LoggerPrint("Menu bar height is %.0f", static_cast<double>(available.y() - frame.y()));
    if (QWidget* menu = MenuBarOf(window)) menu->show();
    if (view != nullptr) view->setFixedSize(ConsoleCurrentWidth, ConsoleCurrentHeight);
    window->setMinimumSize(0, 0);
    window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    if (window->layout() != nullptr) window->layout()->activate();
    const QSize content = window->sizeHint();
    window->setFixedSize(content);
    // The window manager's frame, 0 without one.
    const int titleBar = window->isVisible() ? window->frameGeometry().height() - window->geometry().height() : 0;
    const int frameHeight = titleBar + content.height();
    LoggerPrint("Setting window frame to {%.0f,%.0f,%.0f,%.0f}", static_cast<double>(available.x() + 30),
                static_cast<double>(available.y() + 10), static_cast<double>(content.width()),
                static_cast<double>(frameHeight));
    window->move(available.x() + 30, available.y() + 10);
    LoggerPrint("%s DONE", "ConsoleResizeFrontendWindow_Windowed");
}

}  // namespace

// ConsoleFixupGuestDisplay: fits the guest area into the current display area, lays the renderer's view over it
// and tells the view and the renderer the orientation.
void ConsoleFixupGuestDisplay() {
    LoggerPrint("%s()", "ConsoleFixupGuestDisplay");
    View* view = DisplayView();
    LoggerPrint("%s()", "ConsoleFixupGuestDisplay_FixAspectRatio");
    LoggerPrint("Set GL viewport to %dx%d", view != nullptr ? view->width() : 0, view != nullptr ? view->height() : 0);
    bool portrait = false;
    bool rotated = false;
    ConsoleGetOrientation(&portrait, &rotated);
    const float desired = portrait ? static_cast<float>(ConsoleConfiguredHeight) / ConsoleConfiguredWidth
                                   : static_cast<float>(ConsoleConfiguredWidth) / ConsoleConfiguredHeight;
    const float current = ConsoleCurrentHeight > 0 ? static_cast<float>(ConsoleCurrentWidth) / ConsoleCurrentHeight : 0;
    LoggerPrint("Current aspect ratio %f, desired %f", current, desired);
    LoggerPrint("%s", current > desired ? "Decreasing guest display width" : "Decreasing guest display height");
    ConsoleScaledDisplayArea = ConsoleFitGuestArea(ConsoleCurrentWidth, ConsoleCurrentHeight, ConsoleConfiguredWidth,
                                                   ConsoleConfiguredHeight, portrait);
    const ConsoleIntRect& area = ConsoleScaledDisplayArea;
    LoggerPrint("%s DONE", "ConsoleFixupGuestDisplay_FixAspectRatio");
    LoggerPrint("%s()", "ConsoleFixupGuestDisplay_FixOpenGLSubwindow");
    LoggerPrint("OpenGL at (%d,%d) size (%d,%d)", area.x, area.y, area.width, area.height);
    if (PgaNSView* subview = ConsoleGetGlSubview(); subview != nullptr && view != nullptr) {
        const QPoint origin = view->viewOrigin();
        subview->setFrame(QRect(origin.x() + area.x, origin.y() + ConsoleCurrentHeight - area.y - area.height,
                                area.width, area.height));
    }
    if (ConsoleGetGlMode() == 1) PgaServerHandleOrientation(1.0f, 1.0f, 2 * (rotated ? 1 : 0) + (portrait ? 1 : 0));
    if (view != nullptr) view->setGuestArea(area, portrait, rotated);
    ConsoleCursorWindowChanged();
    LoggerPrint("%s DONE", "ConsoleFixupGuestDisplay_FixOpenGLSubwindow");
    Repaint();
    LoggerPrint("%s DONE", "ConsoleFixupGuestDisplay");
}

void ConsoleResizeFrontendWindow() {
    LoggerPrint("%s()", "ConsoleResizeFrontendWindow");
    QWidget* window = ConsoleGetWindow();
    View* view = DisplayView();
    if (window != nullptr) {
        if (ConsoleFullScreen) {
            ResizeFullScreen(window, view);
        } else {
            ResizeWindowed(window, view);
        }
        if (window->layout() != nullptr) window->layout()->activate();
    }
    ConsoleFixupGuestDisplay();
    if (view != nullptr) {
        view->setFocus(Qt::OtherFocusReason);
        const QPoint origin = view->viewOrigin();
        LoggerPrint("ConsoleGLView at %d,%d,%d,%d", origin.x(), origin.y(), view->width(), view->height());
    }
    const PgaNSView* subview = ConsoleGetGlSubview();
    const QRect frame = subview != nullptr ? subview->frame() : QRect();
    LoggerPrint("PGA Subview at %d,%d,%d,%d", frame.x(), frame.y(), frame.width(), frame.height());
    ConsoleForceRedraw = true;
    LoggerPrint("%s DONE", "ConsoleResizeFrontendWindow");
}

void ConsoleToggleFullScreen() {
    ConsoleFullScreen = !ConsoleFullScreen;
    ConsoleResizeFrontendWindow();
}

bool ConsoleIsFullScreen() { return ConsoleFullScreen; }

void ConsoleDisplayInitializeGL() {
    glEnable(GL_TEXTURE_2D);
    glGenTextures(1, &ConsoleVideoGLTexture);
    glBindTexture(GL_TEXTURE_2D, ConsoleVideoGLTexture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) LoggerDie("Cannot setup GL texture: %d", error);
    LoggerPrint("Using GL texture name %d", ConsoleVideoGLTexture);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glEnable(GL_BLEND);
}

void ConsoleDisplayPaint(int width, int height) {
    glClearColor(0, 0, 0, 1);
    glClearDepth(1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glEnable(GL_TEXTURE_2D);
    glEnable(GL_BLEND);
    switch (ConsoleScene) {
        case Scene::kBlack:
            break;
        case Scene::kLoading:
            DrawSplash();
            if (!ConsoleLoadingProgressImageRep.empty()) {
                Image& frame = ConsoleLoadingProgressImageRep[static_cast<size_t>(ConsoleSceneProgressFrame) %
                                                              ConsoleLoadingProgressImageRep.size()];
                ConsoleDrawImage(frame, -0.25f, 0.25f, -0.2f, -0.4f);
            }
            ConsoleDrawImage(ConsoleLoadingTextImageRep, -0.1f, 0.1f, -0.1f, -0.2f);
            break;
        case Scene::kSplash:
            DrawSplash();
            break;
        case Scene::kFrame:
            DrawFrame(width, height);
            break;
    }
    glFlush();
}

void ConsoleDisplayConnectingTick() {
    if (!ConsoleGetHideBootMessages()) {
        ConsoleDisplayConnectedTick();
        return;
    }
    ConsoleScene = Scene::kBlack;
    if (ConsoleLoadingFrame >= (ConsoleLoadingBlankFrames ? kLoadingBlankTicks : 0)) {
        ConsoleScene = Scene::kLoading;
        const int frames = std::max<int>(1, static_cast<int>(ConsoleLoadingProgressImageRep.size()));
        ConsoleSceneProgressFrame = ConsoleLoadingFrame % frames;
    }
    Repaint();
    ++ConsoleLoadingFrame;
}

void ConsoleDisplayConnectedTick() {
    ShowOrHideGlSubview();
    if (ConsoleVideoHeader == nullptr) return;
    uint32_t expected = 1;
    const bool dirty = __atomic_compare_exchange_n(&ConsoleVideoHeader->dirty, &expected, 0, false, __ATOMIC_ACQ_REL,
                                                   __ATOMIC_ACQUIRE);
    if (!dirty && !ConsoleForceRedraw) return;
    ConsoleForceRedraw = false;
    ConsoleRedraw();
}

void ConsoleDisplaySetTimersRunning(bool running) {
    ConsoleTimersPaused = !running;
    const int state = ConsoleGetStateMachine().GetState();
    if (!running) {
        if (ConsoleConnectingDispalyTimer != nullptr) ConsoleConnectingDispalyTimer->stop();
        if (ConsoleConnectedDisplayTimer != nullptr) ConsoleConnectedDisplayTimer->stop();
    } else if (state == StateMachine::CONNECTING) {
        StartTimer(ConsoleConnectingDispalyTimer);
    } else if (state == StateMachine::CONNECTED) {
        StartTimer(ConsoleConnectedDisplayTimer);
    }
}

int ConsoleDisplayLoadingFrame() { return ConsoleLoadingFrame; }

int ConsoleDisplayUploadCount() { return ConsoleUploads; }

View* ConsoleDisplayView() { return DisplayView(); }

void ConsoleDisplayGuestAreaInWindow(int* x, int* y, int* width, int* height) {
    const PgaNSView* subview = ConsoleGetGlSubview();
    const QRect frame = subview != nullptr ? subview->frame() : QRect();
    *x = frame.x();
    *y = frame.y();
    *width = frame.width();
    *height = frame.height();
}

// The seams.

void ConsoleDisplayLoadImages() {
    ConsoleLogoImageRep = LoadImage("Logo", "png");
    // Every frame of the animation, as Qt's reader gives them.
    QImageReader reader(QString::fromStdString(Qor::ProductTree() + "/" + Qor::kTreeResourcesFolder +
                                               "/LoadingProgress.gif"));
    for (QImage frame; reader.read(&frame);) {
        ConsoleLoadingProgressImageRep.push_back({frame.convertToFormat(QImage::Format_RGBA8888), 0});
    }
    if (ConsoleLoadingProgressImageRep.empty()) LoggerPrint("Cannot load image %s", "LoadingProgress.gif");
    ConsoleLoadingTextImageRep = LoadImage("LoadingText", "png");
    ConsoleLoadingBackgroundImageRep = LoadImage("LoadingBackground", "png");
    ConsoleLoadingBrandingImageRep = LoadImage("LoadingBranding", "png");
}

void ConsoleDisplayCreate() {
    ConsoleConnectingDispalyTimer = new QTimer;
    ConsoleConnectedDisplayTimer = new QTimer;
    for (QTimer* timer : {ConsoleConnectingDispalyTimer, ConsoleConnectedDisplayTimer}) {
        timer->setInterval(kDisplayTickMs);
        timer->setTimerType(Qt::PreciseTimer);
    }
    QObject::connect(ConsoleConnectingDispalyTimer, &QTimer::timeout, &ConsoleDisplayConnectingTick);
    QObject::connect(ConsoleConnectedDisplayTimer, &QTimer::timeout, &ConsoleDisplayConnectedTick);
}

void ConsoleDisplayResize() {
    int width = 0;
    int height = 0;
    ConsoleGetConfiguredDisplaySize(&width, &height);
    if (width <= 0 || height <= 0) {
        LoggerPrint("No guest display size configured (%dx%d), using %dx%d", width, height,
                    kConsoleDefaultDisplayWidth, kConsoleDefaultDisplayHeight);
    }
    ConsoleEffectiveDisplaySize(width, height, &ConsoleConfiguredWidth, &ConsoleConfiguredHeight);
    ConsoleCurrentWidth = ConsoleConfiguredWidth;
    ConsoleCurrentHeight = ConsoleConfiguredHeight;
    ConsoleResizeFrontendWindow();
    ConsoleScene = Scene::kBlack;
    Repaint();
}

void ConsoleDisplaySetLoadingBlankFrames(bool blank) { ConsoleLoadingBlankFrames = blank; }

void ConsoleDisplayEnterStopped() {
    ConsoleScene = Scene::kSplash;
    Repaint();
}

void ConsoleDisplayEnterConnecting(void* frameBuffer, int length) {
    ConsoleVideoBuffer = frameBuffer;
    ConsoleVideoBufferSize = length;
    ConsoleVideoHeader = static_cast<FrameBufferHeader*>(frameBuffer);
    StartTimer(ConsoleConnectingDispalyTimer);
}

void ConsoleDisplayLeaveConnecting() {
    if (ConsoleConnectingDispalyTimer != nullptr) ConsoleConnectingDispalyTimer->stop();
}

void ConsoleDisplayEnterConnected() {
    StartTimer(ConsoleConnectedDisplayTimer);
    ConsoleForceRedraw = true;
}

void ConsoleDisplayLeaveConnected() {
    if (ConsoleConnectedDisplayTimer != nullptr) ConsoleConnectedDisplayTimer->stop();
    if (ConsoleGetGlMode() != 0) {
        ConsoleGlSubviewShown = false;
        if (PgaNSView* subview = ConsoleGetGlSubview(); subview != nullptr && !subview->isHidden()) {
            LoggerPrint("Hiding GL subview");
            subview->setHidden(true);
        }
    }
    ConsoleVideoBuffer = nullptr;
    ConsoleVideoBufferSize = 0;
    ConsoleVideoHeader = nullptr;
}

void ConsoleDisplaySetGlSubviewShown(bool shown) { ConsoleGlSubviewShown = shown; }

void ConsoleDisplayOrientationChanged() {
    ConsoleFixupGuestDisplay();
    ConsoleForceRedraw = true;
}

void ConsoleRendererStart(QWidget* view, int x, int y, int width, int height) {
    // The GL view is a child of the console window's X11 window laid over the display view (which draws through
    // the window's own GL composition and so has no X11 window of its own).
    const QPoint origin = static_cast<View*>(view)->viewOrigin();
    PgaServerInit(static_cast<PgaNativeWindow>(view->window()->winId()), origin.x() + x, origin.y() + y, width, height,
                  nullptr);
}

void ConsoleRendererHandleCommand(int scanCode) { PgaServerHandleCommand(scanCode); }

PgaNSView* ConsoleRendererSubview() { return PgaServerGetSubwindow(); }

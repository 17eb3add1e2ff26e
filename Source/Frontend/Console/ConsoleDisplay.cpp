#include "Frontend/Console/ConsoleDisplay.h"

#include <GL/gl.h>

#include <algorithm>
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
#include "Frontend/Console/ConsoleCursor.h"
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

}  // namespace

ConsoleDisplay::Image ConsoleDisplay::LoadImage(const char* name, const char* kind) {
    const QString path = QString::fromStdString(Qor::ProductTree() + "/" + Qor::kTreeResourcesFolder + "/") +
                         QString::fromLatin1(name) + '.' + QString::fromLatin1(kind);
    Image image;
    image.image = QImage(path).convertToFormat(QImage::Format_RGBA8888);
    if (image.image.isNull()) LoggerPrint("Cannot load image %s", path.toUtf8().constData());
    return image;
}

void ConsoleDisplay::UploadImage(Image& image) {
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
void ConsoleDisplay::DrawImage(Image& image, float left, float right, float top, float bottom) {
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

void ConsoleDisplay::drawSplash() {
    DrawImage(mLoadingBackgroundImage, -1.0f, 1.0f, 1.0f, -1.0f);
    DrawImage(mLogoImage, -0.2f, 0.2f, 0.55f, -0.05f);
    DrawImage(mLoadingBrandingImage, -0.1f, 0.1f, -0.45f, -0.55f);
}

// The frame buffer over the guest area, turned by the orientation's quarter turns (counter-clockwise), so that a
// point the user clicks is the guest point drawn under it.
void ConsoleDisplay::drawFrame(int width, int height) {
    const ConsoleIntRect& area = mScaledDisplayArea;
    if (area.width <= 0 || area.height <= 0 || width <= 0 || height <= 0) return;
    const float left = 2.0f * static_cast<float>(area.x) / static_cast<float>(width) - 1.0f;
    const float right = 2.0f * static_cast<float>(area.x + area.width) / static_cast<float>(width) - 1.0f;
    const float bottom = 2.0f * static_cast<float>(area.y) / static_cast<float>(height) - 1.0f;
    const float top = 2.0f * static_cast<float>(area.y + area.height) / static_cast<float>(height) - 1.0f;
    const int turns = 2 * (mRotated180 ? 1 : 0) + (mPortrait ? 1 : 0);
    static const float corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};  // texture: top left, clockwise
    const float screen[4][2] = {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
    if (mFrameTextureValid) {
        glBindTexture(GL_TEXTURE_2D, mVideoTexture);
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

void ConsoleDisplay::repaint() {
    if (mView != nullptr) mView->requestPaint();
}

// Whether the renderer's view is visible over the guest area (hidden, the frame buffer with the guest's text consoles
// shows instead).
bool ConsoleDisplay::glViewCovers() {
    PgaNSView* subview = glView();
    if (subview == nullptr || subview->isHidden()) return false;
    const QRect frame = subview->frame();
    return frame.width() > 0 && frame.height() > 0;
}

// ConsoleRedraw: takes the frame buffer as the guest left it, or black.
void ConsoleDisplay::redraw() {
    if (mVideoHeader == nullptr) return;
    mScene = Scene::kFrame;
    if (glViewCovers()) {
        mFrameTextureValid = false;
        repaint();
        return;
    }
    // The guest may rewrite the header at any time: it is read once, and what was read is what is uploaded.
    MONITOR_FRAME_BUFFER_MODE mode {};
    const MONITOR_FRAME_BUFFER_CHECK check = MonitorCheckFrameBuffer(mVideoBuffer, mVideoBufferSize, &mode);
    if (mode.depth == 32) LoggerDie("%s: 32-bits per pixel not supported", "ConsoleRedraw");
    if (mode.depth == 24) LoggerDie("%s: 24-bits per pixel not supported", "ConsoleRedraw");
    if (mode.depth != 16) LoggerDie("Invalid frame buffer depth %d", static_cast<int>(mode.depth));
    if (check != kMonitorFrameBufferValid) {
        LoggerPrint("Cannot draw frame buffer of %ux%u at offset %u in %d bytes", mode.width, mode.height,
                    mode.pixelOffset, mVideoBufferSize);
        mFrameTextureValid = false;
        repaint();
        return;
    }
    View* view = mView;
    if (view == nullptr) return;
    if (!view->makeCurrent()) {
        // Not shown yet: the upload waits for the next tick.
        mForceRedraw = true;
        return;
    }
    glBindTexture(GL_TEXTURE_2D, mVideoTexture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    const void* pixels = static_cast<const char*>(mVideoBuffer) + mode.pixelOffset;
    const GLsizei width = static_cast<GLsizei>(mode.width);
    const GLsizei height = static_cast<GLsizei>(mode.height);
    if (width == mFrameTextureWidth && height == mFrameTextureHeight) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, pixels);
    } else {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, width, height, 0, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, pixels);
    }
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        LoggerPrint("Cannot specify texture: %d", error);
        mFrameTextureWidth = mFrameTextureHeight = 0;
    } else {
        mFrameTextureWidth = width;
        mFrameTextureHeight = height;
    }
    mFrameTextureValid = error == GL_NO_ERROR;
    ++mUploads;
    view->doneCurrent();
    repaint();
}

void ConsoleDisplay::showOrHideGlView() {
    PgaNSView* subview = glView();
    if (subview == nullptr) return;
    if (!mGlViewPlaced) {
        // The renderer makes its view on its own thread, after the console laid out the guest area.
        mGlViewPlaced = true;
        fixupGuestDisplay();
    }
    if (mGlViewShown && subview->isHidden()) {
        LoggerPrint("Showing GL subview");
        subview->setHidden(false);
        if (mCursor != nullptr) mCursor->raiseKeyWindowChange();
        mForceRedraw = true;
    } else if (!mGlViewShown && !subview->isHidden()) {
        LoggerPrint("Hiding GL subview");
        subview->setHidden(true);
        // What lies under it now shows: the frame buffer as the guest last drew it.
        mForceRedraw = true;
    }
}

void ConsoleDisplay::startTimer(QTimer* timer) {
    if (timer != nullptr && !mTimersPaused) timer->start();
}

namespace {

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

}  // namespace

void ConsoleDisplay::resizeFullScreen() {
    QWidget* window = mWindow;
    View* view = mView;
    LoggerPrint("%s()", "ConsoleResizeFrontendWindow_FullScreen");
    QScreen* screen = ScreenOf(window);
    const QRect frame = screen != nullptr ? screen->geometry() : QRect();
    LoggerPrint("Screen frame is %d,%d,%d,%d", frame.x(), frame.y(), frame.width(), frame.height());
    mCurrentWidth = frame.width();
    mCurrentHeight = frame.height() - kConsoleControlBarHeight;
    LoggerPrint("Guest display area is %dx%d", mCurrentWidth, mCurrentHeight);
    if (QWidget* menu = MenuBarOf(window)) menu->hide();
    if (view != nullptr) view->setFixedSize(std::max(mCurrentWidth, 0), std::max(mCurrentHeight, 0));
    window->setMinimumSize(0, 0);
    window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    window->showFullScreen();
    // Without a window manager nothing else gives the window the screen.
    window->setGeometry(frame);
    window->raise();
    window->activateWindow();
    LoggerPrint("%s DONE", "ConsoleResizeFrontendWindow_FullScreen");
}

void ConsoleDisplay::resizeWindowed() {
    QWidget* window = mWindow;
    View* view = mView;
    LoggerPrint("%s()", "ConsoleResizeFrontendWindow_Windowed");
    mCurrentWidth = mConfiguredWidth;
    mCurrentHeight = mConfiguredHeight;
    LoggerPrint("Guest display area is %dx%d", mCurrentWidth, mCurrentHeight);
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
    if (view != nullptr) view->setFixedSize(mCurrentWidth, mCurrentHeight);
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

// ConsoleFixupGuestDisplay: fits the guest area into the current display area, lays the renderer's view over it
// and tells the view and the renderer the orientation.
void ConsoleDisplay::fixupGuestDisplay() {
    LoggerPrint("%s()", "ConsoleFixupGuestDisplay");
    View* view = mView;
    LoggerPrint("%s()", "ConsoleFixupGuestDisplay_FixAspectRatio");
    LoggerPrint("Set GL viewport to %dx%d", view != nullptr ? view->width() : 0, view != nullptr ? view->height() : 0);
    const bool portrait = mPortrait;
    const bool rotated = mRotated180;
    const float desired = portrait ? static_cast<float>(mConfiguredHeight) / mConfiguredWidth
                                   : static_cast<float>(mConfiguredWidth) / mConfiguredHeight;
    const float current = mCurrentHeight > 0 ? static_cast<float>(mCurrentWidth) / mCurrentHeight : 0;
    LoggerPrint("Current aspect ratio %f, desired %f", current, desired);
    LoggerPrint("%s", current > desired ? "Decreasing guest display width" : "Decreasing guest display height");
    mScaledDisplayArea = ConsoleFitGuestArea(mCurrentWidth, mCurrentHeight, mConfiguredWidth,
                                                   mConfiguredHeight, portrait);
    const ConsoleIntRect& area = mScaledDisplayArea;
    LoggerPrint("%s DONE", "ConsoleFixupGuestDisplay_FixAspectRatio");
    LoggerPrint("%s()", "ConsoleFixupGuestDisplay_FixOpenGLSubwindow");
    LoggerPrint("OpenGL at (%d,%d) size (%d,%d)", area.x, area.y, area.width, area.height);
    if (PgaNSView* subview = glView(); subview != nullptr && view != nullptr) {
        const QPoint origin = view->viewOrigin();
        subview->setFrame(QRect(origin.x() + area.x, origin.y() + mCurrentHeight - area.y - area.height,
                                area.width, area.height));
    }
    if (mGlMode == 1) PgaServerHandleOrientation(1.0f, 1.0f, 2 * (rotated ? 1 : 0) + (portrait ? 1 : 0));
    if (view != nullptr) view->setGuestArea(area, portrait, rotated);
    if (mCursor != nullptr) mCursor->raiseKeyWindowChange();
    LoggerPrint("%s DONE", "ConsoleFixupGuestDisplay_FixOpenGLSubwindow");
    repaint();
    LoggerPrint("%s DONE", "ConsoleFixupGuestDisplay");
}

void ConsoleDisplay::resizeFrontendWindow() {
    LoggerPrint("%s()", "ConsoleResizeFrontendWindow");
    QWidget* window = mWindow;
    View* view = mView;
    if (window != nullptr) {
        if (mFullScreen) {
            resizeFullScreen();
        } else {
            resizeWindowed();
        }
        if (window->layout() != nullptr) window->layout()->activate();
    }
    fixupGuestDisplay();
    if (view != nullptr) {
        view->setFocus(Qt::OtherFocusReason);
        const QPoint origin = view->viewOrigin();
        LoggerPrint("ConsoleGLView at %d,%d,%d,%d", origin.x(), origin.y(), view->width(), view->height());
    }
    const PgaNSView* subview = glView();
    const QRect frame = subview != nullptr ? subview->frame() : QRect();
    LoggerPrint("PGA Subview at %d,%d,%d,%d", frame.x(), frame.y(), frame.width(), frame.height());
    mForceRedraw = true;
    LoggerPrint("%s DONE", "ConsoleResizeFrontendWindow");
}

void ConsoleDisplay::toggleFullScreen() {
    mFullScreen = !mFullScreen;
    resizeFrontendWindow();
}

void ConsoleDisplay::initializeGL() {
    glEnable(GL_TEXTURE_2D);
    glGenTextures(1, &mVideoTexture);
    glBindTexture(GL_TEXTURE_2D, mVideoTexture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) LoggerDie("Cannot setup GL texture: %d", error);
    LoggerPrint("Using GL texture name %d", mVideoTexture);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glEnable(GL_BLEND);
}

void ConsoleDisplay::paint(int width, int height) {
    glClearColor(0, 0, 0, 1);
    glClearDepth(1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glEnable(GL_TEXTURE_2D);
    glEnable(GL_BLEND);
    switch (mScene) {
        case Scene::kBlack:
            break;
        case Scene::kLoading:
            drawSplash();
            if (!mLoadingProgressImages.empty()) {
                Image& frame = mLoadingProgressImages[static_cast<size_t>(mSceneProgressFrame) %
                                                              mLoadingProgressImages.size()];
                DrawImage(frame, -0.25f, 0.25f, -0.2f, -0.4f);
            }
            DrawImage(mLoadingTextImage, -0.1f, 0.1f, -0.1f, -0.2f);
            break;
        case Scene::kSplash:
            drawSplash();
            break;
        case Scene::kFrame:
            drawFrame(width, height);
            break;
    }
    glFlush();
}

void ConsoleDisplay::connectingTick() {
    if (!mHideBootMessages) {
        connectedTick();
        return;
    }
    mScene = Scene::kBlack;
    if (mLoadingFrame >= (mLoadingBlankFrames ? kLoadingBlankTicks : 0)) {
        mScene = Scene::kLoading;
        const int frames = std::max<int>(1, static_cast<int>(mLoadingProgressImages.size()));
        mSceneProgressFrame = mLoadingFrame % frames;
    }
    repaint();
    ++mLoadingFrame;
}

void ConsoleDisplay::connectedTick() {
    showOrHideGlView();
    if (mVideoHeader == nullptr) return;
    uint32_t expected = 1;
    const bool dirty = __atomic_compare_exchange_n(&mVideoHeader->dirty, &expected, 0, false, __ATOMIC_ACQ_REL,
                                                   __ATOMIC_ACQUIRE);
    if (!dirty && !mForceRedraw) return;
    mForceRedraw = false;
    redraw();
}

void ConsoleDisplay::setTimersRunning(bool running) {
    mTimersPaused = !running;
    if (!running) {
        if (mConnectingTimer != nullptr) mConnectingTimer->stop();
        if (mConnectedTimer != nullptr) mConnectedTimer->stop();
    } else {
        startTimer(mActiveTimer);
    }
}

QRect ConsoleDisplay::guestAreaInWindow() {
    const PgaNSView* subview = glView();
    return subview != nullptr ? subview->frame() : QRect();
}

ConsoleDisplay::ConsoleDisplay(QWidget* window, View* view) : mWindow(window), mView(view) {
    if (mView != nullptr) mView->setPainter(this);
}

ConsoleDisplay::~ConsoleDisplay() {
    if (mView != nullptr) mView->setPainter(nullptr);
    delete mConnectingTimer;
    delete mConnectedTimer;
}

void ConsoleDisplay::loadImages() {
    mLogoImage = LoadImage("Logo", "png");
    // Every frame of the animation, as Qt's reader gives them.
    QImageReader reader(QString::fromStdString(Qor::ProductTree() + "/" + Qor::kTreeResourcesFolder +
                                               "/LoadingProgress.gif"));
    for (QImage frame; reader.read(&frame);) {
        mLoadingProgressImages.push_back({frame.convertToFormat(QImage::Format_RGBA8888), 0});
    }
    if (mLoadingProgressImages.empty()) LoggerPrint("Cannot load image %s", "LoadingProgress.gif");
    mLoadingTextImage = LoadImage("LoadingText", "png");
    mLoadingBackgroundImage = LoadImage("LoadingBackground", "png");
    mLoadingBrandingImage = LoadImage("LoadingBranding", "png");
}

void ConsoleDisplay::create(int glMode, bool hideBootMessages, Cursor* cursor) {
    mGlMode = glMode;
    mHideBootMessages = hideBootMessages;
    mCursor = cursor;
    mConnectingTimer = new QTimer;
    mConnectedTimer = new QTimer;
    for (QTimer* timer : {mConnectingTimer, mConnectedTimer}) {
        timer->setInterval(kDisplayTickMs);
        timer->setTimerType(Qt::PreciseTimer);
    }
    QObject::connect(mConnectingTimer, &QTimer::timeout, [this] { connectingTick(); });
    QObject::connect(mConnectedTimer, &QTimer::timeout, [this] { connectedTick(); });
}

void ConsoleDisplay::resize(int configuredWidth, int configuredHeight) {
    if (configuredWidth <= 0 || configuredHeight <= 0) {
        LoggerPrint("No guest display size configured (%dx%d), using %dx%d", configuredWidth, configuredHeight,
                    kConsoleDefaultDisplayWidth, kConsoleDefaultDisplayHeight);
    }
    ConsoleEffectiveDisplaySize(configuredWidth, configuredHeight, &mConfiguredWidth, &mConfiguredHeight);
    mCurrentWidth = mConfiguredWidth;
    mCurrentHeight = mConfiguredHeight;
    resizeFrontendWindow();
    mScene = Scene::kBlack;
    repaint();
}

void ConsoleDisplay::enterStopped() {
    mScene = Scene::kSplash;
    repaint();
}

void ConsoleDisplay::enterConnecting(void* frameBuffer, int length) {
    mVideoBuffer = frameBuffer;
    mVideoBufferSize = length;
    mVideoHeader = static_cast<FrameBufferHeader*>(frameBuffer);
    mActiveTimer = mConnectingTimer;
    startTimer(mConnectingTimer);
}

void ConsoleDisplay::leaveConnecting() {
    mActiveTimer = nullptr;
    if (mConnectingTimer != nullptr) mConnectingTimer->stop();
}

void ConsoleDisplay::enterConnected() {
    mActiveTimer = mConnectedTimer;
    startTimer(mConnectedTimer);
    mForceRedraw = true;
}

void ConsoleDisplay::leaveConnected() {
    mActiveTimer = nullptr;
    if (mConnectedTimer != nullptr) mConnectedTimer->stop();
    if (mGlMode != 0) {
        mGlViewShown = false;
        if (PgaNSView* subview = glView(); subview != nullptr && !subview->isHidden()) {
            LoggerPrint("Hiding GL subview");
            subview->setHidden(true);
        }
    }
    mVideoBuffer = nullptr;
    mVideoBufferSize = 0;
    mVideoHeader = nullptr;
}

void ConsoleDisplay::setOrientation(bool portrait, bool rotated180) {
    mPortrait = portrait;
    mRotated180 = rotated180;
    fixupGuestDisplay();
    mForceRedraw = true;
}

void ConsoleDisplay::startRenderer() {
    if (mView == nullptr) return;
    // The GL view is a child of the console window's X11 window laid over the display view (which draws through
    // the window's own GL composition and so has no X11 window of its own).
    const QPoint origin = mView->viewOrigin();
    PgaServerInit(static_cast<PgaNativeWindow>(mView->window()->winId()), origin.x(), origin.y(), mView->width(),
                  mView->height(), nullptr);
}

void ConsoleDisplay::rendererCommand(int scanCode) { PgaServerHandleCommand(scanCode); }

PgaNSView* ConsoleDisplay::glView() { return mGlMode != 0 ? PgaServerGetSubwindow() : nullptr; }

/*
 * Shows the guest's picture in an embedded OpenGL window and turns the user's input into guest
 * input. The window passes key, mouse, wheel and gesture events to the view, which normalises
 * positions against the guest area last set. Mouse state goes straight to the monitor and keys go
 * to the key translation. Scrolls and pinches pass through the gesture object, whose output
 * becomes either touches for the monitor or emulated gestures for the input mapper.
 */
#include "Frontend/Console/ConsoleView.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLWindow>
#include <QVBoxLayout>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QWheelEvent>

#include "Common/Logger.h"
#include "Frontend/Connection/Monitor.h"
#include "Frontend/Console/InputMapperGlue.h"

// The view's OpenGL window: its painter draws into it, and it hands its input to the view.
class ConsoleDisplayWindow : public QOpenGLWindow {
public:
    explicit ConsoleDisplayWindow(View* view) : QOpenGLWindow(QOpenGLWindow::NoPartialUpdate), mView(view) {
        // The format has to be set before the window creates its context. A 2.1 compatibility
        // context keeps the fixed-function calls available, and swap interval 0 keeps swapBuffers
        // from waiting for the vertical refresh.
        QSurfaceFormat format = QSurfaceFormat::defaultFormat();
        format.setRenderableType(QSurfaceFormat::OpenGL);
        format.setProfile(QSurfaceFormat::CompatibilityProfile);
        format.setVersion(2, 1);
        format.setSwapInterval(0);
        setFormat(format);
    }

    // Draws at once, outside Qt's own paint cycle, so it must make the context current and swap
    // the buffers itself. glFinish holds the caller until the drawing commands are complete. False
    // means nothing was drawn, because the window has no context yet or is not exposed.
    bool paintNow() {
        if (!isValid() || !isExposed()) return false;
        makeCurrent();
        paintGL();
        context()->swapBuffers(this);
        context()->functions()->glFinish();
        return true;
    }

protected:
    void initializeGL() override {
        if (mView->painter() != nullptr) mView->painter()->initializeGL();
    }
    void paintGL() override {
        if (mView->painter() != nullptr) mView->painter()->paint(width(), height());
    }
    bool event(QEvent* event) override {
        switch (event->type()) {
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::MouseMove:
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::Wheel:
            case QEvent::NativeGesture:
            case QEvent::ShortcutOverride:
            case QEvent::FocusOut:
                // The window fills the view: its positions are the view's. It holds the keyboard focus of the
                // view, and its loss is the view's.
                return mView->event(event);
            default:
                return QOpenGLWindow::event(event);
        }
    }

private:
    View* mView;
};

View::View(QWidget* parent) : QWidget(parent) {
    mDisplay = new ConsoleDisplayWindow(this);
    // The container takes ownership of the window, so mDisplay is never deleted by hand. It
    // refuses focus so that the view, with its strong focus policy, is the widget that gets it.
    QWidget* container = QWidget::createWindowContainer(mDisplay, this);
    container->setFocusPolicy(Qt::NoFocus);
    container->setMouseTracking(true);
    QVBoxLayout* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(container);
    setFocusPolicy(Qt::StrongFocus);
    // Without tracking, moves would arrive only while a button is held, and the guest's pointer
    // would not follow the mouse.
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_AcceptTouchEvents, false);
}

void View::setGuestArea(const ConsoleIntRect& area, bool emulatedPortraitMode, bool rotateGuest180) {
    mGuestArea = area;
    mEmulatedPortraitMode = emulatedPortraitMode;
    mRotateGuest180 = rotateGuest180;
}

QPoint View::viewOrigin() const { return mapTo(window(), QPoint(0, 0)); }

// Qt counts y from the top, while the conversion is given y from the bottom: in a view 800 high, y
// = 200 is passed as 600. Callers take false to mean that the point has no place in the guest area
// and must not be used.
bool View::normalizePoint(const QPointF& position, ConsolePoint* guest) const {
    return ConsoleNormalizePoint(static_cast<float>(position.x()), static_cast<float>(height() - position.y()),
                                 mGuestArea, mEmulatedPortraitMode, mRotateGuest180, guest);
}

// Only schedules a repaint for the event loop, where several requests can merge into one; paintNow
// draws before it returns.
void View::requestPaint() { mDisplay->update(); }

bool View::paintNow() { return mDisplay->paintNow(); }

bool View::makeCurrent() {
    // False tells the caller that there is no context yet, so no GL call may follow.
    if (!mDisplay->isValid()) return false;
    mDisplay->makeCurrent();
    return true;
}

void View::doneCurrent() { mDisplay->doneCurrent(); }

bool View::event(QEvent* event) {
    // QWidget has no handler of its own for native gestures, so they are picked out here. Keys,
    // mouse and wheel go on to QWidget::event, which calls the handlers below.
    if (event->type() == QEvent::NativeGesture) {
        nativeGesture(static_cast<QNativeGestureEvent*>(event));
        return true;
    }
    // Keys that would otherwise be taken as shortcuts of the window go to the guest.
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

void View::keyPressEvent(QKeyEvent* event) {
    mKeys.press(event->nativeScanCode(), event->modifiers(), event->isAutoRepeat());
}

void View::keyReleaseEvent(QKeyEvent* event) {
    // X11 repeats a held key as releases and presses; the guest sees the presses and the one real release.
    if (event->isAutoRepeat() || mX11.keyIsDown(event->nativeScanCode())) return;
    mKeys.release(event->nativeScanCode(), event->modifiers());
}

void View::focusOutEvent(QFocusEvent* event) {
    mKeys.focusLost();
    QWidget::focusOutEvent(event);
}

void View::mouseMoveEvent(QMouseEvent* event) {
    ConsolePoint point;
    // Outside the guest area the last position stays. Inside it, the position is recorded even
    // without a monitor, so it is current when one is set.
    if (!normalizePoint(event->position(), &point)) return;
    mMouse.UpdatePosition(point.x, point.y);
    if (mMonitor == -1) return;
    if (MonitorSendMouseState(mMonitor, mMouse.GetX(), mMouse.GetY(), mMouse.GetButtonLeft(),
                              mMouse.GetButtonRight(), mMouse.GetButtonMiddle()) == -1) {
        LoggerPrint("Cannot send mouse state to guest");
    }
}

void View::mousePressEvent(QMouseEvent* event) {
    // The click comes by way of the embedded window, so the view asks for the focus itself.
    setFocus(Qt::MouseFocusReason);
    mouseClick(event, true);
}

void View::mouseReleaseEvent(QMouseEvent* event) { mouseClick(event, false); }

void View::mouseClick(QMouseEvent* event, bool down) {
    // Button 0 is left and 1 is right; a click of another button is ignored. The message then
    // carries the whole mouse state, not just the change.
    int button = -1;
    if (event->button() == Qt::LeftButton) button = 0;
    if (event->button() == Qt::RightButton) button = 1;
    if (button == -1) return;
    ConsolePoint point;
    if (!normalizePoint(event->position(), &point)) return;
    mMouse.UpdateButton(point.x, point.y, button, down);
    if (mMonitor == -1) return;
    if (MonitorSendMouseState(mMonitor, mMouse.GetX(), mMouse.GetY(), mMouse.GetButtonLeft(),
                              mMouse.GetButtonRight(), mMouse.GetButtonMiddle()) == -1) {
        LoggerPrint("Cannot send mouse state to guest");
    }
}

void View::wheelEvent(QWheelEvent* event) {
    ConsolePoint point;
    const bool inside = normalizePoint(event->position(), &point);
    // Trackpads on X report their two-finger scrolls with phases: the scroll gesture's begin and end.
    if (event->phase() == Qt::ScrollBegin) {
        // A scroll begins only inside the guest area, which is why its end is passed on only when
        // a scroll is in progress.
        if (inside) apply(mGestures.begin(ConsoleGestures::kScroll, point));
        return;
    }
    if (event->phase() == Qt::ScrollEnd) {
        if (mGestures.scrollInProgress()) apply(mGestures.end(ConsoleGestures::kScroll));
        return;
    }
    // Pixel deltas come from devices that scroll smoothly. A plain wheel reports only angles, 120
    // to a notch, so an angle delta of 240 becomes 2 notches.
    const bool continuous = !event->pixelDelta().isNull();
    const QPointF delta = continuous ? QPointF(event->pixelDelta()) : QPointF(event->angleDelta()) / 120.0;
    // A scroll already under way goes on when the pointer leaves the guest area; a new one cannot
    // start there.
    if (!inside && !mGestures.scrollInProgress()) return;
    const ConsoleGestureOutput output =
        mGestures.wheel(static_cast<float>(delta.x()), static_cast<float>(delta.y()), continuous,
                        event->inverted(), point, event->modifiers().testFlag(Qt::ControlModifier),
                        mEmulatedPortraitMode, mRotateGuest180);
    if (output.kind == ConsoleGestureOutput::kCoarseScroll) {
        LoggerPrint("%s coarse dx = %f, dy = %f", "-[View scrollWheel:]", delta.x(), delta.y());
        LoggerPrint("%s TODO", "-[View scrollWheel:]");
        return;
    }
    apply(output);
}

void View::nativeGesture(QNativeGestureEvent* event) {
    ConsolePoint point;
    switch (event->gestureType()) {
        case Qt::BeginNativeGesture:
            break;
        case Qt::ZoomNativeGesture:
            // X reports no separate begin per kind: the first zoom step of a gesture begins the pinch.
            if (!mPinching) {
                // A first step outside the guest area leaves mPinching unset, so a later step
                // inside can still begin the pinch. The step that begins it is also applied as its
                // first magnification.
                if (!normalizePoint(event->position(), &point)) return;
                mPinching = true;
                apply(mGestures.begin(ConsoleGestures::kZoom, point));
            }
            apply(mGestures.magnify(static_cast<float>(event->value())));
            break;
        case Qt::EndNativeGesture:
            // The end event does not say which kind of gesture it closes, so mPinching decides
            // whether there is a pinch to end.
            if (mPinching) {
                mPinching = false;
                apply(mGestures.end(ConsoleGestures::kZoom));
            }
            break;
        default:
            break;
    }
}

// Touches need the monitor, while swipes and pinches need the input mapper and are dropped without
// one. Other kinds do nothing, so callers can pass a gesture's result on untested.
void View::apply(const ConsoleGestureOutput& output) {
    switch (output.kind) {
        case ConsoleGestureOutput::kTouches:
            touches(output.touches, output.count);
            break;
        case ConsoleGestureOutput::kSwipe:
            if (mInputMapper != nullptr) mInputMapper->emulateSwipe(output.point.x, output.point.y, output.direction);
            break;
        case ConsoleGestureOutput::kPinch:
            if (mInputMapper != nullptr) mInputMapper->emulatePinch(output.point.x, output.point.y, output.zoomIn);
            break;
        default:
            break;
    }
}

void View::touches(const ConsolePoint* points, int count) {
    if (mMonitor == -1) return;
    // The array starts zeroed: one point fills touch[0] and leaves touch[1] all zero.
    MONITOR_TOUCH_POINT touch[2] = {};
    for (int i = 0; i < count && i < 2; ++i) touch[i] = {points[i].x, points[i].y, 1};
    if (MonitorSendTouchState(mMonitor, touch, count) == -1) LoggerPrint("Cannot send touch state to guest");
}

#pragma once
// The console's display view: the OpenGL view (desktop OpenGL, compatibility profile) that shows the guest display
// (its painter, ConsoleFrameView.h, draws into it) and turns the host's keyboard, mouse, wheel and trackpad gestures
// into guest input; it is the console session's input part (ConsoleParts.h). Keys go to the input translation
// (ConsoleKeyInput), which hands them to the session; the mouse becomes 'mous' messages on the console's bus socket;
// two-finger scrolls and pinches become 'tuch' fingers; the wheel becomes the input mapper's emulated swipes and
// pinches.
//
// Main thread only. The renderer's GL view and the pointer overlays are X11 child windows of the console window
// laid over this view (viewOrigin), so what they show stays above it while clicks fall through to it.

#include <QWidget>

#include "Frontend/Console/ConsoleGestures.h"
#include "Frontend/Console/ConsoleInput.h"
#include "Frontend/Console/ConsoleParts.h"
#include "Frontend/Console/ConsoleX11.h"

class InputMapper;
class QNativeGestureEvent;
class ConsoleDisplayWindow;

// Who draws into the view; the view's OpenGL context is current during both calls.
class ConsoleViewPainter {
public:
    virtual void initializeGL() = 0;
    virtual void paint(int width, int height) = 0;

protected:
    ~ConsoleViewPainter() = default;
};

class View : public QWidget, public ConsoleInputPart {
public:
    explicit View(QWidget* parent = nullptr);

    // Before the view is first shown.
    void setPainter(ConsoleViewPainter* painter) { mPainter = painter; }
    ConsoleViewPainter* painter() const { return mPainter; }

    // The OpenGL window inside the view (an X11 window of its own, so that the console window stays a plain
    // window whose own drawing never covers the X11 windows laid over the view).
    // Asks for a paint at the next turn of the event loop.
    void requestPaint();
    // Paints at once and waits until the picture is on the window (benchmarks); false before the view is shown.
    bool paintNow();
    // Makes the view's OpenGL context current (false before it exists) and releases it.
    bool makeCurrent();
    void doneCurrent();

    // The input part. Nothing is sent while the bus socket is -1.
    QWidget* widget() override { return this; }
    void setKeySink(ConsoleKeySink* sink) override { mKeys.setSink(sink); }
    void setInputMapper(InputMapper* inputMapper) override { mInputMapper = inputMapper; }
    void setMonitor(int monitor) override { mMonitor = monitor; }
    int monitor() const { return mMonitor; }
    // The letter-boxed guest area in view coordinates (origin bottom left) and the guest's orientation.
    void setGuestArea(const ConsoleIntRect& area, bool emulatedPortraitMode, bool rotateGuest180);
    const ConsoleIntRect& guestArea() const { return mGuestArea; }
    bool guestPortrait() const { return mEmulatedPortraitMode; }
    bool guestRotated180() const { return mRotateGuest180; }
    // The view's top left inside its window, in pixels: where the window's child windows lay over the view.
    QPoint viewOrigin() const;

    // A view point (Qt's: origin top left) as a guest point; false when the guest area is empty.
    bool normalizePoint(const QPointF& position, ConsolePoint* guest) const;

protected:
    friend class ConsoleDisplayWindow;
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    // Tab and Backtab are guest keys, not focus moves.
    bool focusNextPrevChild(bool) override { return false; }

private:
    void mouseClick(QMouseEvent* event, bool down);
    void nativeGesture(QNativeGestureEvent* event);
    void apply(const ConsoleGestureOutput& output);
    void touches(const ConsolePoint* points, int count);

    ConsoleDisplayWindow* mDisplay = nullptr;
    ConsoleViewPainter* mPainter = nullptr;
    ConsoleKeyInput mKeys;
    ConsoleX11 mX11;
    int mMonitor = -1;
    Mouse mMouse;
    ConsoleIntRect mGuestArea;
    bool mEmulatedPortraitMode = false;
    bool mRotateGuest180 = false;
    InputMapper* mInputMapper = nullptr;
    ConsoleGestures mGestures;
    bool mPinching = false;
};

#pragma once
// The console display: the console session's display part (ConsoleParts.h). It joins four parts, each of one idea,
// and keeps their schedule:
//   - the frame source (Connection/FrameSource.h): the guest's mapped frame buffer, its header and dirty flag;
//   - the frame view (ConsoleFrameView.h): the texture, the splash and the drawing into the display view;
//   - the window layout (ConsoleWindowLayout.h): the window in windowed and full-screen mode, the guest area's fit
//     and the GL view's place;
//   - the renderer host (ConsoleRendererHost.h): the OpenGL ES renderer and its GL view.
// Its schedule: two 1/30 s timers, one running while the connection is CONNECTING, the other while it is CONNECTED.
// A connecting tick shows the loading animation while the guest boots with its boot messages hidden (the first 15
// ticks after launch black), else the frame buffer as a connected tick does. A connected tick shows or hides the
// renderer's GL view as asked and uploads the frame buffer when the guest marked it dirty or a redraw is forced (by
// a layout, an orientation change, the GL view's coming or going), skipping the upload while the GL view covers
// the guest area.
//
// Main thread only.

#include <QRect>

#include "Frontend/Connection/FrameSource.h"
#include "Frontend/Console/ConsoleFrameView.h"
#include "Frontend/Console/ConsoleParts.h"
#include "Frontend/Console/ConsoleRendererHost.h"
#include "Frontend/Console/ConsoleWindowLayout.h"

class QTimer;
class View;

class ConsoleDisplay final : public ConsoleDisplayPart {
public:
    // The window and the display view it sizes and draws into.
    ConsoleDisplay(QWidget* window, View* view);
    ~ConsoleDisplay();
    ConsoleDisplay(const ConsoleDisplay&) = delete;
    ConsoleDisplay& operator=(const ConsoleDisplay&) = delete;

    // The display part.
    void loadImages() override { mFrameView.loadImages(); }
    void create(int glMode, bool hideBootMessages, Cursor* cursor) override;
    void resize(int configuredWidth, int configuredHeight) override;
    void setLoadingBlankFrames(bool blank) override { mLoadingBlankFrames = blank; }
    void enterStopped() override { mFrameView.showSplash(); }
    void enterConnecting(void* frameBuffer, int length) override;
    void leaveConnecting() override;
    void enterConnected() override;
    void leaveConnected() override;
    void setGlViewShown(bool shown) override { mGlViewShown = shown; }
    void setOrientation(bool portrait, bool rotated180) override;
    void toggleFullScreen() override;
    ConsoleRendererHost& renderer() override { return mRenderer; }

    // One tick of each display timer, as the timers run them.
    void connectingTick();
    void connectedTick();
    // Stops (false) or restarts (true) whichever display timer the connection's state runs, so that ticks can be
    // driven one at a time (tests).
    void setTimersRunning(bool running);
    // The animation's tick counter (it is never reset).
    int loadingFrame() const { return mLoadingFrame; }
    // The frame-buffer uploads so far.
    int uploadCount() const { return mFrameView.uploadCount(); }
    // The renderer's GL view's frame in its window (it lies over the guest area), empty without one.
    QRect guestAreaInWindow() const { return mRenderer.glViewFrame(); }

private:
    void redraw();
    void showOrHideGlView();
    void startTimer(QTimer* timer);

    FrameSource mSource;
    ConsoleRendererHost mRenderer;
    ConsoleWindowLayout mLayout;
    ConsoleFrameView mFrameView;
    Cursor* mCursor = nullptr;
    bool mHideBootMessages = false;

    QTimer* mConnectingTimer = nullptr;
    QTimer* mConnectedTimer = nullptr;
    QTimer* mActiveTimer = nullptr;  // the one the connection's state runs, if any
    bool mTimersPaused = false;
    bool mForceRedraw = false;
    bool mGlViewShown = false;   // asked for; the next connected tick carries it out
    bool mGlViewPlaced = false;  // the guest area was laid out since the renderer made its GL view
    bool mLoadingBlankFrames = false;
    int mLoadingFrame = 0;
};

/*
 * Drives the console's picture from two repeating timers. The connection's enter and leave calls
 * pick which timer runs, and each tick decides whether anything needs painting. Layout and
 * orientation changes mostly just set mForceRedraw, which the next connected tick uses up, so
 * several changes between two ticks cost one upload. create must come before the enter calls,
 * because the timers are null until then and startTimer passes over a null one.
 */
#include "Frontend/Console/ConsoleDisplay.h"

#include <QTimer>

#include "Frontend/Console/ConsoleCursor.h"

namespace {

// Integer division makes this 33 ms, so the 15 blank ticks below last about half a second.
constexpr int kDisplayTickMs = 1000 / 30;
constexpr int kLoadingBlankTicks = 15;

}  // namespace

ConsoleDisplay::ConsoleDisplay(QWidget* window, View* view)
    : mRenderer(view), mLayout(window, view, mRenderer), mFrameView(view) {}

ConsoleDisplay::~ConsoleDisplay() {
    // The timers have no parent, so they are deleted here, and their callbacks, which hold this,
    // end with them.
    delete mConnectingTimer;
    delete mConnectedTimer;
}

void ConsoleDisplay::create(int glMode, bool hideBootMessages, Cursor* cursor) {
    mRenderer.setGlMode(glMode);
    mHideBootMessages = hideBootMessages;
    mCursor = cursor;
    mLayout.setCursor(cursor);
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
    mLayout.setConfiguredSize(configuredWidth, configuredHeight);
    mLayout.resizeFrontendWindow();
    mForceRedraw = true;
    mFrameView.showBlack();
}

void ConsoleDisplay::toggleFullScreen() {
    mLayout.setFullScreen(!mLayout.isFullScreen());
    mLayout.resizeFrontendWindow();
    mForceRedraw = true;
}

void ConsoleDisplay::setOrientation(bool portrait, bool rotated180) {
    mLayout.setOrientation(portrait, rotated180);
    mLayout.fixupGuestDisplay();
    mForceRedraw = true;
}

void ConsoleDisplay::startTimer(QTimer* timer) {
    // While paused, only mActiveTimer records the choice; setTimersRunning(true) starts it later.
    if (timer != nullptr && !mTimersPaused) timer->start();
}

void ConsoleDisplay::enterConnecting(void* frameBuffer, int length) {
    mSource.attach(frameBuffer, length);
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
    if (mRenderer.glMode() != 0) {
        // Hidden at once, since the timer whose tick would carry it out has just stopped.
        mGlViewShown = false;
        mRenderer.setGlViewHidden(true);
    }
    mSource.detach();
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

void ConsoleDisplay::connectingTick() {
    if (!mHideBootMessages) {
        connectedTick();
        return;
    }
    // With blank frames, ticks 0 to 14 are black and tick 15 shows the first loading frame.
    if (mLoadingFrame >= (mLoadingBlankFrames ? kLoadingBlankTicks : 0)) {
        mFrameView.showLoading(mLoadingFrame);
    } else {
        mFrameView.showBlack();
    }
    ++mLoadingFrame;
}

void ConsoleDisplay::connectedTick() {
    showOrHideGlView();
    if (!mSource.attached()) return;
    const bool dirty = mSource.takeDirty();
    if (!dirty && !mForceRedraw) return;
    // Cleared before redraw, which sets it again when the upload has to wait.
    mForceRedraw = false;
    redraw();
}

void ConsoleDisplay::redraw() {
    if (!mSource.attached()) return;
    if (mRenderer.glViewCovers()) {
        mFrameView.showGuestAreaBlack();
        return;
    }
    // Not shown yet: the upload waits for the next tick.
    if (!mFrameView.showFrame(mSource)) mForceRedraw = true;
}

void ConsoleDisplay::showOrHideGlView() {
    if (!mRenderer.hasGlView()) return;
    if (!mGlViewPlaced) {
        // The renderer makes its view on its own thread, after the console laid out the guest area.
        mGlViewPlaced = true;
        mLayout.fixupGuestDisplay();
    }
    // Only a true answer goes on to raise the pointers and force a redraw.
    if (!mRenderer.setGlViewHidden(!mGlViewShown)) return;
    // Shown, the pointers go above it; hidden, what lies under it shows: the frame buffer as the guest last drew it.
    if (mGlViewShown && mCursor != nullptr) mCursor->raiseKeyWindowChange();
    mForceRedraw = true;
}

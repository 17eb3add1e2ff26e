#include "Frontend/Console/ConsoleWindowLayout.h"

#include <algorithm>

#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include "Common/Logger.h"
#include "Frontend/Console/ConsoleCursor.h"
#include "Frontend/Console/ConsoleRendererHost.h"
#include "Frontend/Console/ConsoleView.h"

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

// Lays out the widget's layout and those inside it, outermost first. A widget that is not shown learns its new size
// only as it shows, and so would not lay out its children before: the view's place in a window not yet shown would
// be the one of its last size.
void LayOutNow(QWidget* widget) {
    if (QLayout* layout = widget->layout()) {
        layout->invalidate();
        layout->activate();
    }
    for (QWidget* child : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!child->isWindow()) LayOutNow(child);
    }
}

}  // namespace

void ConsoleWindowLayout::setConfiguredSize(int width, int height) {
    if (width <= 0 || height <= 0) {
        LoggerPrint("No guest display size configured (%dx%d), using %dx%d", width, height,
                    kConsoleDefaultDisplayWidth, kConsoleDefaultDisplayHeight);
    }
    ConsoleEffectiveDisplaySize(width, height, &mConfiguredWidth, &mConfiguredHeight);
    mCurrentWidth = mConfiguredWidth;
    mCurrentHeight = mConfiguredHeight;
}

void ConsoleWindowLayout::resizeFullScreen() {
    LoggerPrint("%s()", "ConsoleResizeFrontendWindow_FullScreen");
    QScreen* screen = ScreenOf(mWindow);
    const QRect frame = screen != nullptr ? screen->geometry() : QRect();
    LoggerPrint("Screen frame is %d,%d,%d,%d", frame.x(), frame.y(), frame.width(), frame.height());
    mCurrentWidth = frame.width();
    mCurrentHeight = frame.height() - kConsoleControlBarHeight;
    LoggerPrint("Guest display area is %dx%d", mCurrentWidth, mCurrentHeight);
    if (QWidget* menu = MenuBarOf(mWindow)) menu->hide();
    if (mView != nullptr) mView->setFixedSize(std::max(mCurrentWidth, 0), std::max(mCurrentHeight, 0));
    if (mWindow->isVisible() && !mWindow->isFullScreen()) mWindowedGeometry = mWindow->geometry();
    mWindow->setMinimumSize(0, 0);
    mWindow->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    if (mX11.windowManagerRuns()) {
        // The window manager's state keeps the window above the desktop's panels and gives it the screen. A window
        // manager grants it only to a window it may resize: it is asked once it has been told the window no longer
        // has a fixed size, at the next turn of the event loop.
        QTimer::singleShot(0, mWindow, [this] {
            if (!mFullScreen) return;
            mWindow->showFullScreen();
            mWindow->raise();
            mWindow->activateWindow();
        });
    } else {
        // Without a window manager nothing else gives the window the screen.
        mWindow->showFullScreen();
        mWindow->setGeometry(frame);
        mWindow->raise();
        mWindow->activateWindow();
    }
    LoggerPrint("%s DONE", "ConsoleResizeFrontendWindow_FullScreen");
}

void ConsoleWindowLayout::resizeWindowed() {
    LoggerPrint("%s()", "ConsoleResizeFrontendWindow_Windowed");
    mCurrentWidth = mConfiguredWidth;
    mCurrentHeight = mConfiguredHeight;
    LoggerPrint("Guest display area is %dx%d", mCurrentWidth, mCurrentHeight);
    const bool leavingFullScreen = mWindow->isFullScreen();
    if (leavingFullScreen) mWindow->showNormal();
    QScreen* screen = ScreenOf(mWindow);
    const QRect frame = screen != nullptr ? screen->geometry() : QRect();
    const QRect available = screen != nullptr ? screen->availableGeometry() : QRect();
    LoggerPrint("Using screen frame {%.0f,%.0f,%.0f,%.0f}", static_cast<double>(frame.x()),
                static_cast<double>(frame.y()), static_cast<double>(frame.width()),
                static_cast<double>(frame.height()));
    // The desktop's panels stand for the menu bar: the available area starts below them.
    LoggerPrint("Menu bar height is %.0f", static_cast<double>(available.y() - frame.y()));
    if (QWidget* menu = MenuBarOf(mWindow)) menu->show();
    if (mView != nullptr) mView->setFixedSize(mCurrentWidth, mCurrentHeight);
    mWindow->setMinimumSize(0, 0);
    mWindow->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    if (mWindow->layout() != nullptr) mWindow->layout()->activate();
    const QSize content = mWindow->sizeHint();
    mWindow->setFixedSize(content);
    // The window manager's frame, 0 without one.
    const int titleBar = mWindow->isVisible() ? mWindow->frameGeometry().height() - mWindow->geometry().height() : 0;
    const int frameHeight = titleBar + content.height();
    const QPoint place(available.x() + 30, available.y() + 10);
    LoggerPrint("Setting window frame to {%.0f,%.0f,%.0f,%.0f}", static_cast<double>(place.x()),
                static_cast<double>(place.y()), static_cast<double>(content.width()),
                static_cast<double>(frameHeight));
    if (leavingFullScreen && mWindowedGeometry) {
        // Where and as large as it was: the window's own area, which the window manager's frame surrounds again.
        mWindow->setGeometry(QRect(mWindowedGeometry->topLeft(), content));
    } else {
        // The position of a window whose X window does not exist yet is its frame's: Qt asks the window manager to
        // put the frame's corner there. The console is placed before it is first shown, which makes its X window.
        mWindow->move(place);
    }
    mWindowedGeometry.reset();
    LoggerPrint("%s DONE", "ConsoleResizeFrontendWindow_Windowed");
}

void ConsoleWindowLayout::fixupGuestDisplay() {
    LoggerPrint("%s()", "ConsoleFixupGuestDisplay");
    LoggerPrint("%s()", "ConsoleFixupGuestDisplay_FixAspectRatio");
    LoggerPrint("Set GL viewport to %dx%d", mView != nullptr ? mView->width() : 0,
                mView != nullptr ? mView->height() : 0);
    const float desired = mPortrait ? static_cast<float>(mConfiguredHeight) / mConfiguredWidth
                                    : static_cast<float>(mConfiguredWidth) / mConfiguredHeight;
    const float current = mCurrentHeight > 0 ? static_cast<float>(mCurrentWidth) / mCurrentHeight : 0;
    LoggerPrint("Current aspect ratio %f, desired %f", current, desired);
    LoggerPrint("%s", current > desired ? "Decreasing guest display width" : "Decreasing guest display height");
    const ConsoleIntRect area =
        ConsoleFitGuestArea(mCurrentWidth, mCurrentHeight, mConfiguredWidth, mConfiguredHeight, mPortrait);
    LoggerPrint("%s DONE", "ConsoleFixupGuestDisplay_FixAspectRatio");
    LoggerPrint("%s()", "ConsoleFixupGuestDisplay_FixOpenGLSubwindow");
    LoggerPrint("OpenGL at (%d,%d) size (%d,%d)", area.x, area.y, area.width, area.height);
    if (mView != nullptr) {
        // The GL view's frame is in the window's coordinates, origin top left; the guest area's in the view's,
        // origin bottom left.
        const QPoint origin = mView->viewOrigin();
        mRenderer.setGlViewFrame(QRect(origin.x() + area.x, origin.y() + mCurrentHeight - area.y - area.height,
                                       area.width, area.height));
    }
    mRenderer.handleOrientation(mPortrait, mRotated180);
    if (mView != nullptr) mView->setGuestArea(area, mPortrait, mRotated180);
    if (mCursor != nullptr) mCursor->raiseKeyWindowChange();
    LoggerPrint("%s DONE", "ConsoleFixupGuestDisplay_FixOpenGLSubwindow");
    if (mView != nullptr) mView->requestPaint();
    LoggerPrint("%s DONE", "ConsoleFixupGuestDisplay");
}

void ConsoleWindowLayout::resizeFrontendWindow() {
    LoggerPrint("%s()", "ConsoleResizeFrontendWindow");
    if (mWindow != nullptr) {
        if (mFullScreen) {
            resizeFullScreen();
        } else {
            resizeWindowed();
        }
        if (!mWindow->isVisible()) {
            LayOutNow(mWindow);
        } else if (mWindow->layout() != nullptr) {
            mWindow->layout()->activate();
        }
    }
    fixupGuestDisplay();
    if (mView != nullptr) {
        mView->setFocus(Qt::OtherFocusReason);
        const QPoint origin = mView->viewOrigin();
        LoggerPrint("ConsoleGLView at %d,%d,%d,%d", origin.x(), origin.y(), mView->width(), mView->height());
    }
    const QRect frame = mRenderer.glViewFrame();
    LoggerPrint("PGA Subview at %d,%d,%d,%d", frame.x(), frame.y(), frame.width(), frame.height());
    LoggerPrint("%s DONE", "ConsoleResizeFrontendWindow");
}

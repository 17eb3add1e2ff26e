#pragma once
// The console window's layout: the window's size and place in windowed and full-screen mode, the guest area fitted
// into the display view by the guest's aspect ratio and orientation, and the renderer's GL view laid over that area.
// After every fit the view learns the guest area (for its pointer positions), the renderer the orientation, and the
// pointer overlays follow the GL view.
//
// Windowed: the configured guest size, the window's frame (its title bar included) 30 pixels from the left and 10
// below the top of the screen's available area (below the desktop's panels, where the menu bar would be), or, back
// from full screen, where the frame was when full screen began. Full screen: the window manager's full-screen state
// (above the desktop's panels), the guest area letter-boxed above the control bar; without a window manager the
// window takes the screen's geometry itself.
//
// Main thread only.

#include <optional>

#include <QRect>

#include "Frontend/Console/ConsoleInput.h"
#include "Frontend/Console/ConsoleX11.h"

class ConsoleRendererHost;
class Cursor;
class QWidget;
class View;

class ConsoleWindowLayout {
public:
    ConsoleWindowLayout(QWidget* window, View* view, ConsoleRendererHost& renderer)
        : mWindow(window), mView(view), mRenderer(renderer) {}

    // The pointer overlays that follow the GL view (null: none).
    void setCursor(Cursor* cursor) { mCursor = cursor; }
    // The configured guest display size; a zero "Width" or "Height" takes the default size (logged).
    void setConfiguredSize(int width, int height);
    void setOrientation(bool portrait, bool rotated180) {
        mPortrait = portrait;
        mRotated180 = rotated180;
    }
    void setFullScreen(bool fullScreen) { mFullScreen = fullScreen; }
    bool isFullScreen() const { return mFullScreen; }

    // Sizes and places the window for the mode, then fixes up the guest area.
    void resizeFrontendWindow();
    // Fits the guest area into the current display area, lays the renderer's view over it and tells the view, the
    // renderer and the pointer overlays.
    void fixupGuestDisplay();

private:
    void resizeFullScreen();
    void resizeWindowed();

    QWidget* mWindow;
    View* mView;
    ConsoleRendererHost& mRenderer;
    Cursor* mCursor = nullptr;
    int mConfiguredWidth = kConsoleDefaultDisplayWidth;
    int mConfiguredHeight = kConsoleDefaultDisplayHeight;
    // The area the guest display has in the view.
    int mCurrentWidth = kConsoleDefaultDisplayWidth;
    int mCurrentHeight = kConsoleDefaultDisplayHeight;
    bool mFullScreen = false;
    // The window's own area (without the window manager's frame) before full screen began, where leaving it puts
    // the window back.
    std::optional<QRect> mWindowedGeometry;
    // Asks whether a window manager runs.
    ConsoleX11 mX11;
    bool mPortrait = false;
    bool mRotated180 = false;
};

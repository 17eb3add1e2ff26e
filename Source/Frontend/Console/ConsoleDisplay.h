#pragma once
// The console display: what the display view shows and where. While the guest boots with its boot messages hidden,
// a splash with a loading animation; then the guest's frame buffer (RGB565, mapped from the service), uploaded when
// the guest marks it dirty or a redraw is forced, drawn into the letter-boxed guest area turned by the guest's
// orientation; in GL mode a black backdrop under the renderer's GL view, which lies over the same area. It owns the
// two 1/30 s display timers (one runs while connecting, the other while connected), the window's geometry in
// windowed and full-screen mode, and the fitting of the guest area. It is the console session's display part
// (ConsoleParts.h) and the view's painter.
//
// Main thread only.

#include <vector>

#include <QImage>

#include "Frontend/Console/ConsoleInput.h"
#include "Frontend/Console/ConsoleParts.h"
#include "Frontend/Console/ConsoleView.h"

struct FrameBufferHeader;
class QTimer;

class ConsoleDisplay final : public ConsoleDisplayPart, public ConsoleViewPainter {
public:
    // The window and the display view it sizes and draws into; the display becomes the view's painter.
    ConsoleDisplay(QWidget* window, View* view);
    ~ConsoleDisplay();
    ConsoleDisplay(const ConsoleDisplay&) = delete;
    ConsoleDisplay& operator=(const ConsoleDisplay&) = delete;

    // The display part.
    void loadImages() override;
    void create(int glMode, bool hideBootMessages, Cursor* cursor) override;
    void resize(int configuredWidth, int configuredHeight) override;
    void startRenderer() override;
    void setLoadingBlankFrames(bool blank) override { mLoadingBlankFrames = blank; }
    void enterStopped() override;
    void enterConnecting(void* frameBuffer, int length) override;
    void leaveConnecting() override;
    void enterConnected() override;
    void leaveConnected() override;
    void setGlViewShown(bool shown) override { mGlViewShown = shown; }
    void setOrientation(bool portrait, bool rotated180) override;
    // Switches between windowed and full-screen mode.
    void toggleFullScreen() override;
    void rendererCommand(int scanCode) override;
    PgaNSView* glView() override;

    // The view's painter.
    void initializeGL() override;
    void paint(int width, int height) override;

    // Sizes and places the window (windowed: the configured guest size, 30 pixels from the left and 10 below the top
    // of the screen's available area; full screen: the whole screen, the guest area letter-boxed above the control
    // bar), then fixes up the guest area and forces a redraw.
    void resizeFrontendWindow();
    // Fits the guest area to the guest's aspect ratio and orientation, lays the renderer's view over it and tells the
    // view and the renderer.
    void fixupGuestDisplay();
    bool isFullScreen() const { return mFullScreen; }

    // One tick of each display timer, as the timers run them.
    void connectingTick();
    void connectedTick();
    // Stops (false) or restarts (true) whichever display timer is running, so that ticks can be driven one at a time
    // (tests).
    void setTimersRunning(bool running);
    // The animation's tick counter (it is never reset).
    int loadingFrame() const { return mLoadingFrame; }
    // The frame-buffer uploads so far.
    int uploadCount() const { return mUploads; }
    // The renderer's GL view's frame in its window (it lies over the guest area), empty without one.
    QRect guestAreaInWindow();

private:
    struct Image {
        QImage image;
        unsigned texture = 0;
    };
    // What the view shows at its next paint. The frame-buffer texture keeps the last upload: a paint that the window
    // system asks for shows the same pixels, never newer ones the guest has not marked.
    enum class Scene { kBlack, kSplash, kLoading, kFrame };

    static Image LoadImage(const char* name, const char* kind);
    static void UploadImage(Image& image);
    static void DrawImage(Image& image, float left, float right, float top, float bottom);
    void drawSplash();
    void drawFrame(int width, int height);
    void repaint();
    bool glViewCovers();
    void redraw();
    void showOrHideGlView();
    void startTimer(QTimer* timer);
    void resizeFullScreen();
    void resizeWindowed();

    QWidget* mWindow;
    View* mView;
    Cursor* mCursor = nullptr;
    int mGlMode = 0;
    bool mHideBootMessages = false;
    bool mPortrait = false;
    bool mRotated180 = false;

    QTimer* mConnectingTimer = nullptr;
    QTimer* mConnectedTimer = nullptr;
    QTimer* mActiveTimer = nullptr;  // the one the connection's state runs, if any
    bool mTimersPaused = false;
    unsigned mVideoTexture = 0;
    int mConfiguredWidth = kConsoleDefaultDisplayWidth;
    int mConfiguredHeight = kConsoleDefaultDisplayHeight;
    int mCurrentWidth = kConsoleDefaultDisplayWidth;
    int mCurrentHeight = kConsoleDefaultDisplayHeight;
    ConsoleIntRect mScaledDisplayArea;
    void* mVideoBuffer = nullptr;
    int mVideoBufferSize = 0;
    FrameBufferHeader* mVideoHeader = nullptr;
    bool mForceRedraw = false;
    bool mFullScreen = false;
    bool mGlViewShown = false;
    bool mGlViewPlaced = false;
    bool mLoadingBlankFrames = false;
    int mLoadingFrame = 0;
    int mUploads = 0;

    Image mLogoImage;
    std::vector<Image> mLoadingProgressImages;  // the animation's frames
    Image mLoadingTextImage;
    Image mLoadingBackgroundImage;
    Image mLoadingBrandingImage;

    Scene mScene = Scene::kBlack;
    int mSceneProgressFrame = 0;
    bool mFrameTextureValid = false;  // false: the guest area is drawn black
    int mFrameTextureWidth = 0;
    int mFrameTextureHeight = 0;
};

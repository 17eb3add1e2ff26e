#pragma once
// The frame view: what the display view paints. A black view; the splash (background, logo, branding); the splash
// with the loading animation's frame and text; or the guest's frame buffer (RGB565) drawn into the guest area the
// view holds, turned by the guest's orientation, over black. The frame buffer goes into the one texture only when
// showFrame uploads it: a paint the window system asks for shows the same pixels again, never newer ones the guest
// has not marked. It is the view's painter.
//
// Main thread only.

#include <vector>

#include <QImage>

#include "Frontend/Console/ConsoleView.h"

class FrameSource;

class ConsoleFrameView final : public ConsoleViewPainter {
public:
    explicit ConsoleFrameView(View* view);
    ~ConsoleFrameView();
    ConsoleFrameView(const ConsoleFrameView&) = delete;
    ConsoleFrameView& operator=(const ConsoleFrameView&) = delete;

    // The five images of the product's Resources ("Logo", "LoadingProgress" with every frame of its animation,
    // "LoadingText", "LoadingBackground", "LoadingBranding"); a missing one is logged and not drawn.
    void loadImages();

    // What the next paint shows; each asks for that paint.
    void showBlack();
    void showSplash();
    // The splash, the animation's frame for tick (modulo its frames) and the text.
    void showLoading(int tick);
    // The guest area black: the renderer's view covers it.
    void showGuestAreaBlack();
    // The frame buffer as its header says now, uploaded. A header that does not fit the mapping is logged and the
    // guest area drawn black; a depth other than 16 bits ends the process. False, nothing uploaded, while the view's
    // context does not exist yet (the view was never shown): the caller tries again.
    bool showFrame(const FrameSource& source);
    // The frame-buffer uploads so far.
    int uploadCount() const { return mUploads; }

    // The view's painter.
    void initializeGL() override;
    void paint(int width, int height) override;

private:
    struct Image {
        QImage image;
        unsigned texture = 0;
    };
    enum class Scene { kBlack, kSplash, kLoading, kFrame };

    static Image LoadImage(const char* name, const char* kind);
    static void UploadImage(Image& image);
    static void DrawImage(Image& image, float left, float right, float top, float bottom);
    void show(Scene scene);
    void drawSplash();
    void drawFrame(int width, int height);

    View* mView;
    Scene mScene = Scene::kBlack;
    int mSceneProgressFrame = 0;
    unsigned mVideoTexture = 0;
    bool mFrameTextureValid = false;  // false: the guest area is drawn black
    int mFrameTextureWidth = 0;
    int mFrameTextureHeight = 0;
    int mUploads = 0;

    Image mLogoImage;
    std::vector<Image> mLoadingProgressImages;  // the animation's frames
    Image mLoadingTextImage;
    Image mLoadingBackgroundImage;
    Image mLoadingBrandingImage;
};

/*
 * Paints one of four scenes with fixed-function OpenGL. The show methods only record the scene and
 * ask the view for a paint; paint later draws what was recorded. Still images reach their textures
 * lazily, at their first draw, because they are loaded without needing a GL context. The guest's
 * frame goes another way: showFrame makes the context current itself and uploads at once, so that
 * paint merely draws the texture again. mFrameTextureValid links the two, choosing between that
 * texture and plain black.
 */
#include "Frontend/Console/ConsoleFrameView.h"

#include <GL/gl.h>

#include <algorithm>

#include <QImageReader>

#include "Common/Logger.h"
#include "Frontend/Connection/FrameSource.h"
#include "Platform/Constants.h"

#ifndef GL_UNSIGNED_SHORT_5_6_5
// Both this token and the next came with OpenGL 1.2, and a platform's gl.h may stop at 1.1.
#define GL_UNSIGNED_SHORT_5_6_5 0x8363
#endif
#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F
#endif

ConsoleFrameView::ConsoleFrameView(View* view) : mView(view) {
    if (mView != nullptr) mView->setPainter(this);
}

ConsoleFrameView::~ConsoleFrameView() {
    // Unregisters, so that the view keeps no pointer to a destroyed painter.
    if (mView != nullptr) mView->setPainter(nullptr);
}

ConsoleFrameView::Image ConsoleFrameView::LoadImage(const char* name, const char* kind) {
    const QString path = QString::fromStdString(Qor::ProductTree() + "/" + Qor::kTreeResourcesFolder + "/") +
                         QString::fromLatin1(name) + '.' + QString::fromLatin1(kind);
    Image image;
    // This format's byte order is what GL_RGBA with GL_UNSIGNED_BYTE reads. Converting a null
    // image gives a null image, so the check below still catches a failed load.
    image.image = QImage(path).convertToFormat(QImage::Format_RGBA8888);
    if (image.image.isNull()) LoggerPrint("Cannot load image %s", path.toUtf8().constData());
    return image;
}

void ConsoleFrameView::loadImages() {
    mLogoImage = LoadImage("Logo", "png");
    // Every frame of the animation, as Qt's reader gives them.
    QImageReader reader(QString::fromStdString(Qor::ProductTree() + "/" + Qor::kTreeResourcesFolder +
                                               "/LoadingProgress.gif"));
    // read returns false at the end or on an error; frames decoded before an error are kept.
    for (QImage frame; reader.read(&frame);) {
        mLoadingProgressImages.push_back({frame.convertToFormat(QImage::Format_RGBA8888), 0});
    }
    if (mLoadingProgressImages.empty()) LoggerPrint("Cannot load image %s", "LoadingProgress.gif");
    mLoadingTextImage = LoadImage("LoadingText", "png");
    mLoadingBackgroundImage = LoadImage("LoadingBackground", "png");
    mLoadingBrandingImage = LoadImage("LoadingBranding", "png");
}

void ConsoleFrameView::UploadImage(Image& image) {
    // Each image is uploaded once, and a missing one keeps texture 0, which DrawImage skips. Needs
    // a current context.
    if (image.texture != 0 || image.image.isNull()) return;
    glGenTextures(1, &image.texture);
    glBindTexture(GL_TEXTURE_2D, image.texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Unpack settings belong to the context and showFrame sets an alignment of 2, so each upload
    // sets its own.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.image.width(), image.image.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.image.constBits());
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) LoggerPrint("Cannot specifiy texture: %d", error);
}

// ConsoleDrawImage: the image stretched over (left, right, top, bottom) in normalised device coordinates.
void ConsoleFrameView::DrawImage(Image& image, float left, float right, float top, float bottom) {
    UploadImage(image);
    if (image.texture == 0) return;
    glBindTexture(GL_TEXTURE_2D, image.texture);
    // The texture is multiplied by the current colour, which drawFrame may have left black; white
    // keeps the image's own colours.
    glColor4f(1, 1, 1, 1);
    glBegin(GL_QUADS);
    // Qt stores the top row first, so texture row 0 belongs at the top of the quad.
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

void ConsoleFrameView::drawSplash() {
    // The background goes first because the later images are blended over it.
    DrawImage(mLoadingBackgroundImage, -1.0f, 1.0f, 1.0f, -1.0f);
    DrawImage(mLogoImage, -0.2f, 0.2f, 0.55f, -0.05f);
    DrawImage(mLoadingBrandingImage, -0.1f, 0.1f, -0.45f, -0.55f);
}

// The frame buffer over the guest area, turned by the orientation's quarter turns (counter-clockwise), so that a
// point the user clicks is the guest point drawn under it.
void ConsoleFrameView::drawFrame(int width, int height) {
    const ConsoleIntRect& area = mView->guestArea();
    if (area.width <= 0 || area.height <= 0 || width <= 0 || height <= 0) return;
    // Maps pixels to the range -1 to 1. In a view 800 wide, an area at x 100 with width 600 runs
    // from -0.75 to 0.75. The area's y counts from the bottom, as GL's does.
    const float left = 2.0f * static_cast<float>(area.x) / static_cast<float>(width) - 1.0f;
    const float right = 2.0f * static_cast<float>(area.x + area.width) / static_cast<float>(width) - 1.0f;
    const float bottom = 2.0f * static_cast<float>(area.y) / static_cast<float>(height) - 1.0f;
    const float top = 2.0f * static_cast<float>(area.y + area.height) / static_cast<float>(height) - 1.0f;
    // Gives 0 to 3 quarter turns: portrait alone is 1, rotated landscape 2, rotated portrait 3.
    // With 1, the screen's top left takes corner 1, the texture's top right, which turns the
    // picture counter-clockwise.
    const int turns = 2 * (mView->guestRotated180() ? 1 : 0) + (mView->guestPortrait() ? 1 : 0);
    static const float corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};  // texture: top left, clockwise
    const float screen[4][2] = {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
    if (mFrameTextureValid) {
        glBindTexture(GL_TEXTURE_2D, mVideoTexture);
        glColor4f(1, 1, 1, 1);
    } else {
        // Texture 0 has no image here, so GL draws as if texturing were off and the quad takes the
        // plain black colour.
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

void ConsoleFrameView::show(Scene scene) {
    mScene = scene;
    if (mView != nullptr) mView->requestPaint();
}

void ConsoleFrameView::showBlack() { show(Scene::kBlack); }

void ConsoleFrameView::showSplash() { show(Scene::kSplash); }

void ConsoleFrameView::showLoading(int tick) {
    // At least 1, so that the modulo never divides by zero when no frame was loaded. With 8
    // frames, tick 15 shows frame 7.
    const int frames = std::max<int>(1, static_cast<int>(mLoadingProgressImages.size()));
    mSceneProgressFrame = tick % frames;
    show(Scene::kLoading);
}

void ConsoleFrameView::showGuestAreaBlack() {
    // The texture and its recorded size stay, so a later frame of the same size can reuse the
    // storage.
    mFrameTextureValid = false;
    show(Scene::kFrame);
}

// ConsoleRedraw: takes the frame buffer as the guest left it, or black.
bool ConsoleFrameView::showFrame(const FrameSource& source) {
    mScene = Scene::kFrame;
    // The guest may rewrite the header at any time: it is read once, and what was read is what is uploaded.
    MONITOR_FRAME_BUFFER_MODE mode {};
    const MONITOR_FRAME_BUFFER_CHECK check = source.check(&mode);
    // Depth is tested before the check's result, so an unsupported depth ends the process even
    // when the header is also invalid.
    if (mode.depth == 32) LoggerDie("%s: 32-bits per pixel not supported", "ConsoleRedraw");
    if (mode.depth == 24) LoggerDie("%s: 24-bits per pixel not supported", "ConsoleRedraw");
    if (mode.depth != 16) LoggerDie("Invalid frame buffer depth %d", static_cast<int>(mode.depth));
    if (check != kMonitorFrameBufferValid) {
        LoggerPrint("Cannot draw frame buffer of %ux%u at offset %u in %d bytes", mode.width, mode.height,
                    mode.pixelOffset, source.length());
        showGuestAreaBlack();
        // True although nothing was uploaded: the frame has been dealt with and the caller need
        // not retry.
        return true;
    }
    if (mView == nullptr) return true;
    if (!mView->makeCurrent()) return false;
    glBindTexture(GL_TEXTURE_2D, mVideoTexture);
    // Rows are packed 2-byte pixels. A row 5 pixels wide takes 10 bytes, but GL's default
    // alignment of 4 would step 12 and skew the picture.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    const void* pixels = source.pixels(mode);
    const GLsizei width = static_cast<GLsizei>(mode.width);
    const GLsizei height = static_cast<GLsizei>(mode.height);
    // The same size overwrites the existing storage; a new size allocates it again. The recorded
    // size starts at 0 by 0, so the first frame allocates.
    if (width == mFrameTextureWidth && height == mFrameTextureHeight) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, pixels);
    } else {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, width, height, 0, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, pixels);
    }
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        LoggerPrint("Cannot specify texture: %d", error);
        // Forgetting the size makes the next upload specify the whole texture again.
        mFrameTextureWidth = mFrameTextureHeight = 0;
    } else {
        mFrameTextureWidth = width;
        mFrameTextureHeight = height;
    }
    mFrameTextureValid = error == GL_NO_ERROR;
    ++mUploads;
    mView->doneCurrent();
    show(Scene::kFrame);
    return true;
}

void ConsoleFrameView::initializeGL() {
    glEnable(GL_TEXTURE_2D);
    glGenTextures(1, &mVideoTexture);
    glBindTexture(GL_TEXTURE_2D, mVideoTexture);
    // GL's default minifying filter needs mipmaps, and only level 0 is ever uploaded; without this
    // the texture would count as incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) LoggerDie("Cannot setup GL texture: %d", error);
    LoggerPrint("Using GL texture name %d", mVideoTexture);
    // Set once here; paint only enables blending again and relies on this function staying in
    // place.
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glEnable(GL_BLEND);
}

void ConsoleFrameView::paint(int width, int height) {
    glClearColor(0, 0, 0, 1);
    glClearDepth(1);
    // This clear is the whole of the black scene and the border around the guest area in the frame
    // scene.
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glEnable(GL_TEXTURE_2D);
    glEnable(GL_BLEND);
    switch (mScene) {
        case Scene::kBlack:
            break;
        case Scene::kLoading:
            drawSplash();
            if (!mLoadingProgressImages.empty()) {
                // A reference, not a copy: DrawImage stores the texture name in it, and a copy
                // would upload the frame again at every paint.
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

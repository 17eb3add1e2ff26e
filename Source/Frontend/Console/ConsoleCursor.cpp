/*
 * Draws up to four pointers as X11 windows over the renderer's view and turns their moves and
 * clicks into touches for the guest. The public calls hop to the main thread and run the internal
 * ones there, which find the slot for an identity and work on its state. Positions are kept in
 * pixels of the renderer's view; they become window coordinates for drawing and fractions of the
 * view for touches. A click is a change of state followed by a move of zero, so internalMove is
 * the common path for placing and sending.
 */
#include "Frontend/Console/ConsoleCursor.h"

#include <algorithm>

#include <QCoreApplication>
#include <QThread>
#include <QWidget>

#include "Common/Logger.h"
#include "Frontend/Console/ConsoleRendererHost.h"
#include "Frontend/Console/InputMapperGlue.h"
#include "Frontend/Console/MainThread.h"
#include "Platform/Constants.h"

namespace {

// Starting position on both axes, in pixels of the renderer's view; the move that ends an attach
// clamps it, so a view 100 pixels wide starts the pointer at 100.
constexpr float kAttachPosition = 128;

QImage LoadCursorImage(int slot, const char* kind) {
    const QString path = QString::fromStdString(Qor::ProductTree() + "/" + Qor::kTreeResourcesFolder + "/") +
                         QStringLiteral("Cursor_%1_%2.png").arg(slot).arg(QLatin1String(kind));
    // Fixes the pixels at 32 bits each, which showImage relies on. A file that cannot be read
    // stays a null image, which the constructor treats as fatal.
    return QImage(path).convertToFormat(QImage::Format_ARGB32);
}

// The pointer's frame in the console window: centred on its position inside the renderer's view.
QRect PointerFrame(const QRect& view, float x, float y, const QImage& image) {
    // With the view at x 10, a position of 128 and an image 32 wide, the left edge is 10 + 128 -
    // 16 = 122.
    return QRect(view.x() + static_cast<int>(x) - image.width() / 2, view.y() + static_cast<int>(y) - image.height() / 2,
                 image.width(), image.height());
}

}  // namespace

Cursor::Cursor(QWidget* window, ConsoleRendererHost* renderer) : mWindow(window), mRenderer(renderer) {
    for (int slot = 0; slot < 4; ++slot) {
        mCursors[slot].SlotId = slot;
        mCursors[slot].PrimaryImage = LoadCursorImage(slot, "Primary");
        if (mCursors[slot].PrimaryImage.isNull()) LoggerDie("Cannot load primary cursor image for slot %d", slot);
        mCursors[slot].SecondaryImage = LoadCursorImage(slot, "Secondary");
        if (mCursors[slot].SecondaryImage.isNull()) LoggerDie("Cannot load secondary cursor image for slot %d", slot);
    }
}

void Cursor::checkThread(const char* method) const {
    const QCoreApplication* application = QCoreApplication::instance();
    // Without an application object there is no main thread to compare with, so that ends the
    // process too.
    if (application == nullptr || QThread::currentThread() != application->thread()) {
        LoggerDie("%s on wrong thread", method);
    }
}

int Cursor::lookupCursor(int identity) const {
    // Two identity ranges share the four slots, the lower one in reverse: 0 and 19 both give slot
    // 3, 3 and 16 both give slot 0. Anything else gives -1.
    if (identity >= 0 && identity <= 3) return 3 - identity;
    if (identity >= 16 && identity <= 19) return identity - 16;
    return -1;
}

void Cursor::attach(int identity) {
    // The call blocks until the block has run, so capturing the arguments by reference is sound;
    // the other wrappers rely on this as well.
    RUN_SYNC_ON_MAIN_THREAD([&] { internalAttach(identity); });
}
void Cursor::detach(int identity) {
    RUN_SYNC_ON_MAIN_THREAD([&] { internalDetach(identity); });
}
void Cursor::move(int identity, float dx, float dy, bool absolute) {
    RUN_SYNC_ON_MAIN_THREAD([&] { internalMove(identity, dx, dy, absolute); });
}
void Cursor::click(int identity, bool down) {
    RUN_SYNC_ON_MAIN_THREAD([&] { internalClick(identity, down); });
}

void Cursor::raiseKeyWindowChange() {
    RUN_SYNC_ON_MAIN_THREAD([&] {
        if (!mRenderer->hasGlView()) return;
        // Placing each pointer again makes it appear or vanish with the window's active state,
        // without moving it or sending a touch.
        for (CursorState& state : mCursors) {
            if (state.Pointer != 0) place(state);
        }
    });
}

void Cursor::getNormalizedPosition(int identity, float* x, float* y) {
    *x = 0;
    *y = 0;
    // The outputs stay 0 for an unknown identity and for a missing or empty view. Otherwise a
    // position of 128 in a view 1280 wide gives 0.1.
    RUN_SYNC_ON_MAIN_THREAD([&] {
        const int slot = lookupCursor(identity);
        if (slot == -1 || !mRenderer->hasGlView()) return;
        const QRect frame = mRenderer->glViewFrame();
        if (frame.width() <= 0 || frame.height() <= 0) return;
        *x = mCursors[slot].PositionX / static_cast<float>(frame.width());
        *y = mCursors[slot].PositionY / static_cast<float>(frame.height());
    });
}

bool Cursor::isShown(int identity) {
    const int slot = lookupCursor(identity);
    return slot != -1 && mCursors[slot].Pointer != 0 && mCursors[slot].Shown;
}

void Cursor::internalAttach(int identity) {
    checkThread("-[Cursor internalAttach:]");
    const int slot = lookupCursor(identity);
    if (slot == -1) {
        LoggerPrint("Cannot find cursor slot for identity %d", identity);
        return;
    }
    CursorState& state = mCursors[slot];
    // Also met when the other identity of the same slot is attached already; the existing pointer
    // keeps its position and click state.
    if (state.Pointer != 0) {
        LoggerPrint("Cursor slot ID %d already has a pointer", slot);
        return;
    }
    if (mWindow == nullptr) return;
    state.PositionX = kAttachPosition;
    state.PositionY = kAttachPosition;
    state.Clicked = false;
    state.Shown = false;
    state.Pointer = mX11.pointerCreate(static_cast<unsigned long>(mWindow->winId()), state.PrimaryImage.width(),
                                       state.PrimaryImage.height());
    if (state.Pointer == 0) {
        LoggerPrint("Cannot create the pointer window of cursor slot %d", slot);
        return;
    }
    // The image goes in before the move, because the move may already show the pointer window.
    showImage(state, state.PrimaryImage);
    // A move by zero clamps the starting position to the view, places the pointer and sends a
    // first touch that is not down.
    internalMove(identity, 0, 0, false);
}

void Cursor::internalDetach(int identity) {
    checkThread("-[Cursor internalDetach:]");
    const int slot = lookupCursor(identity);
    if (slot == -1) {
        LoggerPrint("Cannot find cursor slot for identity %d", identity);
        return;
    }
    CursorState& state = mCursors[slot];
    // A finger left down would stay on the guest's screen for ever.
    if (state.Clicked && state.Pointer != 0) sendTouch(state, false);
    mX11.pointerDestroy(state.Pointer);
    // Zero marks the slot as free, which is what internalAttach tests. The release above has to go
    // out before the position is cleared, since it is sent at that position.
    state.Pointer = 0;
    state.Shown = false;
    state.PositionX = 0;
    state.PositionY = 0;
    state.Clicked = false;
}

void Cursor::internalMove(int identity, float dx, float dy, bool) {
    checkThread("-[Cursor internalMove:x:y:absolute:]");
    const int slot = lookupCursor(identity);
    if (slot == -1) {
        LoggerPrint("Cannot find cursor slot for identity %d", identity);
        return;
    }
    // Without a renderer view there is nothing to clamp against, so the position stays as it was
    // and no touch goes out.
    if (!mRenderer->hasGlView()) return;
    CursorState& state = mCursors[slot];
    const QRect frame = mRenderer->glViewFrame();
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires. The bound itself is allowed, so a pointer at the right edge sends a fraction of
    // exactly 1.
    state.PositionX = std::clamp(state.PositionX + dx, 0.0f, static_cast<float>(std::max(frame.width(), 0)));
    state.PositionY = std::clamp(state.PositionY + dy, 0.0f, static_cast<float>(std::max(frame.height(), 0)));
    if (state.Pointer != 0) place(state);
    // An empty view has no fractions to send.
    if (frame.width() <= 0 || frame.height() <= 0) return;
    sendTouch(state, state.Clicked);
}

void Cursor::internalClick(int identity, bool down) {
    checkThread("-[Cursor internalClick:down:]");
    const int slot = lookupCursor(identity);
    if (slot == -1) {
        LoggerPrint("Cannot find cursor slot for identity %d", identity);
        return;
    }
    CursorState& state = mCursors[slot];
    // Set before the move below, which reads it to send the touch as pressed or released.
    state.Clicked = down;
    if (state.Pointer != 0) showImage(state, down ? state.SecondaryImage : state.PrimaryImage);
    internalMove(identity, 0, 0, false);
}

void Cursor::sendTouch(const CursorState& state, bool down) {
    // Touches are dropped until an input mapper is set and the renderer has its view.
    if (mInputMapper == nullptr || !mRenderer->hasGlView()) return;
    const QRect frame = mRenderer->glViewFrame();
    if (frame.width() <= 0 || frame.height() <= 0) return;
    const MONITOR_TOUCH_POINT point {state.PositionX / static_cast<float>(frame.width()),
                                     state.PositionY / static_cast<float>(frame.height()), down ? 1 : 0};
    // Slots 0 to 3 pass 0, 4, 8 and 12, so no two pointers share a number.
    mInputMapper->handleTouch(&point, 1, 4 * state.SlotId);
}

void Cursor::showImage(CursorState& state, const QImage& image) {
    mX11.pointerSetImage(state.Pointer, reinterpret_cast<const uint32_t*>(image.constBits()), image.width(),
                         image.height());
}

// Lays the pointer over its position and shows it above the renderer's view while the console window is active.
void Cursor::place(CursorState& state) {
    if (!mRenderer->hasGlView() || state.Pointer == 0) return;
    // The primary image sets the frame even while the secondary one shows, because the pointer
    // window was created with its size.
    const QRect frame = PointerFrame(mRenderer->glViewFrame(), state.PositionX, state.PositionY, state.PrimaryImage);
    // Worked out only on placement, so a change of the active window takes effect through
    // raiseKeyWindowChange or the next move.
    state.Shown = mWindow != nullptr && mWindow->isActiveWindow();
    if (state.Shown) {
        mX11.pointerShow(state.Pointer, frame.x(), frame.y());
    } else {
        mX11.pointerHide(state.Pointer);
    }
}

#pragma once
// The pointer overlays: on-screen pointers that game pads (identities 0..3) and remote devices (identities 16..19)
// steer over the guest display like a mouse that touches. Four slots (game pad i uses slot 3 - i, remote client i
// slot i); slot s drives the guest's touch slot 4 s through the input mapper. Each attached pointer is a small X11
// child window of the console window, shaped from its image's alpha, above the renderer's GL view and transparent
// to input; it shows only while the console window is active. Pointers exist only in GL mode: without the
// renderer's view nothing is shown and no touch is sent.
//
// The public methods may be called from any thread: each runs on the main thread and returns when it has.

#include <QImage>

#include "Frontend/Console/ConsoleX11.h"

class ConsoleRendererHost;
class InputMapper;
class QWidget;

class Cursor {
public:
    // Loads the eight images ("Cursor_<slot>_Primary.png", "..._Secondary.png" in the product's Resources); a
    // missing one ends the process. The pointers are child windows of window and follow the renderer's GL view.
    Cursor(QWidget* window, ConsoleRendererHost* renderer);
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    void setInputMapper(InputMapper* inputMapper) { mInputMapper = inputMapper; }
    void attach(int identity);
    // Closes the pointer; a pointer that was clicked lifts its touch first.
    void detach(int identity);
    // Moves by (dx, dy) pixels of the renderer's view, clamped to it (absolute is not used: every move is relative).
    void move(int identity, float dx, float dy, bool absolute);
    void click(int identity, bool down);
    // The console window's activation or the guest area changed: pointers follow the renderer's view and show only
    // while the window is active.
    void raiseKeyWindowChange();
    // The slot's position as fractions of the renderer's view (y downwards); (0, 0) without slot or view.
    void getNormalizedPosition(int identity, float* x, float* y);

    // Main thread: whether the slot's pointer window is mapped (tests).
    bool isShown(int identity);

private:
    struct CursorState {
        int SlotId = 0;
        QImage PrimaryImage;
        QImage SecondaryImage;
        unsigned long Pointer = 0;  // the X11 window, 0 while detached
        float PositionX = 0;
        float PositionY = 0;
        bool Clicked = false;
        bool Shown = false;
    };

    void internalAttach(int identity);
    void internalDetach(int identity);
    void internalMove(int identity, float dx, float dy, bool absolute);
    void internalClick(int identity, bool down);
    int lookupCursor(int identity) const;
    void checkThread(const char* method) const;
    void showImage(CursorState& state, const QImage& image);
    void place(CursorState& state);
    void sendTouch(const CursorState& state, bool down);

    QWidget* mWindow;
    ConsoleRendererHost* mRenderer;
    ConsoleX11 mX11;
    InputMapper* mInputMapper = nullptr;
    CursorState mCursors[4];
};

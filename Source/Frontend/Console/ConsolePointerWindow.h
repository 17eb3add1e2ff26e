#pragma once
// The pointer overlays' X11 windows, kept apart from Qt's headers (X11's names clash with Qt's and the cursor's):
// a child window of the console window that shows an image with the X server painting it, shaped by the image's
// alpha and transparent to input, so clicks reach the view under it.

#include <cstdint>

// The connection the pointers use (opened on first use; null without an X display).
void* ConsolePointerDisplay();
// A new unmapped child of parent of width x height; 0 on failure.
unsigned long ConsolePointerCreate(unsigned long parent, int width, int height);
// argb: width x height pixels, 0xAARRGGBB; alpha 128 and more is inside the shape.
void ConsolePointerSetImage(unsigned long pointer, const uint32_t* argb, int width, int height);
// Moves the pointer to (x, y) of its parent and maps it above its siblings, or unmaps it.
void ConsolePointerShow(unsigned long pointer, int x, int y);
void ConsolePointerHide(unsigned long pointer);
void ConsolePointerDestroy(unsigned long pointer);

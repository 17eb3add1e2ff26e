#pragma once
// The renderer's own X connections outlive their X server: when one breaks (the server went away, or dropped the
// connection), Xlib logs it and calls the connection's lost handler on the thread that found it, then marks the
// connection dead and returns, instead of ending the process. Other connections of the process (Qt's) keep the
// handler they had. Needs libX11 1.7 or later (XSetIOErrorExitHandler).

struct _XDisplay;

// lost(display, data) once the connection is found broken; the display may only be closed after that.
void PgaX11SurviveLoss(_XDisplay* display, void (*lost)(_XDisplay* display, void* data), void* data);
// Before the display is closed.
void PgaX11ForgetConnection(_XDisplay* display);

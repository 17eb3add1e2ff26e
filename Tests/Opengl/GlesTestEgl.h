#pragma once
// A small EGL and control backend for the GLES layer's tests, standing where the renderer's own EGL and control
// layers will stand: the one display on Mesa's surfaceless platform, pbuffer surfaces and desktop contexts made
// through the platform layer, each context sharing the root context, the thread's current context as the GLES
// layer sees it. Every surface and context is recorded against the thread that made it and released when that
// thread ends (as a connection's renderer thread does). The other EGL and control commands are refused with a log
// line: window surfaces, swaps and presentation belong to the control layer.
//
// Link it whole, with the GLES layer ($<LINK_LIBRARY:WHOLE_ARCHIVE,...>): the decoders call it.

struct PgaContext;

// The display, the root context and the desktop entry-point table, made once per process; the root context.
PgaContext* GlesTestRendererInit();

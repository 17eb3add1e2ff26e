#pragma once
// The control operations the decoders call: the four control commands (window surfaces, swaps, presentation, the
// compositor's texture aliasing) and the ctl_ wrappers of the EGL entry points that create and destroy surfaces
// and contexts, which record each object against the thread that made it. Handles as in PgaEglBackend.h.
// PgaCtlBackend.inc is generated from PgaCommands.table; provided at link time, as the GLES operations are.

#include <EGL/egl.h>

#include "Opengl/generated/PgaCtlBackend.inc"

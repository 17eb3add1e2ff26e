#pragma once
// The OpenGL headers as the GLES layer sees them. The desktop prototypes only serve as the types of the
// entry-point table (PgaProcsGl.h): the layer never calls them directly and does not link libGL, so a direct call
// fails to link. The OpenGL ES headers come after them, with the operations the GLES decoder calls
// (PgaGlesBackend.h, generated from the command table) and the OES names desktop OpenGL lacks.

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include "Opengl/Host/PgaGlesBackend.h"

#include <GLES/glext.h>

#pragma once
// What the files of the GLES layer share among themselves.

#include "Opengl/Host/PgaContext.h"

// The record of the guest texture bound on the active unit, or null.
PgaTexture* PgaBoundTexture(PgaContext* context);
// Whether index names one of the tracked generic attributes; logs the refusal otherwise.
bool PgaValidAttrib(GLuint index, const char* operation);
// Uploads the converted form of the copy's bytes [offset, offset + size) of a converted array buffer (bound to
// GL_ARRAY_BUFFER) into the desktop buffer.
void PgaUploadConvertedRange(PgaVboParams* record, int offset, int size);

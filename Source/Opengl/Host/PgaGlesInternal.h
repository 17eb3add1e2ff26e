#pragma once
// What the files of the GLES layer share among themselves.

#include "Opengl/Host/PgaContext.h"

// The record of the guest texture bound on the active unit, or null.
PgaTexture* PgaBoundTexture(PgaContext* context);
// Records an error of the layer's own for the calling thread's current context, as OpenGL ES records one: only
// when none is pending (an error desktop OpenGL holds from before comes first).
void PgaRecordError(GLenum error);
// The generic attributes the layer offers: the desktop's, at most the tracked ones.
GLuint PgaVertexAttribLimit();
// Whether index names an attribute the layer offers; records GL_INVALID_VALUE otherwise.
bool PgaValidAttrib(GLuint index);
// Uploads the copy's bytes [offset, offset + size) of an array buffer with converted data (bound to GL_ARRAY_BUFFER)
// into the desktop buffer, converted where the desktop holds floats.
void PgaUploadConvertedRange(PgaVboParams* record, int offset, int size);
// Before a draw that reads vertices first..last: converts in the desktop buffers the fixed-point words the enabled
// arrays read from buffer objects, where not done before.
void PgaConvertFixedForDraw(PgaContext* context, uint64_t first, uint64_t last);
// Whether an enabled array reads fixed-point words from a buffer object that are not all converted yet.
bool PgaFixedConversionPending(PgaContext* context);

// Calls visit(array, pointer name) for every array a draw reads: the enabled arrays of OpenGL ES 1.1 and the enabled
// generic attributes.
template <typename Visit>
void PgaForEachEnabledArray(PgaContext* context, Visit visit) {
    if (context->vertexArrayEnabled) visit(context->vertexArrayCopy, "VertexPointer");
    if (context->colorArrayEnabled) visit(context->colorArrayCopy, "ColorPointer");
    if (context->normalArrayEnabled) visit(context->normalArrayCopy, "NormalPointer");
    for (int unit = 0; unit < kPgaTextureUnits; ++unit)
        if (context->textureUnits[unit].texCoordArrayEnabled) visit(context->texCoordArrayCopy[unit], "TexCoordPointer");
    for (int index = 0; index < kPgaVertexAttribs; ++index)
        if (context->vertexAttribArrayEnabled[index]) visit(context->vertexAttribArrayCopy[index], "VertexPointer");
}

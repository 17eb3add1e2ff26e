#pragma once
// What the GLES layer offers besides the operations the decoder calls (PgaGlesBackend.h): the pointer calls behind
// the Data and Offset forms, and the plain desktop texture calls without the guest's name map (presentation
// textures, context teardown).

#include "Opengl/Host/PgaGlHeaders.h"

// The desktop pointer call for the context current now.
void pga_glVertexPointer(GLint size, GLenum type, GLsizei stride, const GLvoid* pointer);
void pga_glColorPointer(GLint size, GLenum type, GLsizei stride, const GLvoid* pointer);
void pga_glNormalPointer(GLenum type, GLsizei stride, const GLvoid* pointer);
void pga_glTexCoordPointer(GLint size, GLenum type, GLsizei stride, const GLvoid* pointer);
void pga_glVertexAttribPointer(GLuint index, GLint size, GLenum type, GLboolean normalized, GLsizei stride,
                               const GLvoid* pointer);

void pga_glBindTexture_global(GLenum target, GLuint texture);
void pga_glGenTextures_global(GLsizei n, GLuint* textures);
void pga_glDeleteTextures_global(GLsizei n, const GLuint* textures);
GLboolean pga_glIsTexture_global(GLuint texture);

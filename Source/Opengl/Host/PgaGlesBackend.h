#pragma once
// The GLES operations the GLES decoder calls: one per decoded GLES command, named after the call with the prefix
// pga_ and with the published GLES prototype (PgaGlesBackend.inc is generated from PgaCommands.table; a test
// compares every prototype with the GLES headers). The client-array commands have forms of their own:
//
//   pga_gl{Color,Normal,TexCoord,Vertex,VertexAttrib}PointerData: the array carried in the packet, with its byte
//     count before the pointer (the operation copies it: the packet buffer is reused for the next packet);
//   pga_gl{Color,Normal,TexCoord,Vertex,VertexAttrib}PointerOffset: an offset into the bound array buffer.
//
// The operations are provided at link time: the renderer links the library that carries them out on desktop
// OpenGL, the decoder tests link a recording library with the same symbols (Tests/Opengl/Recording). The decoders
// stay the same either way. The backend library is linked whole ($<LINK_LIBRARY:WHOLE_ARCHIVE,...>): the decoders
// that call it come later on the link line.
//
// What every operation may rely on (the decoder guarantees it, whatever the guest sent):
//   - an input pointer covers at least the bytes the GLES call reads given its other arguments, images taken with
//     rows padded to 8 bytes and parameter vectors with 16 values; typed arrays are aligned for their type;
//   - an output pointer covers at least max(the guest's count, what the call writes): counts from the arguments,
//     images with rows padded to 8 bytes, query outputs 4096 bytes; optional outputs the guest did not ask for are
//     null. Operations must therefore pass desktop GL no pixel-store state beyond GL_PACK_ALIGNMENT and
//     GL_UNPACK_ALIGNMENT (row lengths and skips would make it read or write past these buffers);
//   - texts (names, shader source) are NUL-terminated; pga_glShaderSource gets count 1 and the guest's joined text,
//     and no lengths;
//   - pointers stay valid only during the call.
// The operations run on the connection's renderer thread.

#include <GLES/gl.h>
#include <GLES2/gl2.h>

#include "Opengl/generated/PgaGlesBackend.inc"

/*
 * Fills the desktop GL table by name through EGL. The core names come first, because the strings,
 * extension list and version that decide the checked names are read through those slots. Whatever
 * calls through `_gl` has to wait until this has run.
 */
#include "Opengl/Host/PgaProcsGl.h"

#include "QnLog/QnLog.h"

#include <EGL/egl.h>

#include <cstdio>
#include <cstring>

PgaProcsGl _gl;

namespace {

template <typename Slot>
void Bind(Slot& slot, const char* name) {
    slot = reinterpret_cast<Slot>(eglGetProcAddress(name));
}

// glGetString returns null on failure; the fallback keeps null out of %s, strchr and sscanf.
const char* String(GLenum name) {
    const GLubyte* text = _gl.glGetString(name);
    return text ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace

int PgaProcsInit() {
#define PGA_GL_BIND(name) Bind(_gl.name, #name);
    PGA_GL_CORE_PROCS(PGA_GL_BIND)
#undef PGA_GL_BIND

    QnLogPrint(3, "PGA", "GL_VENDOR = %s\n", String(GL_VENDOR));
    QnLogPrint(3, "PGA", "GL_RENDERER = %s\n", String(GL_RENDERER));
    QnLogPrint(3, "PGA", "GL_VERSION = %s\n", String(GL_VERSION));
    QnLogPrint(3, "PGA", "GL_SHADING_LANGUAGE_VERSION = %s\n", String(GL_SHADING_LANGUAGE_VERSION));

    const char* all = String(GL_EXTENSIONS);
    // With two blanks between A and B, A is stored, one blank is skipped, the second gives length
    // 0 and is stepped over, then B is stored.
    for (const char* piece = all; *piece;) {
        const char* blank = strchr(piece, ' ');
        size_t length = blank ? static_cast<size_t>(blank - piece) : strlen(piece);
        if (length > 0) _gl.extensions.emplace(piece, length);
        piece += length;
        if (*piece == ' ') ++piece;
    }
    for (const std::string& name : _gl.extensions) QnLogPrint(3, "PGA", "GL_EXTENSIONS = %s\n", name.c_str());
    _gl.glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &_gl.maxVertexAttribs);

    int major = 0, minor = 0;
    sscanf(String(GL_VERSION), "%d.%d", &major, &minor);
    // "2.1.2" gives 21, the scale of the checked list's version column.
    const int version = major * 10 + minor;
#define PGA_GL_BIND_CHECKED(name, needed, extension)                                                                 \
    if ((needed > 0 && version >= needed) || (extension && PgaProcsHasExtension(extension))) Bind(_gl.name, #name);  \
    if (!_gl.name) QnLogPrint(2, "PGA", "GL extension not found: %s\n", #name);
    PGA_GL_CHECKED_PROCS(PGA_GL_BIND_CHECKED)
#undef PGA_GL_BIND_CHECKED
    return 0;
}

bool PgaProcsHasExtension(const char* name) { return _gl.extensions.count(name) != 0; }

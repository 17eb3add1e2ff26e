#pragma once
// What the generated encoders (PgaClientEncoders.cpp) use: one packet on the thread's connection, and the sizes the
// guest side sends (exact, from its own pixel-store state and the query sizes).

#include <EGL/egl.h>
#include <GLES/gl.h>
#include <GLES2/gl2.h>

#include <cstdint>
#include <vector>

#include "Opengl/Common/PgaCommandSizes.h"
#include "Tests/Opengl/generated/PgaClientEncoders.h"

namespace PgaClientSizes {

using PgaHostSizes::bytes;
using PgaHostSizes::count;
using PgaHostSizes::fixed;
using PgaHostSizes::indices;
uint64_t inparams(uint32_t pname);
uint64_t outparams(uint32_t pname, uint64_t elementBytes);
uint64_t unpackimage(int64_t width, int64_t height, uint32_t format, uint32_t type);
uint64_t packimage(int64_t width, int64_t height, uint32_t format, uint32_t type);

}  // namespace PgaClientSizes

class PgaClientPacket {
public:
    explicit PgaClientPacket(uint32_t opcode);
    void Put32(uint32_t value);
    void PutFloat(float value);
    void Put8(uint8_t value);
    void Put16(int16_t value);
    void PutArray(const void* data, uint64_t bytes);
    void PutText(const char* text);
    void PutSource(const GLchar* const* strings, const GLint* lengths, GLsizei count);
    void PutAttribs(const EGLint* list);
    void PutIndices(const void* indices, uint64_t bytes);
    void Send();
    void ReadOutput(void* data, uint64_t bytes);
    void ReadConfigs(EGLConfig* configs, EGLint count);
    uint32_t Read32();
    uint8_t Read8();
    const char* ReadText();

private:
    std::vector<uint8_t>& bytes_;
};

/*
 * Sends GL and EGL calls as packets over a Unix socket, one connection per thread, opened by the
 * first call that needs it. A call starts a packet in the thread's shared buffer, appends its
 * arguments, patches in the length on sending and then reads the reply from the same socket, so
 * replies must be drained completely and in order. Vertex arrays in client memory are only
 * remembered when their pointer is set; a draw call packs and sends them just before its own
 * packet. The second half sends raw bytes, captures the packets to a file and replays such a file,
 * working out the size of each reply from the packet's arguments.
 */
#include "Tests/Opengl/Client/PgaClient.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include "Opengl/Common/PgaCommandList.h"
#include "Opengl/Common/PgaPacket.h"
#include "Opengl/Common/PgaSocket.h"
#include "Opengl/Common/PgaUtils.h"
#include "Tests/Opengl/Client/PgaClientEncoding.h"

namespace {

// One vertex array as the last pointer call described it. A null pointer means that there is
// nothing to send at a draw: either no pointer was set, or the array lies in a buffer object.
struct ClientArray {
    bool enabled = false;
    GLint size = 4;
    GLenum type = GL_FLOAT;
    GLboolean normalized = GL_FALSE;
    GLsizei stride = 0;
    const void* pointer = nullptr;
};

// The client-side GL state of a connection.
struct ClientState {
    // Zero means that no buffer is bound: a pointer argument is then an address in client memory,
    // otherwise an offset into the buffer.
    GLuint arrayBuffer = 0;
    GLuint elementBuffer = 0;
    GLenum clientActiveTexture = GL_TEXTURE0;
    // Both alignments start at GL's default of 4 and must follow glPixelStorei, because the byte
    // counts of images are computed from them.
    GLint packAlignment = 4;
    GLint unpackAlignment = 4;
    ClientArray vertex, color, normal;
    ClientArray texCoord[8];
    ClientArray attrib[32];
};

// One connection per thread, as a guest library keeps it.
struct Connection {
    PgaSocket socket;
    bool connected = false;
    // Stays set until Disconnect(): after the first error writes are skipped and reads deliver
    // zeros.
    bool failed = false;
    std::vector<uint8_t> packet;
    std::unique_ptr<std::ofstream> capture;
    ClientState state;  // of the current context; every context has its own
    EGLContext context = EGL_NO_CONTEXT;
    // States of contexts that were current earlier. The current context has no entry here; its
    // state is in `state`.
    std::map<EGLContext, ClientState> otherStates;
    // Backs the pointer that ReadText returns, so that text lasts until the next ReadText on the
    // same thread.
    std::string text;

    ~Connection() { PgaSocketDestroy(&socket); }
};

thread_local Connection tConnection;

// Connects on first use. A failed attempt is not repeated by later calls, since `failed` blocks it
// until Disconnect() clears the flag.
Connection& Current() {
    Connection& c = tConnection;
    if (!c.connected && !c.failed) {
        PgaSocketLibInit(PGA_TRANSPORT_UNIX);
        c.failed = PgaSocketInit(&c.socket) != 0 || PgaSocketInitClient(&c.socket) != 0;
        c.connected = !c.failed;
    }
    return c;
}

bool Write(Connection& c, const void* data, size_t size) {
    if (c.failed) return false;
    if (PgaSocketWriteAll(&c.socket, data, static_cast<int>(size)) != 0) c.failed = true;
    return !c.failed;
}

// On failure the buffer is zeroed, so callers that ignore the result decode zeros instead of stale
// bytes, and loops that look for a terminating zero come to an end.
bool Read(Connection& c, void* buffer, size_t size) {
    if (c.failed) {
        memset(buffer, 0, size);
        return false;
    }
    if (PgaSocketReadAll(&c.socket, buffer, static_cast<unsigned>(size)) != 0) {
        c.failed = true;
        memset(buffer, 0, size);
    }
    return !c.failed;
}

// Reads and drops reply bytes to keep the stream in step, in pieces of the scratch size: 10000
// bytes go as 4096, 4096 and 1808.
void Discard(Connection& c, uint64_t size) {
    char scratch[4096];
    while (size > 0) {
        const size_t piece = std::min<uint64_t>(size, sizeof(scratch));
        Read(c, scratch, piece);
        size -= piece;
    }
}

}  // namespace

// ------------------------------------------------------------------------------------------------------ encoding

namespace PgaClientSizes {

uint64_t inparams(uint32_t pname) { return static_cast<uint64_t>(PgaUtilsParamSize(pname)) * 4; }

// elementBytes is the size of one returned value, so the list of compressed formats takes 44 bytes
// when its values have 4 bytes each.
uint64_t outparams(uint32_t pname, uint64_t elementBytes) {
    if (pname == GL_COMPRESSED_TEXTURE_FORMATS) return 11 * elementBytes;
    return static_cast<uint64_t>(PgaUtilsParamSize(pname)) * elementBytes;
}

// The size depends on the current context's unpack alignment. By GL's rule a row of three RGB byte
// pixels has 9 bytes, and with alignment 4 the next row starts at byte 12.
uint64_t unpackimage(int64_t width, int64_t height, uint32_t format, uint32_t type) {
    return PgaHostSizes::ImageBytes(width, height, PgaHostSizes::PixelBytes(format, type),
                                    static_cast<uint64_t>(tConnection.state.unpackAlignment));
}

uint64_t packimage(int64_t width, int64_t height, uint32_t format, uint32_t type) {
    return PgaHostSizes::ImageBytes(width, height, PgaHostSizes::PixelBytes(format, type),
                                    static_cast<uint64_t>(tConnection.state.packAlignment));
}

}  // namespace PgaClientSizes

// Starts the packet with the opcode and a zero that holds the place of the length until Send()
// knows it. The buffer belongs to the connection, so a thread can build only one packet at a time.
PgaClientPacket::PgaClientPacket(uint32_t opcode) : bytes_(Current().packet) {
    bytes_.clear();
    Put32(opcode);
    Put32(0);
}

// Low byte first: 0x12345678 is appended as 78 56 34 12.
void PgaClientPacket::Put32(uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PgaClientPacket::PutFloat(float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    Put32(bits);
}

void PgaClientPacket::Put8(uint8_t value) { bytes_.push_back(value); }

void PgaClientPacket::Put16(int16_t value) {
    bytes_.push_back(static_cast<uint8_t>(value));
    bytes_.push_back(static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8));
}

// Writes a 32-bit byte count and then the data, so 3 bytes take 7 in the packet. Null data is sent
// as a count of zero, whatever size was given.
void PgaClientPacket::PutArray(const void* data, uint64_t bytes) {
    if (data == nullptr) bytes = 0;
    Put32(static_cast<uint32_t>(bytes));
    const uint8_t* from = static_cast<const uint8_t*>(data);
    if (bytes != 0) bytes_.insert(bytes_.end(), from, from + bytes);
}

// The terminator is counted and sent, so "abc" has length 4 and an empty text length 1; length 0
// is left to mean a null pointer.
void PgaClientPacket::PutText(const char* text) { PutArray(text, text != nullptr ? strlen(text) + 1 : 0); }

// Joins the pieces into one string. The buffer starts zero-filled and has one byte more than the
// computed length, and that byte is sent too.
void PgaClientPacket::PutSource(const GLchar* const* strings, const GLint* lengths, GLsizei count) {
    const int length = PgaUtilsCalcShaderSourceLen(strings, lengths, count);
    std::vector<char> joined(static_cast<size_t>(length) + 1);
    PgaUtilsPackStrings(joined.data(), strings, lengths, count);
    PutArray(joined.data(), joined.size());
}

void PgaClientPacket::PutAttribs(const EGLint* list) {
    PutArray(list, static_cast<uint64_t>(PgaUtilsCalcAttribListSize(list)));
}

// With an element buffer bound, `indices` is an offset and no data exists to copy: offset 12 is
// sent as a zero length followed by 12. ReplyBytes relies on this layout to step over the
// argument.
void PgaClientPacket::PutIndices(const void* indices, uint64_t bytes) {
    if (tConnection.state.elementBuffer != 0) {
        Put32(0);
        Put32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(indices)));
    } else {
        PutArray(indices, bytes);
    }
}

// The length at byte 4 covers the 8 header bytes as well, so a packet with one 32-bit argument
// says 12. The capture is written and flushed before the socket, so it holds the packet even if
// the write fails.
void PgaClientPacket::Send() {
    const uint32_t length = static_cast<uint32_t>(bytes_.size());
    memcpy(bytes_.data() + 4, &length, 4);
    Connection& c = tConnection;
    if (c.capture) c.capture->write(reinterpret_cast<const char*>(bytes_.data()), length).flush();
    Write(c, bytes_.data(), bytes_.size());
}

// The reply bytes arrive even when the caller passed null; left unread they would be taken for the
// start of the next reply.
void PgaClientPacket::ReadOutput(void* data, uint64_t bytes) {
    if (data != nullptr) {
        Read(tConnection, data, bytes);
    } else {
        Discard(tConnection, bytes);
    }
}

// Each config travels as a 32-bit value and is widened to a pointer-sized handle. Nothing is read
// for a null array or a count that is not positive.
void PgaClientPacket::ReadConfigs(EGLConfig* configs, EGLint count) {
    if (configs == nullptr || count <= 0) return;
    for (EGLint i = 0; i < count; ++i) configs[i] = reinterpret_cast<EGLConfig>(static_cast<uintptr_t>(Read32()));
}

uint32_t PgaClientPacket::Read32() {
    uint8_t b[4];
    Read(tConnection, b, 4);
    // The top byte is cast before the shift, because as a promoted int a value of 0x80 or more
    // would be moved into the sign bit.
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

uint8_t PgaClientPacket::Read8() {
    uint8_t b = 0;
    Read(tConnection, &b, 1);
    return b;
}

// Text carries no length, so it is read byte by byte up to its terminator; reading in larger
// pieces could swallow bytes of the following reply.
const char* PgaClientPacket::ReadText() {
    std::string& text = tConnection.text;
    text.clear();
    for (char ch = 1; Read(tConnection, &ch, 1) && ch != '\0';) text += ch;
    return text.c_str();
}

// ------------------------------------------------------------------------------- entry points with client state

namespace {

uint64_t ElementBytes(const ClientArray& array, GLint components) {
    return static_cast<uint64_t>(components) * static_cast<uint64_t>(PgaSizeof(array.type));
}

// The first `elements` elements of a client array, packed tightly.
std::vector<uint8_t> Pack(const ClientArray& array, GLint components, uint64_t elements) {
    // Ten elements of three floats make 10 * 12 = 120 bytes, whatever the source stride. An empty
    // result leaves the client's pointer untouched.
    std::vector<uint8_t> packed(elements * ElementBytes(array, components));
    if (!packed.empty()) {
        PgaUtilsPackPointerData(packed.data(), array.pointer, components, array.type, array.stride,
                                static_cast<int>(packed.size()));
    }
    return packed;
}

// Sends every enabled client array (one not in a buffer) for a draw that uses elements 0 .. elements - 1.
void SendClientArrays(uint64_t elements) {
    // Must finish before the draw's own packet is begun, since the encoders called here use the
    // same packet buffer and the data has to arrive ahead of the draw.
    Connection& c = tConnection;
    if (c.state.vertex.enabled && c.state.vertex.pointer != nullptr) {
        const auto data = Pack(c.state.vertex, c.state.vertex.size, elements);
        PgaEncode_glVertexPointerData(c.state.vertex.size, c.state.vertex.type, static_cast<GLsizei>(data.size()), data.data());
    }
    if (c.state.color.enabled && c.state.color.pointer != nullptr) {
        // The color packet has no size argument, so four components are packed; normals below
        // likewise have a fixed three.
        const auto data = Pack(c.state.color, 4, elements);
        PgaEncode_glColorPointerData(c.state.color.type, static_cast<GLsizei>(data.size()), data.data());
    }
    if (c.state.normal.enabled && c.state.normal.pointer != nullptr) {
        const auto data = Pack(c.state.normal, 3, elements);
        PgaEncode_glNormalPointerData(c.state.normal.type, static_cast<GLsizei>(data.size()), data.data());
    }
    // The unit goes along in each packet, so the client's active texture need not be switched for
    // this loop.
    for (GLenum unit = 0; unit < 8; ++unit) {
        const ClientArray& array = c.state.texCoord[unit];
        if (!array.enabled || array.pointer == nullptr) continue;
        const auto data = Pack(array, array.size, elements);
        PgaEncode_glTexCoordPointerData(GL_TEXTURE0 + unit, array.size, array.type, static_cast<GLsizei>(data.size()),
                                        data.data());
    }
    for (GLuint index = 0; index < 32; ++index) {
        const ClientArray& array = c.state.attrib[index];
        if (!array.enabled || array.pointer == nullptr) continue;
        const auto data = Pack(array, array.size, elements);
        PgaEncode_glVertexAttribPointerData(index, array.size, array.type, array.normalized,
                                            static_cast<GLsizei>(data.size()), data.data());
    }
}

// Finds the array that an enable or pointer call refers to, or null where no state is kept;
// callers then still send the call itself.
ClientArray* StateArray(GLenum array) {
    Connection& c = tConnection;
    switch (array) {
        case GL_VERTEX_ARRAY: return &c.state.vertex;
        case GL_COLOR_ARRAY: return &c.state.color;
        case GL_NORMAL_ARRAY: return &c.state.normal;
        case GL_TEXTURE_COORD_ARRAY: {
            // The subtraction is unsigned: GL_TEXTURE3 gives 3, while a value below GL_TEXTURE0
            // wraps to a huge number, so the single comparison rejects both ends.
            const GLenum unit = c.state.clientActiveTexture - GL_TEXTURE0;
            return unit < 8 ? &c.state.texCoord[unit] : nullptr;
        }
        default: return nullptr;
    }
}

// A pointer call: an offset into the bound buffer goes at once, a client array waits for the draw.
bool KeepClientArray(ClientArray* array, GLint size, GLenum type, GLsizei stride, const void* pointer) {
    // False tells the caller to send the offset form at once. That also happens for an array with
    // no slot here, so the call still reaches the other side.
    if (array == nullptr) return false;
    array->size = size;
    array->type = type;
    array->stride = stride;
    // What counts is the buffer bound now, not the one bound at the draw. Null keeps
    // SendClientArrays from sending an array that lives in a buffer.
    array->pointer = tConnection.state.arrayBuffer == 0 ? pointer : nullptr;
    return tConnection.state.arrayBuffer == 0;
}

GLuint Offset(const void* pointer) { return static_cast<GLuint>(reinterpret_cast<uintptr_t>(pointer)); }

}  // namespace

extern "C" {

// Both bindings are noted before the call goes out: the array buffer decides how later pointer
// calls are read, the element buffer how PutIndices writes the indices of a draw.
void GL_APIENTRY glBindBuffer(GLenum target, GLuint buffer) {
    Current();
    if (target == GL_ARRAY_BUFFER) tConnection.state.arrayBuffer = buffer;
    if (target == GL_ELEMENT_ARRAY_BUFFER) tConnection.state.elementBuffer = buffer;
    PgaEncode_glBindBuffer(target, buffer);
}

void GL_APIENTRY glEnableClientState(GLenum array) {
    Current();
    if (ClientArray* state = StateArray(array)) state->enabled = true;
    PgaEncode_glEnableClientState(array);
}

void GL_APIENTRY glDisableClientState(GLenum array) {
    Current();
    if (ClientArray* state = StateArray(array)) state->enabled = false;
    PgaEncode_glDisableClientState(array);
}

// Selects which texture coordinate array later enable, disable and pointer calls change in
// StateArray.
void GL_APIENTRY glClientActiveTexture(GLenum texture) {
    Current();
    tConnection.state.clientActiveTexture = texture;
    PgaEncode_glClientActiveTexture(texture);
}

void GL_APIENTRY glEnableVertexAttribArray(GLuint index) {
    Current();
    // An index without a slot is not recorded, but the call is sent all the same.
    if (index < 32) tConnection.state.attrib[index].enabled = true;
    PgaEncode_glEnableVertexAttribArray(index);
}

void GL_APIENTRY glDisableVertexAttribArray(GLuint index) {
    Current();
    if (index < 32) tConnection.state.attrib[index].enabled = false;
    PgaEncode_glDisableVertexAttribArray(index);
}

void GL_APIENTRY glPixelStorei(GLenum pname, GLint param) {
    Current();
    if (pname == GL_PACK_ALIGNMENT) tConnection.state.packAlignment = param;
    if (pname == GL_UNPACK_ALIGNMENT) tConnection.state.unpackAlignment = param;
    PgaEncode_glPixelStorei(pname, param);
}

void GL_APIENTRY glVertexPointer(GLint size, GLenum type, GLsizei stride, const void* pointer) {
    Current();
    if (!KeepClientArray(&tConnection.state.vertex, size, type, stride, pointer))
        PgaEncode_glVertexPointerOffset(size, type, stride, Offset(pointer));
}

void GL_APIENTRY glColorPointer(GLint size, GLenum type, GLsizei stride, const void* pointer) {
    Current();
    if (!KeepClientArray(&tConnection.state.color, size, type, stride, pointer))
        PgaEncode_glColorPointerOffset(size, type, stride, Offset(pointer));
}

void GL_APIENTRY glNormalPointer(GLenum type, GLsizei stride, const void* pointer) {
    Current();
    if (!KeepClientArray(&tConnection.state.normal, 3, type, stride, pointer))
        PgaEncode_glNormalPointerOffset(type, stride, Offset(pointer));
}

void GL_APIENTRY glTexCoordPointer(GLint size, GLenum type, GLsizei stride, const void* pointer) {
    Current();
    // The unit comes from the client's active texture at this moment, so a later
    // glClientActiveTexture does not move the pointer.
    if (!KeepClientArray(StateArray(GL_TEXTURE_COORD_ARRAY), size, type, stride, pointer))
        PgaEncode_glTexCoordPointerOffset(size, type, stride, Offset(pointer));
}

void GL_APIENTRY glVertexAttribPointer(GLuint index, GLint size, GLenum type, GLboolean normalized, GLsizei stride,
                                       const void* pointer) {
    Current();
    ClientArray* array = index < 32 ? &tConnection.state.attrib[index] : nullptr;
    // Stored apart because KeepClientArray has no such parameter; SendClientArrays needs it when
    // the data is finally sent.
    if (array != nullptr) array->normalized = normalized;
    if (!KeepClientArray(array, size, type, stride, pointer))
        PgaEncode_glVertexAttribPointerOffset(index, size, type, normalized, stride, Offset(pointer));
}

void GL_APIENTRY glDrawArrays(GLenum mode, GLint first, GLsizei count) {
    Current();
    // Arrays are sent from element 0, so that element numbers stay valid: first 2 and count 3 need
    // 5 elements. With a negative first or no count, only the draw itself goes out.
    if (first >= 0 && count > 0) SendClientArrays(static_cast<uint64_t>(first) + static_cast<uint64_t>(count));
    PgaEncode_glDrawArrays(mode, first, count);
}

void GL_APIENTRY glDrawElements(GLenum mode, GLsizei count, GLenum type, const void* indices) {
    Current();
    if (tConnection.state.elementBuffer == 0 && indices != nullptr && count > 0) {
        // The largest index tells how far the client arrays are used: indices 0, 5, 2 need
        // elements 0 to 5, hence 6. Types other than byte and short are read as 32-bit.
        uint64_t highest = 0;
        for (GLsizei i = 0; i < count; ++i) {
            const uint64_t index = type == GL_UNSIGNED_BYTE ? static_cast<const GLubyte*>(indices)[i]
                                   : type == GL_UNSIGNED_SHORT ? static_cast<const GLushort*>(indices)[i]
                                                               : static_cast<const GLuint*>(indices)[i];
            highest = std::max(highest, index);
        }
        SendClientArrays(highest + 1);
    }
    PgaEncode_glDrawElements(mode, count, type, indices);
}

// Local state is switched only after the other side has accepted the change, so a failed call
// leaves it as it was.
EGLBoolean EGLAPIENTRY eglMakeCurrent(EGLDisplay dpy, EGLSurface draw, EGLSurface read, EGLContext ctx) {
    Connection& c = Current();
    const EGLBoolean made = PgaEncode_eglMakeCurrent(dpy, draw, read, ctx);
    if (made && ctx != c.context) {
        // The old context's state is put aside and the new one's taken out. A context not seen
        // before starts from the GL defaults, as does the state without a context, which is not
        // kept.
        if (c.context != EGL_NO_CONTEXT) c.otherStates[c.context] = c.state;
        const auto kept = c.otherStates.find(ctx);
        c.state = kept != c.otherStates.end() ? kept->second : ClientState();
        // Only after the copy above, because erasing destroys the state that `kept` refers to.
        if (kept != c.otherStates.end()) c.otherStates.erase(kept);
        c.context = ctx;
    }
    return made;
}

// Window surfaces and swaps are control commands on the wire. With QOR_TEST_PGA_POST_ON_SWAP in the environment
// every swap also posts the frame: the program is its own compositor.
EGLBoolean EGLAPIENTRY eglSwapBuffers(EGLDisplay, EGLSurface surface) {
    // Read once, at the first swap of the process; changing the environment afterwards has no
    // effect.
    static const bool post = getenv("QOR_TEST_PGA_POST_ON_SWAP") != nullptr;
    const bool swapped = PgaEncode_ctlSwapBuffers(surface) != 0;
    if (post) PgaEncode_ctlPostFramebuffer();
    return swapped;
}

}  // extern "C"

namespace PgaClient {

EGLSurface ctlCreateWindowSurface(EGLDisplay dpy, EGLConfig config, EGLint width, EGLint height) {
    return PgaEncode_ctlCreateWindowSurface(dpy, config, width, height);
}
// Sends the swap alone, without the post that eglSwapBuffers may add.
int ctlSwapBuffers(EGLSurface surface) { return PgaEncode_ctlSwapBuffers(surface); }
int ctlPostFramebuffer() { return PgaEncode_ctlPostFramebuffer(); }
void ctlCopySurfaceToTexture(EGLSurface surface) { PgaEncode_ctlCopySurfaceToTexture(surface); }

}  // namespace PgaClient

// ---------------------------------------------------------------------------------------- raw packets, capture

namespace PgaClient {

// Returns the thread to its starting point, so the next call connects anew with default state. It
// uses tConnection directly, as Current() could open a connection just to close it.
void Disconnect() {
    Connection& c = tConnection;
    PgaSocketDestroy(&c.socket);
    c.connected = false;
    c.failed = false;
    c.capture.reset();
    c.state = ClientState();
    c.context = EGL_NO_CONTEXT;
    c.otherStates.clear();
}

// Opens the connection if there is none yet, so this also serves as an attempt to connect.
bool Connected() {
    Connection& c = Current();
    return c.connected && !c.failed;
}

// The bytes go out as they are: no length is patched in and they do not enter the capture.
bool SendRaw(const void* data, size_t size) { return Write(Current(), data, size); }

bool ReadRaw(void* buffer, size_t size) { return Read(Current(), buffer, size); }

// True once the peer has ended the connection, which shows as a read of zero bytes or an error; an
// interrupted call is repeated. A byte that does arrive is consumed.
bool WaitClosed() {
    Connection& c = Current();
    if (c.failed) return true;
    char byte;
    for (;;) {
        const ssize_t got = recv(c.socket.fd, &byte, 1, 0);
        if (got == 0 || (got < 0 && errno != EINTR)) return true;
        if (got > 0) return false;  // a reply nobody asked for: not closed
    }
}

// Appends to an existing file, so several captures can follow one another in it. It covers this
// thread's connection and only packets sent from now on.
bool CaptureTo(const std::string& path) {
    Connection& c = Current();
    c.capture = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::app);
    return c.capture->good();
}

void StopCapture() { tConnection.capture.reset(); }

namespace {

// The reply bytes a packet asks for, read from its own arguments with the command list; -1 for a text reply.
int64_t ReplyBytes(const std::vector<uint8_t>& packet, const PgaCommandInfo& command, bool* text) {
    size_t at = kPgaHeaderSize;
    // An argument beyond the packet's end counts as 0, while the position still advances, so a
    // short packet is not read past its end.
    auto u32 = [&]() {
        uint32_t v = 0;
        if (at + 4 <= packet.size()) memcpy(&v, packet.data() + at, 4);
        at += 4;
        return v;
    };
    int64_t bytes = 0;
    uint32_t configs = 0;
    // Each letter of `wire` stands for one step through the arguments, in the order in which they
    // were written.
    for (const char* w = command.wire; *w != '\0'; ++w) {
        switch (*w) {
            case 'b': at += 1; break;
            case 's': at += 2; break;
            // u32() itself steps over the length, and since C++17 the right side of += is
            // evaluated first: at position 8 a length of 5 leads to 12 and then to 17.
            case 'i': case 'z': case 't': case 'n': case 'g': case 'd': case 'a': case 'q': at += u32(); break;
            // The index argument as PutIndices writes it: a length with its data, or a zero length
            // with a 4-byte offset.
            case 'x': { const uint32_t n = u32(); at += n != 0 ? n : 4; break; }
            // Here the argument's value is the number of bytes the reply will hold; the letter
            // below adds 4 reply bytes without having an argument.
            case 'o': case 'p': bytes += u32(); break;
            case 'v': bytes += 4; break;
            case 'c': configs = u32(); break;
            default: {
                const uint32_t v = u32();
                // The config count follows the config flag (eglGetConfigs, eglChooseConfig).
                if (configs != 0 && w[-1] == 'c') bytes += static_cast<int64_t>(static_cast<int32_t>(v) > 0 ? v : 0) * 4;
                break;
            }
        }
    }
    *text = command.resultBytes < 0;
    // A negative resultBytes only marks a text reply, so it must not reduce the sum of the other
    // outputs.
    return bytes + std::max(command.resultBytes, 0);
}

}  // namespace

// Sends a captured file again and returns the number of packets, or -1 on failure. Replies are
// drained after each packet, so that they do not pile up in the socket while more is sent.
long Replay(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Connection& c = Current();
    long packets = 0;
    for (;;) {
        PgaPacketHeader header;
        if (!in.read(reinterpret_cast<char*>(&header), sizeof(header))) break;
        // The length includes the header; a smaller value would make the subtraction below wrap
        // around.
        if (header.length < kPgaHeaderSize) return -1;
        std::vector<uint8_t> packet(header.length);
        memcpy(packet.data(), &header, sizeof(header));
        if (!in.read(reinterpret_cast<char*>(packet.data() + sizeof(header)), header.length - sizeof(header))) return -1;
        if (!Write(c, packet.data(), packet.size())) return -1;
        // No reply is awaited for an unknown opcode or a command of family None, as waiting for
        // one that does not come would stall the replay.
        const PgaCommandInfo* command = PgaFindCommand(header.opcode);
        if (command != nullptr && command->family != PgaFamily::None) {
            bool text = false;
            Discard(c, static_cast<uint64_t>(ReplyBytes(packet, *command, &text)));
            // Ends on a broken connection too, because Read then stores a zero in ch.
            for (char ch = 1; text && ch != '\0';) Read(c, &ch, 1);
        }
        ++packets;
    }
    // Discard and the text loop report no errors, so a connection lost while reading replies is
    // noticed here at the latest.
    return c.failed ? -1 : packets;
}

}  // namespace PgaClient

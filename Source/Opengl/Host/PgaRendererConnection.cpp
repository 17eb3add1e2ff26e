/*
 * Serves one connection on the calling thread: the header first, then as many bytes as it
 * announces, then the decoders. A decoder answers 1 to pass the packet to the next one and a
 * negative value to end the connection; other values count as served. The buffer belongs to this
 * call, so connections share nothing here.
 */
#include "Opengl/Host/PgaRendererConnection.h"

#include <cstring>
#include <memory>
#include <new>

#include "Opengl/Common/PgaPacket.h"
#include "Opengl/Common/PgaSocket.h"
#include "Opengl/Host/PgaDecode.h"
#include "QnLog/QnLog.h"

void PgaRendererServeConnection(PgaSocket* socket) {
    std::unique_ptr<uint8_t[]> buffer;
    int64_t capacity = -1;
    for (;;) {
        PgaPacketHeader header;
        int error = PgaSocketReadAll(socket, &header, sizeof(header));
        // This result ends the loop without a log line, unlike the other errors.
        if (error == -1) break;
        if (error != 0) {
            QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "Failed to read packet header from socket: err %d\n", error);
            break;
        }
        const uint32_t opcode = header.opcode;
        const uint32_t length = header.length;
        // Has to come before the body size is computed: a length of 3 less the 8 header bytes
        // would underflow.
        if (length < kPgaHeaderSize || length > kPgaMaxPacketLength) {
            QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "Malformed packet: opcode %u, len %u: bad length\n", opcode, length);
            break;
        }
        // Starting from -1, packets of 16, 64 and 32 bytes allocate twice; the third reuses the
        // 64.
        if (static_cast<int64_t>(length) > capacity) {
            buffer.reset(new (std::nothrow) uint8_t[length]);
            if (buffer == nullptr) {
                QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "Failed to allocate memory for incoming message: opcode %d, len %d\n",
                           static_cast<int>(opcode), static_cast<int>(length));
                break;
            }
            capacity = length;
        }
        // The header goes back in front, so length counts from the buffer's start.
        memcpy(buffer.get(), &header, sizeof(header));
        error = PgaSocketReadAll(socket, buffer.get() + sizeof(header), length - kPgaHeaderSize);
        if (error != 0) {
            QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "Failed to read incoming message content: opcode %d, len %d: err %d\n",
                       static_cast<int>(opcode), static_cast<int>(length), error);
            break;
        }
        int taken = PgaDecodeGles(socket, opcode, length, buffer.get());
        if (taken == 1) taken = PgaDecodeEgl(socket, opcode, length, buffer.get());
        if (taken == 1) taken = PgaDecodeCtl(socket, opcode, length, buffer.get());
        if (taken == 1) {
            QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "Unknown incoming message: opcode %d, len %d\n",
                       static_cast<int>(opcode), static_cast<int>(length));
        }
        if (taken < 0) break;
    }
}

#pragma once
// The packet loop of one renderer connection: reads each packet whole into a buffer that grows to the largest
// packet seen, offers it to the GLES, EGL and control decoders in turn, and logs an opcode none of them serves (the
// stream stays in step: every packet carries its length). Returns when the peer closes, when a read fails, or at the
// first malformed packet (a length below 8 or beyond kPgaMaxPacketLength, arguments running past the end), which is
// logged. The caller then releases what the connection's thread made and destroys the socket.

struct PgaSocket;

void PgaRendererServeConnection(PgaSocket* socket);

#pragma once
// The three decoders of the command protocol. Each takes one whole packet (header included, in the connection's
// buffer, which it may rewrite), reads the arguments of its command, calls the host operation (PgaGlesBackend.h,
// PgaEglBackend.h, PgaCtlBackend.h) on the calling thread and writes the command's outputs and result back on the
// connection. Offer a packet to PgaDecodeGles, then PgaDecodeEgl, then PgaDecodeCtl.
//
// Answers: 0 the command was carried out (whatever the host operation made of it); 1 the opcode is not this
// decoder's (outside its range, or a slot without a decoder); -1 the packet is malformed (logged): the stream can
// no longer be trusted and the connection should be closed.

#include <cstdint>

struct PgaSocket;

int PgaDecodeGles(PgaSocket* socket, uint32_t opcode, uint32_t length, uint8_t* packet);
int PgaDecodeEgl(PgaSocket* socket, uint32_t opcode, uint32_t length, uint8_t* packet);
int PgaDecodeCtl(PgaSocket* socket, uint32_t opcode, uint32_t length, uint8_t* packet);

// The renderer's call-trace flag: while it is on, every decoded command is logged (priority 3, tag "PGA") before
// and after its call. Off at start; the console's debug key toggles it from another thread.
void PgaDecodeSetTrace(bool on);
bool PgaDecodeTraceOn();

/* The test guest's input endpoints ('kbrd', 'mous', 'tuch'; GuestBus.h): each message is counted, logged decoded
   and echoed to ('inpt', 0) after a u32 of its type, unless qor.input=quiet asks for counting only (benchmarks:
   the log and the echo would cost more than the input itself). Runs on the bus thread. */
#include "Tests/Guest/GuestBus.h"
#include "Tests/Guest/Runtime.h"

static int Quiet = -1;
static uint32_t InputMessages;
static uint64_t InputBytes;
static unsigned char Echo[GUEST_BUS_MESSAGE_MAX];

void InputCounters(uint32_t* messages, uint64_t* bytes) {
    *messages = __atomic_load_n(&InputMessages, __ATOMIC_RELAXED);
    *bytes = __atomic_load_n(&InputBytes, __ATOMIC_RELAXED);
}

static void LogInput(uint32_t type, const unsigned char* body, uint32_t length) {
    uint16_t x, y;
    if (type == GUEST_BUS_KEYBOARD && length == 1) {
        GuestPrint("Input kbrd %02x", body[0]);
    } else if (type == GUEST_BUS_MOUSE && length == 5) {
        memcpy(&x, body, 2);
        memcpy(&y, body + 2, 2);
        GuestPrint("Input mous x=%04x y=%04x buttons=%u", x, y, body[4]);
    } else if (type == GUEST_BUS_TOUCH && length == 64) {
        /* "x,y" in hex for every slot, "-" for a free one (0xffff, 0xffff). */
        char text[16 * 10 + 1];
        size_t used = 0;
        for (int slot = 0; slot < 16; ++slot) {
            memcpy(&x, body + 4 * slot, 2);
            memcpy(&y, body + 4 * slot + 2, 2);
            if (x == 0xffff && y == 0xffff) {
                text[used++] = ' ';
                text[used++] = '-';
                continue;
            }
            static const char digits[] = "0123456789abcdef";
            text[used++] = ' ';
            for (int shift = 12; shift >= 0; shift -= 4) text[used++] = digits[(x >> shift) & 0xf];
            text[used++] = ',';
            for (int shift = 12; shift >= 0; shift -= 4) text[used++] = digits[(y >> shift) & 0xf];
        }
        text[used] = '\0';
        GuestPrint("Input tuch%s", text);
    } else {
        GuestPrint("Input %c%c%c%c of %u bytes", (char)(type >> 24), (char)(type >> 16), (char)(type >> 8),
                   (char)type, length);
    }
}

/* What the user pointed at, drawn where the guest understood it. */
static void Mark(uint32_t type, const unsigned char* body, uint32_t length) {
    uint16_t x, y;
    if (type == GUEST_BUS_MOUSE && length == 5 && body[4] != 0) {
        memcpy(&x, body, 2);
        memcpy(&y, body + 2, 2);
        GuestFrameBufferMark(x, y);
    } else if (type == GUEST_BUS_TOUCH && length == 64) {
        for (int slot = 0; slot < 16; ++slot) {
            memcpy(&x, body + 4 * slot, 2);
            memcpy(&y, body + 4 * slot + 2, 2);
            if (x != 0xffff || y != 0xffff) GuestFrameBufferMark(x, y);
        }
    }
}

void InputReceive(const QOR_MESG* message) {
    GUEST_BUS_HEADER header;
    memcpy(&header, message, sizeof(header));
    __atomic_add_fetch(&InputMessages, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&InputBytes, header.length, __ATOMIC_RELAXED);
    if (Quiet < 0) {
        char option[8] = "";
        GuestOption("qor.input", option, sizeof(option));
        Quiet = strcmp(option, "quiet") == 0;
    }
    if (Quiet) return;
    const unsigned char* body = (const unsigned char*)message + sizeof(header);
    LogInput(header.targetType, body, header.length);
    Mark(header.targetType, body, header.length);
    if (header.length > sizeof(Echo) - sizeof(header) - 4) return;
    const GUEST_BUS_HEADER echo = {GUEST_BUS_GUEST, 0, GUEST_BUS_INPUT_ECHO, 0, 4 + header.length, 0};
    memcpy(Echo, &echo, sizeof(echo));
    memcpy(Echo + sizeof(echo), &header.targetType, 4);
    memcpy(Echo + sizeof(echo) + 4, body, header.length);
    Host->HostMessageSend((QOR_MESG*)Echo);
}

/*
 * Gives the guest kernel its text formatting, command-line lookup, page allocation, threads and
 * sleeping, all on top of the host call table. A print goes from GuestPrint through GuestFormat,
 * which passes characters to Put and so into a bounded buffer, and then to the host's DebugPrint.
 * Threads take their stacks from GuestAllocate, whose single bump pointer all callers share. Host
 * must point at the table before code that calls through it runs.
 */
#include "Tests/Guest/Runtime.h"

const HOST_CALL_TABLE* Host;

extern char _end[];

typedef struct OUTPUT {
    char* buffer;
    size_t size;
    size_t length;
} OUTPUT;

/* Stores a character only while one byte stays free for the terminator, but counts it either way,
   so length may end up larger than size. */
static void Put(OUTPUT* out, char c) {
    if (out->length + 1 < out->size) out->buffer[out->length] = c;
    ++out->length;
}

/* The digits come out lowest first, so they are collected and then written backwards. A value of 0
   still yields one digit, and 24 bytes hold the 20 decimal digits of the largest 64-bit value plus
   a sign. */
static void PutNumber(OUTPUT* out, unsigned long long value, unsigned base, int negative, int width, char pad) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    if (negative) digits[count++] = '-';
    for (int i = count; i < width; ++i) Put(out, pad);
    while (count > 0) Put(out, digits[--count]);
}

void GuestFormat(char* buffer, size_t size, const char* format, va_list args) {
    OUTPUT out = {buffer, size, 0};
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            Put(&out, *p);
            continue;
        }
        ++p;
        char pad = ' ';
        if (*p == '0') {
            pad = '0';
            ++p;
        }
        int width = 0;
        while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        int longs = 0;
        while (*p == 'l' || *p == 'z') {
            /* One or more size letters select the 64-bit fetch below, since long and size_t are as
               wide as long long here. */
            longs += *p == 'z' ? 2 : 1;
            ++p;
        }
        switch (*p) {
            case 'd':
            case 'i': {
                long long value = longs ? va_arg(args, long long) : va_arg(args, int);
                /* Negating as unsigned also gives the right magnitude for the most negative value,
                   where a signed negation would overflow. */
                PutNumber(&out, value < 0 ? 0ull - (unsigned long long)value : (unsigned long long)value, 10,
                          value < 0, width, pad);
                break;
            }
            case 'u':
            case 'x': {
                unsigned long long value = longs ? va_arg(args, unsigned long long) : va_arg(args, unsigned);
                PutNumber(&out, value, *p == 'u' ? 10 : 16, 0, width, pad);
                break;
            }
            case 'p':
                Put(&out, '0');
                Put(&out, 'x');
                PutNumber(&out, (uintptr_t)va_arg(args, void*), 16, 0, width, pad);
                break;
            case 's': {
                const char* text = va_arg(args, const char*);
                for (const char* t = text != NULL ? text : "(null)"; *t != '\0'; ++t) Put(&out, *t);
                break;
            }
            case 'c':
                Put(&out, (char)va_arg(args, int));
                break;
            case '%':
                Put(&out, '%');
                break;
            default:
                return;
        }
    }
    /* After truncation the length lies past the buffer, so the terminator then goes into the last
       byte. */
    if (size != 0) buffer[out.length < size ? out.length : size - 1] = '\0';
}

void GuestPrint(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    GuestFormat(text, sizeof(text), format, args);
    va_end(args);
    Host->DebugPrint("guest", text);
}

int GuestOption(const char* name, char* value, size_t size) {
    const char* line = Host->GuestGetCommandLine();
    const size_t nameLength = strlen(name);
    for (const char* p = line; *p != '\0';) {
        while (*p == ' ') ++p;
        const char* word = p;
        while (*p != '\0' && *p != ' ') ++p;
        /* The '=' must follow the name directly, so "qor" does not match "qor.scenario=boot". The
           first matching word wins. */
        if ((size_t)(p - word) > nameLength && memcmp(word, name, nameLength) == 0 && word[nameLength] == '=') {
            size_t length = (size_t)(p - word) - nameLength - 1;
            if (length >= size) length = size - 1;
            memcpy(value, word + nameLength + 1, length);
            value[length] = '\0';
            return 1;
        }
    }
    return 0;
}

void* GuestAllocate(uint32_t bytes) {
    static uintptr_t next;
    /* Rounds up to whole pages: 1 byte takes 4096, 4097 bytes take 8192. */
    const uintptr_t size = ((uintptr_t)bytes + 4095) & ~(uintptr_t)4095;
    uintptr_t expected = __atomic_load_n(&next, __ATOMIC_RELAXED);
    uintptr_t start;
    do {
        /* Zero means that nothing has been handed out yet, so the range starts at the image's end.
           A failed exchange reloads expected and start is worked out again, so two threads cannot
           get the same pages. */
        start = expected != 0 ? expected : (uintptr_t)_end;
    } while (!__atomic_compare_exchange_n(&next, &expected, start + size, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    GUEST_CHECK(start + size <= Host->GuestGetRamDiskBase());
    return (void*)start;
}

void GuestThreadCreate(GUEST_THREAD* thread, KERNEL_THREAD_ENTRY entry, void* argument, int interruptsEnabled) {
    thread->stack = GuestAllocate(GUEST_THREAD_STACK_SIZE);
    /* Cleared before its address goes to the host. The structure has to stay in place while the
       thread lives, because the host works on this word. */
    thread->state = 0;
    thread->handle = Host->KernelThreadCreate(thread->stack, GUEST_THREAD_STACK_SIZE, entry, argument, &thread->state,
                                              interruptsEnabled);
}

void GuestThreadStart(GUEST_THREAD* thread, KERNEL_THREAD_ENTRY entry, void* argument, int interruptsEnabled) {
    GuestThreadCreate(thread, entry, argument, interruptsEnabled);
    Host->KernelThreadStart(thread->handle);
}

void GuestThreadJoin(GUEST_THREAD* thread) {
    Host->KernelThreadJoin(thread->handle);
    thread->handle = NULL;
}

void GuestSleep(int milliseconds) {
    Host->ScheduleSetState(1);
    Host->ScheduleTimeout(milliseconds);
}

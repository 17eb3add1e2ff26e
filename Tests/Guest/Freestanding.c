/* The memory and string functions that freestanding guest code (the test guest kernel and the test user program)
   and the compiler's own copies and clears need. */
#include "Tests/Guest/Freestanding.h"

/* The string instructions: as fast as the processor moves memory (a byte loop made every block and bus copy of the
   guest many times slower than the host's side). */
void* memset(void* target, int value, size_t length) {
    void* to = target;
    __asm__ volatile("rep stosb" : "+D"(to), "+c"(length) : "a"(value) : "memory");
    return target;
}

void* memcpy(void* target, const void* source, size_t length) {
    void* to = target;
    __asm__ volatile("rep movsb" : "+D"(to), "+S"(source), "+c"(length) : : "memory");
    return target;
}

void* memmove(void* target, const void* source, size_t length) {
    unsigned char* to = target;
    const unsigned char* from = source;
    if (to < from) {
        for (size_t i = 0; i < length; ++i) to[i] = from[i];
    } else {
        for (size_t i = length; i > 0; --i) to[i - 1] = from[i - 1];
    }
    return target;
}

int memcmp(const void* a, const void* b, size_t length) {
    const unsigned char* x = a;
    const unsigned char* y = b;
    for (size_t i = 0; i < length; ++i) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

size_t strlen(const char* text) {
    size_t length = 0;
    while (text[length] != '\0') ++length;
    return length;
}

int strcmp(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return (unsigned char)*a - (unsigned char)*b;
}

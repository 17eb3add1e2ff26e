#pragma once
/* The memory and string functions of freestanding guest code. */
#include <stddef.h>

void* memset(void* target, int value, size_t length);
void* memcpy(void* target, const void* source, size_t length);
void* memmove(void* target, const void* source, size_t length);
int memcmp(const void* a, const void* b, size_t length);
size_t strlen(const char* text);
int strcmp(const char* a, const char* b);

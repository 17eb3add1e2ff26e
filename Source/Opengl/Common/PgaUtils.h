#pragma once
// Small functions shared by the encoding (guest) and decoding (host) sides of the command protocol: sizes of GL
// types, query parameters and pixels, EGL attribute lists, packing of client arrays and shader texts, and the
// number format of the renderer's statistics line. Unknown values are logged (tag "PGA") and answered as stated.

#include <cstdint>

// Bytes of one component (GL_BYTE 1 ... GL_FLOAT_MAT4 64); 0 after a log line for a type it does not know
// (GL_UNSIGNED_INT included).
int PgaSizeof(unsigned type);
// Number of values a get query yields for the parameter name (16 for the matrices, 4 for colours ...); 1 for
// every other name, after a log line when the name is not one of the 236 it knows.
int PgaUtilsParamSize(unsigned pname);
// Value of the first (name, value) pair naming attribute before EGL_NONE; the default when there is none.
int PgaUtilsGetAttribFromList(const int* list, int attribute, int defaultValue);
// Bytes of an EGL_NONE-terminated pair list, the terminator included; 0 for a null list.
int PgaUtilsCalcAttribListSize(const int* list);
// Gathers a client array into destination: elements of components x PgaSizeof(type) bytes, taken every stride bytes
// (0: packed), until at least byteLength bytes are written.
void PgaUtilsPackPointerData(void* destination, const void* source, int components, unsigned type, int stride,
                             int byteLength);
// Writes the strings one after another as one NUL-terminated text; a length is taken from lengths when given and
// not negative, else the string's own; a null string adds nothing. Returns count.
int PgaUtilsPackStrings(char* destination, const char* const* strings, const int* lengths, int count);
// The sum of the lengths PgaUtilsPackStrings takes, without the NUL.
int PgaUtilsCalcShaderSourceLen(const char* const* strings, const int* lengths, int count);
// Bits per pixel of a format and type.
int PgaUtilsPixelBitSize(unsigned format, unsigned type);
// "512 ", "9K", "976M", "9G": the value in bytes with a unit chosen by its count of decimal digits. The buffer
// holds at least 16 bytes.
void PgaUtilsFormatNumber(char* text, uint64_t value);

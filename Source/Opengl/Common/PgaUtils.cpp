/*
 * Answers size questions about GL and EGL data and packs client data into contiguous buffers. The
 * functions keep no state and fall into pairs that must agree: PgaSizeof sets the element size
 * PgaUtilsPackPointerData copies by, and StringLength gives both the shader text length and the
 * bytes actually packed. Destination buffers belong to the caller, who has to size them
 * beforehand, since no function here checks their capacity.
 */
#include "Opengl/Common/PgaUtils.h"

#include <cstdio>
#include <cstring>

#include "QnLog/QnLog.h"

namespace {

// GL and EGL values these functions know.
enum : unsigned {
    kGlByte = 0x1400, kGlUnsignedByte = 0x1401, kGlShort = 0x1402, kGlUnsignedShort = 0x1403, kGlInt = 0x1404,
    kGlUnsignedInt = 0x1405, kGlFloat = 0x1406, kGlFixed = 0x140C, kGlHalfFloatOes = 0x8D61,
    kGlFloatVec2 = 0x8B50, kGlFloatVec3 = 0x8B51, kGlFloatVec4 = 0x8B52, kGlIntVec2 = 0x8B53, kGlIntVec3 = 0x8B54,
    kGlIntVec4 = 0x8B55, kGlBool = 0x8B56, kGlBoolVec2 = 0x8B57, kGlBoolVec3 = 0x8B58, kGlBoolVec4 = 0x8B59,
    kGlFloatMat2 = 0x8B5A, kGlFloatMat3 = 0x8B5B, kGlFloatMat4 = 0x8B5C, kGlSampler2D = 0x8B5E,
    kGlSamplerCube = 0x8B60,
    kGlUnsignedShort4444 = 0x8033, kGlUnsignedShort5551 = 0x8034, kGlUnsignedShort565 = 0x8363,
    kGlUnsignedInt248Oes = 0x84FA,
    kGlDepthComponent = 0x1902, kGlAlpha = 0x1906, kGlRgb = 0x1907, kGlRgba = 0x1908, kGlLuminance = 0x1909,
    kGlLuminanceAlpha = 0x190A, kGlDepthStencilOes = 0x84F9, kGlBgra = 0x80E1,
    kEglNone = 0x3038,
};

// The parameter names PgaUtilsParamSize knows, as inclusive ranges.
struct NameRange {
    unsigned first, last;
};
// Decides only whether a name is known, not how many values it has. A new name with several values
// needs an entry here and a case in PgaUtilsParamSize; with the case alone it would still be
// answered 1.
constexpr NameRange kKnownParams[] = {
    {0xB00, 0xB00}, {0xB02, 0xB03}, {0xB10, 0xB12}, {0xB21, 0xB22}, {0xB45, 0xB46}, {0xB52, 0xB54},
    {0xB57, 0xB57}, {0xB62, 0xB66}, {0xB70, 0xB70}, {0xB72, 0xB74}, {0xB90, 0xB98}, {0xBA0, 0xBA0},
    {0xBA2, 0xBA8}, {0xBC0, 0xBC2}, {0xBE0, 0xBE2}, {0xBF0, 0xBF0}, {0xBF2, 0xBF2}, {0xC10, 0xC11},
    {0xC22, 0xC23}, {0xC50, 0xC51}, {0xCF5, 0xCF5}, {0xD05, 0xD05}, {0xD1C, 0xD1C}, {0xD31, 0xD33},
    {0xD36, 0xD36}, {0xD38, 0xD3A}, {0xD50, 0xD50}, {0xD52, 0xD57}, {0xDE1, 0xDE1}, {0x1200, 0x1209},
    {0x1600, 0x1602}, {0x2200, 0x2201}, {0x2500, 0x2500}, {0x2800, 0x2803}, {0x2A00, 0x2A00},
    {0x3000, 0x3005}, {0x8005, 0x8005}, {0x8009, 0x8009}, {0x8037, 0x8038}, {0x803A, 0x803A},
    {0x8069, 0x8069}, {0x8074, 0x8074}, {0x8076, 0x8076}, {0x8078, 0x8078}, {0x807A, 0x807C},
    {0x8081, 0x8083}, {0x8088, 0x808A}, {0x809E, 0x80A0}, {0x80A8, 0x80AB}, {0x80C8, 0x80CB},
    {0x8126, 0x8129}, {0x8191, 0x8192}, {0x846D, 0x846E}, {0x84E0, 0x84E2}, {0x84E8, 0x84E8},
    {0x84F3, 0x84F4}, {0x8514, 0x8514}, {0x851C, 0x851C}, {0x8571, 0x8573}, {0x8580, 0x8582},
    {0x8588, 0x858A}, {0x8590, 0x8592}, {0x8598, 0x859A}, {0x8622, 0x8626}, {0x8645, 0x8645},
    {0x86A2, 0x86A2}, {0x8800, 0x8803}, {0x883D, 0x883D}, {0x8861, 0x8862}, {0x8869, 0x886A},
    {0x8872, 0x8872}, {0x8894, 0x8894}, {0x8896, 0x8896}, {0x8898, 0x8898}, {0x889A, 0x889A},
    {0x889F, 0x889F}, {0x898A, 0x898B}, {0x8B4C, 0x8B4D}, {0x8B4F, 0x8B4F}, {0x8B80, 0x8B86},
    {0x8B88, 0x8B89}, {0x8B8B, 0x8B8B}, {0x8B8D, 0x8B8D}, {0x8B9A, 0x8B9B}, {0x8B9D, 0x8B9D},
    {0x8B9F, 0x8B9F}, {0x8BD2, 0x8BDB}, {0x8CA3, 0x8CA7}, {0x8CD0, 0x8CD3}, {0x8D42, 0x8D44},
    {0x8D50, 0x8D55}, {0x8D67, 0x8D68}, {0x8DF9, 0x8DFD},
};

// Both ends of a range count: 0xB11 is found through {0xB10, 0xB12}. The scan is linear and does
// not depend on the order of the table.
bool KnownParam(unsigned pname) {
    for (const NameRange& range : kKnownParams) {
        if (pname >= range.first && pname <= range.last) return true;
    }
    return false;
}

}  // namespace

int PgaSizeof(unsigned type) {
    switch (type) {
        case kGlByte:
        case kGlUnsignedByte: return 1;
        case kGlShort:
        case kGlUnsignedShort:
        case kGlHalfFloatOes: return 2;
        case kGlInt:
        case kGlFloat:
        case kGlFixed:
        // Booleans and samplers take 4 bytes because GL sets such uniforms through int or float
        // values, a sampler's being its texture unit.
        case kGlBool:
        case kGlSampler2D:
        case kGlSamplerCube: return 4;
        case kGlFloatVec2:
        case kGlIntVec2:
        case kGlBoolVec2: return 8;
        case kGlFloatVec3:
        case kGlIntVec3:
        case kGlBoolVec3: return 12;
        case kGlFloatVec4:
        case kGlIntVec4:
        case kGlBoolVec4:
        case kGlFloatMat2: return 16;
        // Nine floats of 4 bytes.
        case kGlFloatMat3: return 36;
        case kGlFloatMat4: return 64;
        default:
            QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "**** ERROR unknown type 0x%x (%s,%d)\n", type, "PgaSizeof", 93);
            return 0;
    }
}

int PgaUtilsParamSize(unsigned pname) {
    // Checked first, so an unknown name is logged, while a known name with a single value reaches
    // the default case silently.
    if (!KnownParam(pname)) {
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "PgaUtilsParamSize: unknown param %#x\n", pname);
        return 1;
    }
    switch (pname) {
        case 0xBA6: case 0xBA7: case 0xBA8: return 16;
        case 0xB00: case 0xB03: case 0xB53: case 0xB66: case 0xBA2: case 0xC10: case 0xC22: case 0xC23:
        case 0x1200: case 0x1201: case 0x1202: case 0x1203: case 0x1600: case 0x1602: case 0x2201: case 0x8005:
        case 0x8626: case 0x8B9D: return 4;
        case 0xB02: case 0x1204: case 0x8129: return 3;
        case 0xB12: case 0xB22: case 0xB70: case 0xD3A: case 0x846D: case 0x846E: return 2;
        default: return 1;
    }
}

int PgaUtilsGetAttribFromList(const int* list, int attribute, int defaultValue) {
    if (list == nullptr) return defaultValue;
    // Steps over whole pairs, so a value that happens to equal EGL_NONE does not end the search.
    // The list must have EGL_NONE in a name position, or the loop runs past its end. With
    // duplicate names the first one wins.
    for (; static_cast<unsigned>(list[0]) != kEglNone; list += 2) {
        if (list[0] == attribute) return list[1];
    }
    return defaultValue;
}

int PgaUtilsCalcAttribListSize(const int* list) {
    if (list == nullptr) return 0;
    int pairs = 0;
    while (static_cast<unsigned>(list[2 * pairs]) != kEglNone) ++pairs;
    // Each pair is two 4-byte ints and the terminator one more: {0x3024, 8, EGL_NONE} has one pair
    // and gives 12, a list holding only EGL_NONE gives 4.
    return 4 * (2 * pairs + 1);
}

void PgaUtilsPackPointerData(void* destination, const void* source, int components, unsigned type, int stride,
                             int byteLength) {
    const int element = components * PgaSizeof(type);
    // An unknown type has size 0 and ends here with nothing copied; in the loop below, an element
    // of 0 would never advance.
    if (element <= 0 || byteLength <= 0) return;
    // The source is already contiguous, so exactly byteLength bytes go over in one copy.
    if (stride == 0 || stride == element) {
        memcpy(destination, source, static_cast<size_t>(byteLength));
        return;
    }
    char* to = static_cast<char*>(destination);
    const char* from = static_cast<const char*>(source);
    // Whole elements are copied, so the destination needs byteLength rounded up to a multiple of
    // element. Three floats with stride 20 and byteLength 24 take source offsets 0 and 20 to
    // destination offsets 0 and 12; a byteLength of 20 would also write 24 bytes.
    for (int written = 0; written < byteLength; written += element) {
        memcpy(to, from, static_cast<size_t>(element));
        to += element;
        from += stride;
    }
}

namespace {

// The null test comes first, so a null string counts as 0 even when lengths gives it a positive
// value.
int StringLength(const char* const* strings, const int* lengths, int i) {
    if (strings[i] == nullptr) return 0;
    if (lengths != nullptr && lengths[i] >= 0) return lengths[i];
    return static_cast<int>(strlen(strings[i]));
}

}  // namespace

// The destination needs the result of PgaUtilsCalcShaderSourceLen plus one byte for the NUL. The
// strings "ab" and "cde" with lengths {-1, 2} become "abcd": total 4, buffer 5. A count of 0
// writes just the NUL.
int PgaUtilsPackStrings(char* destination, const char* const* strings, const int* lengths, int count) {
    for (int i = 0; i < count; ++i) {
        const int length = StringLength(strings, lengths, i);
        if (length > 0) memcpy(destination, strings[i], static_cast<size_t>(length));
        destination += length;
    }
    *destination = '\0';
    return count;
}

int PgaUtilsCalcShaderSourceLen(const char* const* strings, const int* lengths, int count) {
    int total = 0;
    for (int i = 0; i < count; ++i) total += StringLength(strings, lengths, i);
    return total;
}

int PgaUtilsPixelBitSize(unsigned format, unsigned type) {
    // The types listed here are answered without looking at format, so an unknown format is not
    // logged for them. A 5-6-5 pixel, for example, holds its three components in one 16-bit unit.
    switch (type) {
        case kGlInt: case kGlUnsignedInt: case kGlFloat: case kGlFixed: case kGlUnsignedInt248Oes: return 32;
        case kGlShort: case kGlUnsignedShort: case kGlUnsignedShort4444: case kGlUnsignedShort5551:
        case kGlUnsignedShort565: case 0x8056: case 0x8057: case 0x8D62: return 16;
        default: break;
    }
    int componentBits = 8;
    if (type != kGlByte && type != kGlUnsignedByte) {
        QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "PgaUtilsPixelBitSize: unknown pixel type - assuming pixel data 0\n");
        // Zero bits per component makes the result 0 for every format below.
        componentBits = 0;
    }
    // Only byte components give a nonzero result from here on: RGB yields 24 bits, RGBA 32.
    switch (format) {
        case kGlDepthComponent: case kGlAlpha: case kGlLuminance: case kGlDepthStencilOes: return componentBits;
        case kGlLuminanceAlpha: return 2 * componentBits;
        case kGlRgb: return 3 * componentBits;
        case kGlRgba: case kGlBgra: return 4 * componentBits;
        default:
            QnLogPrint(QN_LOG_ERROR, kQnLogTagPga, "PgaUtilsPixelBitSize: unknown pixel format...\n");
            return 0;
    }
}

void PgaUtilsFormatNumber(char* text, uint64_t value) {
    // Starts at 1 so that the value 0 counts as one digit and prints as "0 ".
    int digits = 1;
    for (uint64_t rest = value / 10; rest != 0; rest /= 10) ++digits;
    uint64_t shown = value;
    const char* unit = " ";
    // Digits pick the unit, but the division is binary: 9999 stays "9999 ", 10000 has five digits
    // and becomes 10000 >> 10, "9K". Below the G step this keeps the number to four digits, at
    // most 9765K or 9536M.
    if (digits >= 11) {
        shown = value >> 30;
        unit = "G";
    } else if (digits >= 8) {
        shown = value >> 20;
        unit = "M";
    } else if (digits >= 5) {
        shown = value >> 10;
        unit = "K";
    }
    sprintf(text, "%d%s", static_cast<int>(static_cast<uint32_t>(shown)), unit);
}

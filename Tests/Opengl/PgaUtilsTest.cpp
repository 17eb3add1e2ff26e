/*
 * Checks the size, attribute list, packing, pixel and number helpers by calling them directly on
 * fixed inputs and comparing with written-out answers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Opengl/Common/PgaUtils.h"

TEST(PgaUtils, TypeAndParameterSizes) {
    struct Case {
        unsigned value;
        int expected;
    };
    for (const Case& c : {Case {0x1400, 1}, Case {0x1402, 2}, Case {0x8D61, 2}, Case {0x140C, 4},
                          Case {0x8B5A, 16}, Case {0x8B5B, 36}, Case {0x8B5C, 64}, Case {0x8B60, 4},
                          Case {0x1405, 0}}) {
        EXPECT_EQ(PgaSizeof(c.value), c.expected) << std::hex << c.value;
    }
    for (const Case& c : {Case {0x0BA2, 4}, Case {0x0BA6, 16}, Case {0x1204, 3}, Case {0x846E, 2},
                          Case {0x8B9D, 4}, Case {0x0B21, 1}, Case {0x8DFD, 1}, Case {0x1234, 1}}) {
        EXPECT_EQ(PgaUtilsParamSize(c.value), c.expected) << std::hex << c.value;
    }
}

TEST(PgaUtils, AttributeLists) {
    const int list[] = {0x3057, 64, 0x3056, 32, 0x3038};
    // The list is key and value pairs up to 0x3038: the search passes 0x3057 and answers 32. A
    // missing key or a null list gives the caller's default.
    EXPECT_EQ(PgaUtilsGetAttribFromList(list, 0x3056, -1), 32);
    EXPECT_EQ(PgaUtilsGetAttribFromList(list, 0x3080, -1), -1);
    EXPECT_EQ(PgaUtilsGetAttribFromList(nullptr, 0x3056, 7), 7);
    // The terminator counts: five ints of 4 bytes make 20.
    EXPECT_EQ(PgaUtilsCalcAttribListSize(list), 20);
    EXPECT_EQ(PgaUtilsCalcAttribListSize(nullptr), 0);
}

TEST(PgaUtils, PackingClientArraysAndShaderText) {
    // Two floats per element every 12 bytes: the third float of each element is left out.
    const float interleaved[] = {1, 2, 99, 3, 4, 99, 5, 6, 99};
    float packed[6] = {};
    PgaUtilsPackPointerData(packed, interleaved, 2, 0x1406, 12, 24);
    EXPECT_EQ(std::vector<float>(packed, packed + 6), (std::vector<float> {1, 2, 3, 4, 5, 6}));
    // Stride 0 means tightly packed, so the 24 bytes are copied as they lie and the 99 skipped
    // above now lands at index 2.
    PgaUtilsPackPointerData(packed, interleaved, 3, 0x1406, 0, 24);
    EXPECT_EQ(packed[2], 99);

    const char* strings[] = {"void main", nullptr, "() {}xyz"};
    const int lengths[] = {-1, 3, 5};
    char text[64];
    // A negative length means up to the NUL, and a null string adds nothing whatever its length
    // says: 9 + 0 + 5 = 14.
    EXPECT_EQ(PgaUtilsCalcShaderSourceLen(strings, lengths, 3), 14);
    EXPECT_EQ(PgaUtilsPackStrings(text, strings, lengths, 3), 3);
    EXPECT_STREQ(text, "void main() {}");
    // Without lengths each string counts in full: 9 + 0 + 8 = 17.
    EXPECT_EQ(PgaUtilsCalcShaderSourceLen(strings, nullptr, 3), 17);
}

TEST(PgaUtils, PixelSizes) {
    struct Case {
        unsigned format, type;
        int bits;
    };
    // The last two cases show that an unknown format or an unknown type gives 0 bits.
    for (const Case& c : {Case {0x1908, 0x1401, 32}, Case {0x1907, 0x1401, 24}, Case {0x190A, 0x1401, 16},
                          Case {0x1906, 0x1401, 8}, Case {0x1907, 0x8363, 16}, Case {0x1908, 0x1406, 32},
                          Case {0x84F9, 0x84FA, 32}, Case {0x1234, 0x1401, 0}, Case {0x1908, 0x1234, 0}}) {
        EXPECT_EQ(PgaUtilsPixelBitSize(c.format, c.type), c.bits) << std::hex << c.format << " " << c.type;
    }
}

TEST(PgaUtils, NumberFormat) {
    struct Case {
        uint64_t value;
        const char* text;
    };
    // The unit changes at powers of ten but the division is by 1024, rounded down: 10000 / 1024
    // gives 9K, while 1048576 is still below 10000000 and so stays 1024K. Plain numbers keep a
    // trailing space.
    for (const Case& c : {Case {0, "0 "}, Case {512, "512 "}, Case {9999, "9999 "}, Case {10000, "9K"},
                          Case {999999, "976K"}, Case {1048576, "1024K"}, Case {10000000, "9M"},
                          Case {9999999999, "9536M"}, Case {10000000000, "9G"}}) {
        char text[32];
        PgaUtilsFormatNumber(text, c.value);
        EXPECT_STREQ(text, c.text) << c.value;
    }
}

// The opcode list's own invariants, against the numbering the protocol publishes: GLES opcodes name the entry
// points in byte order, the slots without a decoder, the two trace families, and the reply shapes.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "Opengl/Common/PgaCommandList.h"
#include "Opengl/Common/PgaPacket.h"

namespace {

// Both ends are included, so Range(4001, 4004) holds four values. A first above last gives an
// empty set, and last must stay below the uint32_t maximum, or the loop could not end.
std::set<uint32_t> Range(uint32_t first, uint32_t last) {
    std::set<uint32_t> values;
    for (uint32_t v = first; v <= last; ++v) values.insert(v);
    return values;
}

// The set drops duplicates, so the sizes checked below count distinct opcodes. The predicate is a
// plain function pointer, so a lambda passed here must capture nothing.
std::set<uint32_t> Opcodes(bool (*keep)(const PgaCommandInfo&)) {
    std::set<uint32_t> opcodes;
    for (size_t i = 0; i < kPgaCommandCount; ++i) {
        if (keep(kPgaCommands[i])) opcodes.insert(kPgaCommands[i].opcode);
    }
    return opcodes;
}

// One of the four letters anywhere in the wire string is enough: "hcuv" counts, "q" does not.
bool HasOutputs(const PgaCommandInfo& c) { return strpbrk(c.wire, "opvc") != nullptr; }

}  // namespace

TEST(PgaCommandTable, GlesNamesInByteOrderWithRisingOpcodes) {
    std::string previous;
    uint32_t expected = kPgaGlesFirstOpcode;
    // Stops at the first opcode past the GLES block, so the table must list that block first.
    // Slots without a decoder are walked too and must keep their place in numbering and name
    // order.
    for (size_t i = 0; i < kPgaCommandCount && kPgaCommands[i].opcode <= kPgaGlesLastOpcode; ++i) {
        const PgaCommandInfo& c = kPgaCommands[i];
        EXPECT_EQ(c.opcode, expected++);
        EXPECT_LT(previous, c.name) << c.opcode;  // std::string compares bytes: upper case first
        previous = c.name;
    }
    // Catches a block that ends early, which the loop alone would accept: expected is one past the
    // last opcode seen.
    EXPECT_EQ(expected, kPgaGlesLastOpcode + 1);
    // Decided at the first differing byte, 'I' (0x49) against 'i' (0x69).
    EXPECT_LT(std::string("glGetProgramInfoLog"), std::string("glGetProgramiv"));
    EXPECT_EQ(PgaFindCommand(2317)->name, std::string("glShaderSource"));
    EXPECT_EQ(PgaFindCommand(2395)->name, std::string("glViewport"));
}

TEST(PgaCommandTable, SlotsWithoutDecoder) {
    // The numbering's gaps, as published.
    std::set<uint32_t> gaps {2005, 2013, 2037, 2040, 2047, 2052, 2054, 2063, 2065, 2068, 2074, 2084, 2086, 2103,
                             2132, 2134, 2141, 2144, 2148, 2157, 2166, 2186, 2216, 2224, 2245, 2247, 2271, 2295,
                             2297, 2301, 2345, 2355, 2378, 2389, 2392};
    // The first pair fixes the element type for the bare braces after it. Ends are inclusive:
    // {2105, 2118} adds 14 opcodes.
    for (auto [first, last] : {std::pair {2057, 2059}, {2089, 2090}, {2099, 2100}, {2105, 2118}, {2120, 2121},
                               {2162, 2164}, {2179, 2184}, {2200, 2202}, {2254, 2256}, {2261, 2264}, {2286, 2288},
                               {2313, 2314}, {2318, 2319}, {2326, 2327}, {2338, 2343}}) {
        const auto range = Range(first, last);
        gaps.insert(range.begin(), range.end());
    }
    gaps.insert({3008, 3031});
    // Set equality fails both for a gap that gains a decoder and for a decoder that is lost. The
    // totals interlock: 92 GLES gaps + 219 + 85 make the 396 opcodes from 2000 to 2395, so moving
    // an opcode to another family changes two of these checks.
    EXPECT_EQ(Opcodes([](const PgaCommandInfo& c) { return c.family == PgaFamily::None; }), gaps);
    EXPECT_EQ(Opcodes([](const PgaCommandInfo& c) { return c.family == PgaFamily::Gl; }).size(), 219u);
    EXPECT_EQ(Opcodes([](const PgaCommandInfo& c) { return c.family == PgaFamily::Gl2; }).size(), 85u);
    EXPECT_EQ(Opcodes([](const PgaCommandInfo& c) { return c.family == PgaFamily::Egl; }).size(), 32u);
    EXPECT_EQ(Opcodes([](const PgaCommandInfo& c) { return c.family == PgaFamily::Ctl; }), Range(4001, 4004));
    for (uint32_t opcode : {1999u, 2396u, 2999u, 3034u, 4000u, 4005u, 5000u}) EXPECT_EQ(PgaFindCommand(opcode), nullptr);
}

TEST(PgaCommandTable, GlesReplyShapes) {
    const auto gles = [](const PgaCommandInfo& c) {
        return c.family == PgaFamily::Gl || c.family == PgaFamily::Gl2;
    };
    std::set<uint32_t> outputsOnly {2140, 2142, 2143, 2145, 2146, 2147, 2298};
    for (uint32_t opcode = 2151; opcode <= 2212; ++opcode) {
        const PgaCommandInfo* c = PgaFindCommand(opcode);
        // Of the four exceptions, 2154, 2165 and 2207 return a 4-byte result instead; 2195 has
        // neither outputs nor a result.
        if (c->family != PgaFamily::None && opcode != 2154 && opcode != 2165 && opcode != 2195 && opcode != 2207)
            outputsOnly.insert(opcode);
    }
    const std::set<uint32_t> result4 {2024, 2025, 2060, 2061, 2154, 2165, 2207};
    const std::set<uint32_t> result1 {2214, 2215, 2217, 2218, 2219, 2220, 2221, 2222, 2223};
    for (size_t i = 0; i < kPgaCommandCount; ++i) {
        const PgaCommandInfo& c = kPgaCommands[i];
        if (!gles(c)) continue;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HasOutputs(c), outputsOnly.count(c.opcode) == 1);
        // An opcode in neither set must have 0 result bytes, so a new command with a result has to
        // be listed above.
        EXPECT_EQ(c.resultBytes, result4.count(c.opcode) ? 4 : result1.count(c.opcode) ? 1 : 0);
    }
}

TEST(PgaCommandTable, EglAndControlReplyShapes) {
    for (size_t i = 0; i < kPgaCommandCount; ++i) {
        const PgaCommandInfo& c = kPgaCommands[i];
        // Also skips the slots without a decoder, 3008 and 3031, whose family is None.
        if (c.family != PgaFamily::Egl && c.family != PgaFamily::Ctl) continue;
        SCOPED_TRACE(c.name);
        // 4 is the rule and three opcodes depart from it: 3004 gives -1, 3010 and 4004 give 0.
        const int expected = c.opcode == 3004 ? -1 : c.opcode == 3010 || c.opcode == 4004 ? 0 : 4;
        EXPECT_EQ(c.resultBytes, expected);
    }
    EXPECT_STREQ(PgaFindCommand(3002)->wire, "hvv");
    EXPECT_STREQ(PgaFindCommand(3005)->wire, "hcuv");
    EXPECT_STREQ(PgaFindCommand(3006)->wire, "hacuv");
    EXPECT_STREQ(PgaFindCommand(3009)->call, "ctl_eglCreatePbufferSurface");
    EXPECT_STREQ(PgaFindCommand(3022)->call, "ctl_eglCreateContext");
    EXPECT_STREQ(PgaFindCommand(3033)->wire, "q");
}

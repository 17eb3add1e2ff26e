// Reassembly of the guest's IPv4 fragments before the NAT stack sees them: whole datagrams come out once, with a
// valid header; overlapping, oversized, stale and malformed fragments never do.

#include "Core/Network/NetworkFragments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Frame = std::vector<uint8_t>;

std::vector<Frame> Delivered;

void Collect(const uint8_t* frame, size_t length) { Delivered.emplace_back(frame, frame + length); }

uint16_t Read16(const Frame& frame, size_t at) { return static_cast<uint16_t>(frame[at] << 8 | frame[at + 1]); }

void Put16(Frame& frame, size_t at, uint16_t value) {
    frame[at] = static_cast<uint8_t>(value >> 8);
    frame[at + 1] = static_cast<uint8_t>(value);
}

// One's-complement sum over the IPv4 header: 0xffff when its checksum is right.
uint16_t HeaderSum(const Frame& frame) {
    const size_t headerLength = (frame[14] & 0x0f) * 4u;
    uint32_t sum = 0;
    for (size_t i = 0; i < headerLength; i += 2) sum += Read16(frame, 14 + i);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// A fragment of datagram id from 10.0.2.15 to 10.0.2.2 (UDP): payload bytes [offset, offset + length) of a payload
// whose byte i is i % 251.
Frame Fragment(uint16_t id, size_t offset, size_t length, bool more, size_t optionWords = 0) {
    const size_t headerLength = 20 + 4 * optionWords;
    Frame frame(14 + headerLength + length, 0);
    for (int i = 0; i < 6; ++i) frame[i] = static_cast<uint8_t>(0x52 + i);
    frame[12] = 0x08;
    Put16(frame, 14, static_cast<uint16_t>(0x4000 | (headerLength / 4) << 8));
    Put16(frame, 16, static_cast<uint16_t>(headerLength + length));
    Put16(frame, 18, id);
    Put16(frame, 20, static_cast<uint16_t>((more ? 0x2000 : 0) | offset / 8));
    frame[22] = 64;
    frame[23] = 17;
    const uint8_t addresses[8] = {10, 0, 2, 15, 10, 0, 2, 2};
    std::copy(addresses, addresses + 8, frame.begin() + 26);
    for (size_t i = 0; i < 4 * optionWords; ++i) frame[34 + i] = 1;  // no-operation options
    for (size_t i = 0; i < length; ++i) frame[14 + headerLength + i] = static_cast<uint8_t>((offset + i) % 251);
    Put16(frame, 24, static_cast<uint16_t>(~HeaderSum(frame)));
    return frame;
}

Frame Corrupt(Frame frame, size_t at) {
    frame[at] ^= 0x10;
    return frame;
}

class Fragments : public ::testing::Test {
protected:
    void SetUp() override { Delivered.clear(); }
    void input(const Frame& frame, int64_t nowMs = 0) {
        NetworkFragmentsInput(frame.data(), frame.size(), nowMs, Collect);
    }
    // The datagram id of total payload length as one frame, checked.
    void expectWhole(const Frame& frame, size_t payloadLength, size_t optionWords = 0) {
        const size_t headerLength = 20 + 4 * optionWords;
        ASSERT_EQ(frame.size(), 14 + headerLength + payloadLength);
        EXPECT_EQ(Read16(frame, 16), headerLength + payloadLength);
        EXPECT_EQ(Read16(frame, 20), 0u) << "fragment flags and offset";
        EXPECT_EQ(HeaderSum(frame), 0xffff);
        for (size_t i = 0; i < payloadLength; ++i) {
            ASSERT_EQ(frame[14 + headerLength + i], i % 251) << "payload byte " << i;
        }
    }
};

TEST_F(Fragments, WholeFramesPassUnchanged) {
    const std::vector<Frame> frames = {Fragment(1, 0, 100, false), Frame(14, 0xee), Frame(60, 0x08), Frame {1, 2, 3}};
    for (const Frame& frame : frames) input(frame);
    EXPECT_EQ(Delivered, frames);
}

TEST_F(Fragments, JoinsADatagramInAnyOrder) {
    const struct {
        const char* order;
        std::vector<Frame> fragments;
        size_t length;
        size_t optionWords;
    } cases[] = {
        {"in order",
         {Fragment(7, 0, 1480, true), Fragment(7, 1480, 1480, true), Fragment(7, 2960, 40, false)},
         3000,
         0},
        {"last first", {Fragment(8, 1480, 20, false), Fragment(8, 0, 1480, true)}, 1500, 0},
        {"first last",
         {Fragment(9, 800, 800, true), Fragment(9, 1600, 7, false), Fragment(9, 0, 800, true, 2)},
         1607,
         2},
        {"up to 64 KiB", {Fragment(10, 0, 32768, true), Fragment(10, 32768, 65535 - 20 - 32768, false)}, 65535 - 20, 0},
    };
    for (const auto& example : cases) {
        Delivered.clear();
        for (const Frame& fragment : example.fragments) input(fragment);
        ASSERT_EQ(Delivered.size(), 1u) << example.order;
        expectWhole(Delivered[0], example.length, example.optionWords);
    }
}

TEST_F(Fragments, NeverDeliversWhatDoesNotFit) {
    const struct {
        const char* what;
        std::vector<Frame> fragments;
    } cases[] = {
        {"overlap", {Fragment(20, 0, 1480, true), Fragment(20, 1472, 100, false)}},
        {"repeat", {Fragment(21, 0, 800, true), Fragment(21, 0, 800, true), Fragment(21, 800, 8, false)}},
        {"covered by the first", {Fragment(22, 0, 1600, true), Fragment(22, 8, 8, true), Fragment(22, 1600, 8, false)}},
        {"past 64 KiB", {Fragment(23, 0, 8, true), Fragment(23, 65512, 64, false)}},
        {"odd middle", {Fragment(24, 0, 12, true), Fragment(24, 16, 8, false)}},
        {"two ends", {Fragment(25, 16, 8, false), Fragment(25, 8, 8, false), Fragment(25, 0, 8, true)}},
        {"data past the end", {Fragment(26, 8, 8, false), Fragment(26, 16, 8, true), Fragment(26, 0, 8, true)}},
        {"no payload", {Fragment(27, 0, 0, true), Fragment(27, 8, 8, false)}},
        {"header checksum", {Fragment(28, 0, 8, true), Corrupt(Fragment(28, 8, 8, false), 22)}},
        {"first header too long for its tail",
         {Fragment(29, 65472, 8, false), Fragment(29, 0, 65472, true, 10)}},
    };
    for (const auto& example : cases) {
        const unsigned before = NetworkFragmentsDropped();
        for (const Frame& fragment : example.fragments) input(fragment);
        EXPECT_TRUE(Delivered.empty()) << example.what;
        EXPECT_GT(NetworkFragmentsDropped(), before) << example.what;
    }
    // A datagram given up on comes through when it is sent again whole.
    input(Fragment(20, 0, 1480, true));
    input(Fragment(20, 1480, 100, false));
    ASSERT_EQ(Delivered.size(), 1u);
    expectWhole(Delivered[0], 1580);
}

TEST_F(Fragments, CutFramesAreDropped) {
    Frame cut = Fragment(30, 0, 100, true);
    cut.resize(cut.size() - 1);  // the header claims one byte more than the frame holds
    Frame shortHeader = Fragment(31, 0, 8, true);
    shortHeader[14] = 0x44;
    Frame notVersion4 = Fragment(32, 0, 8, true);
    notVersion4[14] = 0x65;
    for (const Frame& frame : {cut, shortHeader, notVersion4}) input(frame);
    EXPECT_TRUE(Delivered.empty());
}

TEST_F(Fragments, StaleAndCrowdedOutDatagramsAreForgotten) {
    input(Fragment(40, 0, 8, true), 0);
    input(Fragment(40, 8, 8, false), 30001);  // the first fragment has expired by now
    EXPECT_TRUE(Delivered.empty());
    input(Fragment(40, 0, 8, true), 30002);
    ASSERT_EQ(Delivered.size(), 1u);

    Delivered.clear();
    for (uint16_t id = 100; id < 117; ++id) input(Fragment(id, 0, 8, true), 40000);  // one more than the table holds
    // The newest come first: a last fragment of a forgotten datagram would take a place of its own.
    for (uint16_t id = 116; id >= 100; --id) input(Fragment(id, 8, 8, false), 40000);
    ASSERT_EQ(Delivered.size(), 16u);
    EXPECT_EQ(Read16(Delivered.back(), 18), 101u);
}

}  // namespace

// Fuzz target of the decoders, with the recording backend: the input is a stream of packets, decoded one by one
// as the connection loop would (each in a buffer of exactly its length) until one is malformed or the input ends.
//
// LLVMFuzzerTestOneInput is libFuzzer's entry point; built with GCC, main below drives it instead: deterministic
// mutations (bit flips, bytes, boundary words, cuts, splices, swapped opcodes) of one well-formed packet per command,
// for a bounded number of rounds.
//
//   PgaDecodeFuzz [rounds [seed]]

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "Opengl/Common/PgaCommandList.h"
#include "Opengl/Common/PgaPacket.h"
#include "Tests/Opengl/PgaTestPackets.h"
#include "Tests/Opengl/Recording/PgaRecorder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static DecoderRig* rig = [] {
        DecoderRig* made = new DecoderRig;
        // Replies nobody reads must not block the decoders: a full socket fails the write instead.
        fcntl(made->socket.fd, F_SETFL, O_NONBLOCK);
        PgaRecorder::SetKeepInputs(false);
        return made;
    }();
    size_t at = 0;
    while (size - at >= kPgaHeaderSize) {
        uint32_t length;
        memcpy(&length, data + at + 4, 4);
        if (length < kPgaHeaderSize || length > size - at) break;
        if (rig->Decode(std::vector<uint8_t>(data + at, data + at + length)) < 0) break;
        rig->Reply();
        at += length;
    }
    PgaRecorder::Reset();
    return 0;
}

#ifndef PGA_LIBFUZZER

int main(int argc, char** argv) {
    const long rounds = argc > 1 ? atol(argv[1]) : 20000;
    std::mt19937 random(argc > 2 ? static_cast<unsigned>(atol(argv[2])) : 12345u);
    // The decoders log every malformed packet; the figures go to standard error.
    if (freopen("/dev/null", "w", stdout) == nullptr) return 1;

    std::vector<std::vector<uint8_t>> seeds;
    for (size_t i = 0; i < kPgaCommandCount; ++i) seeds.push_back(MakeSamplePacket(kPgaCommands[i]).bytes);
    const uint32_t boundaries[] = {0, 1, 2, 3, 4, 7, 8, 9, 16, 255, 256, 4096, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                   0xFFFFFFF8, 0x3038};

    const auto start = std::chrono::steady_clock::now();
    for (long round = 0; round < rounds; ++round) {
        std::vector<uint8_t> input;
        const int pieces = 1 + static_cast<int>(random() % 3);
        for (int p = 0; p < pieces; ++p) {
            const auto& seed = seeds[random() % seeds.size()];
            input.insert(input.end(), seed.begin(), seed.end());
        }
        const int mutations = 1 + static_cast<int>(random() % 4);
        for (int m = 0; m < mutations && !input.empty(); ++m) {
            const size_t where = random() % input.size();
            switch (random() % 6) {
                case 0: input[where] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
                case 1: input[where] = static_cast<uint8_t>(random()); break;
                case 2: {
                    const uint32_t value = boundaries[random() % (sizeof(boundaries) / sizeof(boundaries[0]))];
                    for (size_t b = 0; b < 4 && where + b < input.size(); ++b) input[where + b] = static_cast<uint8_t>(value >> (8 * b));
                    break;
                }
                case 3: input.resize(where); break;
                case 4: {
                    const uint32_t opcode = kPgaCommands[random() % kPgaCommandCount].opcode;
                    if (input.size() >= 4) memcpy(input.data(), &opcode, 4);
                    break;
                }
                case 5: {
                    const size_t length = random() % (input.size() - where + 1);
                    input.insert(input.begin() + static_cast<long>(random() % input.size()), input.begin() + static_cast<long>(where),
                                 input.begin() + static_cast<long>(where + length));
                    break;
                }
            }
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fprintf(stderr, "PgaDecodeFuzz: %ld rounds in %.2f s (%.0f rounds/s)\n", rounds, seconds, rounds / seconds);
    return 0;
}

#endif

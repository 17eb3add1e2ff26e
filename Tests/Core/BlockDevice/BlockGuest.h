#pragma once
// What the tests need of the guest's side of the block protocol: requests built byte by byte, replies taken apart,
// sent through the bus rig to the helper; and sparse images written by hand for the image-layer tests.

#include <cstdint>
#include <string>
#include <vector>

#include "Tests/Support/BusRig.h"

namespace BlockGuest {

// Request bodies (the bus rig adds the header).
std::string CountRequest();
std::string ConfigRequest();
std::string ReadRequest(uint32_t tag, uint64_t offset, uint64_t length);
std::string WriteRequest(uint32_t tag, uint64_t offset, uint64_t length, const std::string& data);

struct Reply {
    QOR_MESG_HEADER header {};
    uint32_t type = 0;
    std::string body;  // after the type word
};

struct IoReply {
    QOR_MESG_HEADER header {};
    uint32_t type = 0, tag = 0;
    uint64_t offset = 0, length = 0;
    int32_t status = 0;
    std::string data;
};

IoReply ParseIoReply(const TestSupport::BusMessage& message);

// One request, one reply; a missing or malformed reply throws.
class Client {
public:
    explicit Client(TestSupport::BusRig& bus) : bus_(bus) {}
    uint32_t count();
    // Name (up to its first NUL) and size.
    std::pair<std::string, uint64_t> config(int32_t unit);
    IoReply read(int32_t unit, uint64_t offset, uint64_t length, uint32_t tag = 1);
    IoReply write(int32_t unit, uint64_t offset, const std::string& data, uint32_t tag = 2);
    TestSupport::BusMessage exchange(int32_t unit, const std::string& body);
    TestSupport::BusMessage next();

private:
    TestSupport::BusRig& bus_;
};

// A sparse image directory: Map with the given header words, index and trailing bytes, and Store.
void WriteSparseImage(const std::string& path, uint32_t chunkSize, uint32_t total, uint32_t allocated,
                      const std::vector<uint32_t>& index, const std::string& store, const std::string& trailing = {});

// Runs Qor-BlockDeviceTool; throws unless it exits with 0.
void Tool(const std::vector<std::string>& args);

// The item of Guests/Android that configures the given (name, path) units, in Python, and whole preferences with
// nothing else.
std::string UnitSettings(const std::vector<std::pair<std::string, std::string>>& units);
std::string UnitPreferences(const std::vector<std::pair<std::string, std::string>>& units);

// The path of an e2fsprogs program, or "" when it is not installed.
std::string E2fsProgram(const std::string& name);

// Deterministic bytes for a test pattern.
std::string Pattern(size_t size, uint32_t seed);

}  // namespace BlockGuest

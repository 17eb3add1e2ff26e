/*
 * Gives tests the guest's side of the block device protocol, along with helpers that prepare
 * images and settings. Request builders lay out message bodies byte by byte, Client sends them
 * over the bus and waits for the next message, and the parsing code reads the reply at fixed
 * offsets. Failures in transport or format are thrown as exceptions, while the status inside an
 * I/O reply is handed back for the test to judge. The remaining functions write sparse images
 * directly, run the tool, compose settings text and produce repeatable data.
 */
#include "Tests/Core/BlockDevice/BlockGuest.h"

#include <sys/stat.h>

#include <cstring>
#include <random>
#include <stdexcept>

#include "Core/BlockDevice/BlockDeviceProtocol.h"
#include "Core/BlockDevice/BlockImageFormat.h"

using namespace TestSupport;

namespace BlockGuest {

namespace {

// Adds the value's raw bytes in host order. The width follows T, so callers must pass exactly the
// type the message needs.
template <typename T>
void Append(std::string* out, T value) {
    out->append(reinterpret_cast<const char*>(&value), sizeof(value));
}

// Yields zero when the value would run past the end, so a short body fails the callers' type
// checks without an invalid read. Copying with memcpy also allows unaligned offsets, such as the
// 64-bit value at offset 20 of a configuration reply.
template <typename T>
T Take(const std::string& bytes, size_t offset) {
    T value {};
    if (offset + sizeof(T) <= bytes.size()) memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// The fields are appended one at a time, giving 4 + 4 + 8 + 8 = 24 bytes without padding.
std::string IoRequest(uint32_t type, uint32_t tag, uint64_t offset, uint64_t length) {
    std::string body;
    Append(&body, type);
    Append(&body, tag);
    Append(&body, offset);
    Append(&body, length);
    return body;
}

}  // namespace

std::string CountRequest() {
    std::string body;
    // The explicit uint32_t fixes the field at four bytes whatever type the constant has.
    Append(&body, uint32_t {kBlockCountRequest});
    return body;
}

std::string ConfigRequest() {
    std::string body;
    Append(&body, uint32_t {kBlockConfigRequest});
    return body;
}

std::string ReadRequest(uint32_t tag, uint64_t offset, uint64_t length) {
    return IoRequest(kBlockReadRequest, tag, offset, length);
}

// The length is passed separately from the data, so a test can announce a different size from the
// one it sends.
std::string WriteRequest(uint32_t tag, uint64_t offset, uint64_t length, const std::string& data) {
    return IoRequest(kBlockWriteRequest, tag, offset, length) + data;
}

// Checks the size but neither the type nor the status, which the caller has to inspect.
IoReply ParseIoReply(const BusMessage& message) {
    const std::string& body = message.body;
    // The structure includes the bus header, which arrives separately from the body, so its size
    // is subtracted.
    if (body.size() < sizeof(BLOCK_IO_REPLY) - sizeof(QOR_MESG_HEADER)) throw std::runtime_error("short I/O reply");
    IoReply reply;
    reply.header = message.header;
    reply.type = Take<uint32_t>(body, 0);
    reply.tag = Take<uint32_t>(body, 4);
    reply.offset = Take<uint64_t>(body, 8);
    reply.length = Take<uint64_t>(body, 16);
    reply.status = Take<int32_t>(body, 24);
    // Whatever follows the fixed fields is data; a reply of exactly 28 bytes gives an empty
    // string.
    reply.data = body.substr(28);
    return reply;
}

BusMessage Client::next() {
    std::optional<BusMessage> message = bus_.receive();
    if (!message) throw std::runtime_error("no reply from the helper");
    return *message;
}

// Returns the next message without matching it to the request, so replies to earlier sends must be
// consumed first.
BusMessage Client::exchange(int32_t unit, const std::string& body) {
    if (!bus_.send(kEndpointBlock, unit, body)) throw std::runtime_error("no subscriber for 'blok'");
    return next();
}

uint32_t Client::count() {
    const BusMessage reply = exchange(0, CountRequest());
    if (Take<uint32_t>(reply.body, 0) != kBlockCountReply) throw std::runtime_error("not a count reply");
    return Take<uint32_t>(reply.body, 4);
}

std::pair<std::string, uint64_t> Client::config(int32_t unit) {
    const BusMessage reply = exchange(unit, ConfigRequest());
    // 28 bytes are a 4-byte type, a 16-byte name and a 64-bit value.
    if (reply.body.size() != 28 || Take<uint32_t>(reply.body, 0) != kBlockConfigReply) {
        throw std::runtime_error("not a configuration reply");
    }
    const std::string name = reply.body.substr(4, 16);
    // A name that fills all 16 bytes has no terminator; find then returns npos and the whole field
    // is kept.
    return {name.substr(0, name.find('\0')), Take<uint64_t>(reply.body, 20)};
}

IoReply Client::read(int32_t unit, uint64_t offset, uint64_t length, uint32_t tag) {
    return ParseIoReply(exchange(unit, ReadRequest(tag, offset, length)));
}

IoReply Client::write(int32_t unit, uint64_t offset, const std::string& data, uint32_t tag) {
    return ParseIoReply(exchange(unit, WriteRequest(tag, offset, data.size(), data)));
}

// The counts and the index are written as given, without comparing them, so tests can build
// damaged or half-updated maps.
void WriteSparseImage(const std::string& path, uint32_t chunkSize, uint32_t total, uint32_t allocated,
                      const std::vector<uint32_t>& index, const std::string& store, const std::string& trailing) {
    mkdir(path.c_str(), 0755);
    std::string map;
    // The empty braces set the reserved words to zero.
    const SPARSE_MAP_HEADER header {kSparseMapMagic, chunkSize, total, allocated, {}};
    map.append(reinterpret_cast<const char*>(&header), sizeof(header));
    for (uint32_t slot : index) Append(&map, slot);
    WriteFile(path + "/Map", map + trailing);
    WriteFile(path + "/Store", store);
}

// For steps that must succeed: a nonzero status becomes an exception carrying the tool's stderr.
void Tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {RuntimeProgram("Qor-BlockDeviceTool")};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult result = RunProgram(argv);
    if (result.status != 0) throw std::runtime_error("Qor-BlockDeviceTool failed: " + result.err);
}

// Units are keyed by their position, starting at '0'. The result is a fragment without outer
// braces, ready to be placed inside a larger dictionary. Names and paths are inserted unescaped,
// so they must not contain a single quote.
std::string UnitSettings(const std::vector<std::pair<std::string, std::string>>& units) {
    std::string nodes;
    for (size_t i = 0; i < units.size(); ++i) {
        nodes += "'" + std::to_string(i) + "': {'Name': '" + units[i].first + "', 'Path': '" + units[i].second + "'},";
    }
    return "'BlockDevice': {" + nodes + "}";
}

std::string UnitPreferences(const std::vector<std::pair<std::string, std::string>>& units) {
    return "{'Version': '1', 'Guests': {'Android': {" + UnitSettings(units) + "}}}";
}

// The first folder that has the program wins; an empty result tells the caller that it isn't
// installed.
std::string E2fsProgram(const std::string& name) {
    for (const char* folder : {"/usr/sbin", "/sbin", "/usr/bin"}) {
        const std::string path = std::string(folder) + "/" + name;
        if (FileExists(path)) return path;
    }
    return {};
}

// The same seed gives the same bytes, so tests can regenerate the expected data instead of keeping
// it.
std::string Pattern(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    // The remainder is 0 to 254, so adding 1 gives 1 to 255: with no zero bytes, data stays
    // distinct from unallocated space.
    for (char& byte : bytes) byte = static_cast<char>(random() % 255 + 1);
    return bytes;
}

}  // namespace BlockGuest

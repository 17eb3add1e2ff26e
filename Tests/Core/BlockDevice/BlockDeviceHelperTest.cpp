/*
 * Starts the block device helper as its own process on a test bus and checks its replies, its log
 * and the image files it leaves. Each test gets a new sandbox with one sparse and one flat image,
 * writes the preferences that list the units, starts the helper, and then sends requests through
 * the guest client. Replies come back over the bus, while requests that get none are followed
 * through the log. The helper has to be stopped before the tool opens an image, because the
 * running helper keeps its images locked.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>

#include "Core/BlockDevice/BlockDeviceProtocol.h"
#include "Tests/Core/BlockDevice/BlockGuest.h"
#include "Tests/Support/BusRig.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;
using namespace BlockGuest;

namespace {

// 1048576 bytes make 16 chunks of 65536, the total the info dump has to show.
constexpr uint64_t kSparseSize = 1 << 20;
constexpr uint64_t kFlatSize = 256 << 10;
// The most data one read reply carries. The number stands here apart from the protocol header, so
// a limit changed there shows up as a failing test.
constexpr uint32_t kReadMax = 65484;

// The helper as the service runs it, with a sparse unit 0 "system" and a flat unit 1 "data", both made by the tool.
class BlockDeviceHelper : public ::testing::Test {
protected:
    // Only makes the images. Starting the helper is left to the tests, since they differ in their
    // units and some expect the start to fail.
    void SetUp() override {
        sandbox_.writeGuid("guid");
        sparse_ = sandbox_.root() + "/System.sparsefs";
        flat_ = sandbox_.root() + "/Data.fs";
        Tool({"create", "sparse", std::to_string(kSparseSize), sparse_});
        Tool({"create", "flat", std::to_string(kFlatSize), flat_});
    }

    // The preferences have to be on disk before the helper starts, because it takes its units from
    // them. False means that the helper ended before it was ready.
    bool start(const std::vector<std::pair<std::string, std::string>>& units) {
        sandbox_.writePreferences(UnitPreferences(units));
        return bus_.startHelper(RuntimeProgram("Qor-BlockDevice"));
    }
    bool startBoth() { return start({{"system", sparse_}, {"data", flat_}}); }

    std::string log() const { return ReadFile(sandbox_.coreLog()); }
    // For messages that get no reply: nothing else tells the test when the helper has handled
    // them, so it waits for the log line.
    bool logShows(const std::string& text) const { return WaitForFileText(sandbox_.coreLog(), text); }
    int stop() {
        return ExitCode(bus_.stopHelper());
    }

    Sandbox sandbox_;
    // Has to be declared before guest_, whose initializer uses it.
    BusRig bus_;
    Client guest_ {bus_};
    std::string sparse_;
    std::string flat_;
};

// Builds a whole message for sendRaw, so that several can share a datagram or be cut short. The
// length in the header counts the body alone, not the header.
std::string Message(int32_t unit, const std::string& body) {
    QOR_MESG_HEADER header {{kEndpointGuest, 0}, {kEndpointBlock, unit}, static_cast<uint32_t>(body.size()), 0};
    return std::string(reinterpret_cast<const char*>(&header), sizeof(header)) + body;
}

}  // namespace

TEST_F(BlockDeviceHelper, ServesCountConfigurationReadsAndWritesOfBothImageKinds) {
    ASSERT_TRUE(startBoth());
    EXPECT_TRUE(bus_.subscribed(kEndpointBlock, -1));
    EXPECT_NE(log().find("Configuring block devices 2:"), std::string::npos);
    EXPECT_NE(log().find("     0 system -> " + sparse_), std::string::npos);

    // The request goes to unit 1, but the count belongs to no unit, so the reply names id -1.
    const BusMessage count = guest_.exchange(1, CountRequest());
    EXPECT_EQ(count.header.source.type, kEndpointHost);
    EXPECT_EQ(count.header.target.type, kEndpointBlock);
    EXPECT_EQ(count.header.target.id, -1);
    // Two little-endian 32-bit values: reply type 2, then a count of 2.
    EXPECT_EQ(count.body, std::string("\2\0\0\0\2\0\0\0", 8));
    EXPECT_EQ(guest_.config(0), std::make_pair(std::string("system"), kSparseSize));
    EXPECT_EQ(guest_.config(1), std::make_pair(std::string("data"), kFlatSize));

    for (int32_t unit : {0, 1}) {
        SCOPED_TRACE(unit);
        // Across the first chunk boundary of the sparse image.
        const std::string data = Pattern(3000, static_cast<uint32_t>(unit));
        // Bytes 64536 to 67535: the first 1000 end chunk 0 and the other 2000 begin chunk 1. The
        // pattern is seeded with the unit, so data that went to the wrong unit would not match.
        const IoReply written = guest_.write(unit, 65536 - 1000, data, 77);
        EXPECT_EQ(written.header.target.id, unit);
        EXPECT_EQ(written.type, kBlockWriteReply);
        EXPECT_EQ(written.tag, 77u);
        EXPECT_EQ(written.offset, 65536u - 1000);
        EXPECT_EQ(written.length, 3000u);
        EXPECT_EQ(written.status, 0);
        EXPECT_TRUE(written.data.empty());

        const IoReply read = guest_.read(unit, 65536 - 1000, 3000, 78);
        EXPECT_EQ(read.type, kBlockReadReply);
        EXPECT_EQ(read.tag, 78u);
        EXPECT_EQ(read.length, 3000u);
        EXPECT_EQ(read.status, 0);
        EXPECT_EQ(read.data, data);
        // Offset 131072 is the start of chunk 2, which nothing has written: it has to read as
        // zeros, also where the sparse image has no chunk stored for it.
        EXPECT_EQ(guest_.read(unit, 131072, 4096).data, std::string(4096, '\0'));
    }
    // The helper has to let go of the images first, or the tool below would refuse the sparse one
    // as in use.
    EXPECT_EQ(stop(), 0);

    // The image the helper wrote passes the tool's strict check and holds the data where the guest put it.
    const std::string copy = sandbox_.root() + "/Copy.fs";
    Tool({"sparse-to-flat", sparse_, copy});
    EXPECT_EQ(ReadFile(copy).substr(65536 - 1000, 3000), Pattern(3000, 0));
    EXPECT_EQ(ReadFile(flat_).substr(65536 - 1000, 3000), Pattern(3000, 1));
}

TEST_F(BlockDeviceHelper, RequestsForMissingUnitsAreAnsweredAndLogged) {
    ASSERT_TRUE(startBoth());
    const IoReply read = guest_.read(7, 0, 512, 5);
    // A missing unit gives status -1 and no data at all, although 512 bytes were asked for. A read
    // that fails on an existing unit gives status 5 and zeros instead.
    EXPECT_EQ(read.status, -1);
    EXPECT_EQ(read.tag, 5u);
    EXPECT_EQ(read.length, 0u);
    EXPECT_EQ(read.data, "");
    EXPECT_EQ(guest_.write(7, 0, "abc").status, -1);
    EXPECT_EQ(guest_.write(-1, 0, "abc").status, -1);
    // A configuration reply has no status to check here: an empty name and size 0 stand for a
    // missing unit.
    EXPECT_EQ(guest_.config(7), std::make_pair(std::string(), uint64_t {0}));
    EXPECT_EQ(guest_.count(), 2u);
    EXPECT_EQ(LinesContaining(log(), "Read request for invalid unit 7").size(), 1u);
    EXPECT_EQ(LinesContaining(log(), "Write request for invalid unit 7").size(), 1u);
    EXPECT_EQ(LinesContaining(log(), "Write request for invalid unit -1").size(), 1u);
    EXPECT_EQ(stop(), 0);
}

TEST_F(BlockDeviceHelper, ReadLengthIsCutToOneDatagramWhateverTheRequestedLength) {
    ASSERT_TRUE(startBoth());
    // One below the limit, the limit and one above it, then lengths beyond 32 bits: 2^32 + 5 cut
    // to 32 bits would be 5, so the limit has to be applied to the full 64-bit value.
    const struct {
        uint64_t length;
        uint32_t served;
    } cases[] = {
        {65483, 65483}, {65484, 65484}, {65485, 65484}, {(uint64_t {1} << 32) + 5, kReadMax}, {UINT64_MAX, kReadMax},
    };
    const std::string data = Pattern(kReadMax, 9);
    // Ends at 4096 + 65484 = 69580, past the chunk boundary at 65536, so the longest reads below
    // are put together from two chunks.
    ASSERT_EQ(guest_.write(0, 4096, data).status, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const IoReply reply = guest_.read(0, 4096, c.length);
        EXPECT_EQ(reply.status, 0);
        EXPECT_EQ(reply.length, c.served);
        // The reply fields before the data take 28 bytes, so the longest body is 28 + 65484 =
        // 65512 bytes.
        EXPECT_EQ(reply.header.length, 28 + c.served);
        EXPECT_EQ(reply.data, data.substr(0, c.served));
    }
    EXPECT_EQ(stop(), 0);
}

TEST_F(BlockDeviceHelper, FailedReadsCarryZerosNeverBytesOfAnEarlierRead) {
    ASSERT_TRUE(startBoth());
    // UINT64_MAX - 9 plus 100 wraps to 90, which a plain check of offset plus length would take as
    // inside the disk. With the length of UINT64_MAX cut to 65484 first, the sum wraps to 65474,
    // also inside.
    const struct {
        int32_t unit;
        uint64_t offset;
        uint64_t length;
    } cases[] = {
        {0, kSparseSize - 100, 4096},  // past the end of the sparse disk
        {0, UINT64_MAX - 9, 100},      // an offset that would wrap the range check
        {0, UINT64_MAX - 9, UINT64_MAX},
        {1, kFlatSize - 100, 4096},    // a short read of the flat file
        {1, UINT64_MAX - 9, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        // Repeated for each case, so that the last successful read before the failing one carried
        // pattern bytes. Any of them left in a reused buffer would show up among the expected
        // zeros.
        ASSERT_EQ(guest_.write(c.unit, 0, Pattern(8192, 3)).status, 0);
        ASSERT_EQ(guest_.read(c.unit, 0, 8192).data, Pattern(8192, 3));
        const IoReply failed = guest_.read(c.unit, c.offset, c.length);
        EXPECT_EQ(failed.status, 5);
        EXPECT_EQ(failed.data, std::string(failed.length, '\0'));
        // A failed read still answers with the requested length, cut to the limit, and as many
        // zeros.
        EXPECT_EQ(failed.length, std::min<uint64_t>(c.length, kReadMax));
    }
    EXPECT_EQ(guest_.count(), 2u);
    EXPECT_NE(log().find("Short read from file"), std::string::npos);
    EXPECT_EQ(stop(), 0);
}

TEST_F(BlockDeviceHelper, MessagesOfOneDatagramAreAnsweredInOrder) {
    ASSERT_TRUE(startBoth());
    // A configuration request with one byte too many puts the messages after it off their alignment.
    const std::string cut = Message(0, CountRequest()).substr(0, 20);
    ASSERT_TRUE(bus_.sendRaw(kEndpointBlock, 0,
                             Message(1, ConfigRequest() + "x") + Message(0, WriteRequest(8, 0, 5, "hello")) +
                                 Message(0, ReadRequest(9, 0, 5)) + cut));
    // The three replies arrive as messages of their own, in the order of the requests. The extra
    // "x" is counted in its header's length, so the next message is still found.
    const BusMessage first = guest_.next();
    EXPECT_EQ(first.header.target.id, 1);
    EXPECT_EQ(first.body.substr(0, 4), std::string("\4\0\0\0", 4));
    const IoReply second = ParseIoReply(guest_.next());
    EXPECT_EQ(second.tag, 8u);
    EXPECT_EQ(second.status, 0);
    const IoReply third = ParseIoReply(guest_.next());
    EXPECT_EQ(third.tag, 9u);
    // The read sees what the write before it in the same datagram stored, so each request is
    // finished before the next one is begun.
    EXPECT_EQ(third.data, "hello");
    // The cut message at the end gets no reply, hence the wait for its log line.
    EXPECT_TRUE(logShows("Cannot process message buffer"));
    EXPECT_EQ(guest_.count(), 2u);
    EXPECT_EQ(stop(), 0);
}

TEST_F(BlockDeviceHelper, MalformedRequestsAreAnsweredOrDroppedAndNeverWriteMissingBytes) {
    ASSERT_TRUE(startBoth());
    // Without even a type: dropped.
    ASSERT_TRUE(bus_.send(kEndpointBlock, 0, std::string("\5\0", 2)));
    EXPECT_TRUE(logShows("Dropping block message of 2 bytes without a type"));

    // A read request cut after its tag: the missing fields read as zeros.
    const IoReply cutRead = ParseIoReply(guest_.exchange(0, ReadRequest(33, 4096, 512).substr(0, 8)));
    // Eight bytes hold just the type and the tag. The 4096 and 512 are lost, and what is left is a
    // valid read of 0 bytes at offset 0.
    EXPECT_EQ(cutRead.tag, 33u);
    EXPECT_EQ(cutRead.offset, 0u);
    EXPECT_EQ(cutRead.length, 0u);
    EXPECT_EQ(cutRead.status, 0);

    // Write requests that promise more data than they carry write nothing.
    const struct {
        int32_t unit;
        // 2^32 + 10 is the telling case: cut to 32 bits it would equal the 10 bytes carried, and
        // the write would wrongly pass.
        uint64_t length;
        std::string data;
    } shortWrites[] = {
        {0, 1000, std::string(10, 'x')},
        {0, (uint64_t {1} << 32) + 10, std::string(10, 'x')},
        {1, 1000, std::string(999, 'x')},
        {1, 8, ""},
    };
    for (const auto& c : shortWrites) {
        SCOPED_TRACE(c.length);
        const IoReply reply = ParseIoReply(guest_.exchange(c.unit, WriteRequest(4, 0, c.length, c.data)));
        EXPECT_EQ(reply.status, 5);
        // The reply repeats the promised length in full 64 bits even though nothing was written;
        // the status alone tells of the failure.
        EXPECT_EQ(reply.length, c.length);
        EXPECT_EQ(guest_.read(c.unit, 0, 1000).data, std::string(1000, '\0'));
    }

    // A datagram longer than the receive buffer and a header that claims more than the datagram: no reply.
    ASSERT_TRUE(bus_.send(kEndpointBlock, 0, WriteRequest(5, 0, 65600, std::string(65600, 'y'))));
    // The claimed length is 16 short of 2^32, so adding a header size to it in 32 bits would wrap
    // to a small number and pass for a message that fits.
    QOR_MESG_HEADER liar {{kEndpointGuest, 0}, {kEndpointBlock, 0}, 0xFFFFFFF0, 0};
    ASSERT_TRUE(bus_.sendRaw(kEndpointBlock, 0, std::string(reinterpret_cast<char*>(&liar), sizeof(liar)) + "\1\0\0\0"));
    // Its reply shows that neither bad datagram was answered, since such a reply would have come
    // first, and that both were handled before the log is read.
    EXPECT_EQ(guest_.count(), 2u);
    EXPECT_EQ(LinesContaining(log(), "Cannot process message buffer").size(), 2u);
    EXPECT_EQ(guest_.read(0, 0, 1000).data, std::string(1000, '\0'));
    EXPECT_EQ(stop(), 0);
}

TEST_F(BlockDeviceHelper, UnknownMessageTypeIsFatal) {
    ASSERT_TRUE(startBoth());
    // Type 2 is the count reply, which the helper sends but does not accept.
    ASSERT_TRUE(bus_.send(kEndpointBlock, 0, std::string("\2\0\0\0\2\0\0\0", 8)));
    // The helper ends by itself here, so the test waits for the process and does not call stop().
    const std::optional<int> status = WaitExit(bus_.helper());
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const std::string content = log();
    const size_t fatal = content.find("Unknown message from guest 2");
    ASSERT_NE(fatal, std::string::npos);
    EXPECT_LT(fatal, content.find("FRAME    IP"));
    EXPECT_NE(content.find("Process terminating due to fatal error"), std::string::npos);
}

TEST_F(BlockDeviceHelper, InfoDumpsTheUnitsAndQuitClosesThemInOrder) {
    ASSERT_TRUE(start({{"a-name-of-20-chars!!", sparse_}, {"data", flat_}}));
    // The name of 20 characters comes back cut to its first 15.
    EXPECT_EQ(guest_.config(0).first, "a-name-of-20-ch");
    ASSERT_EQ(guest_.write(0, 0, Pattern(100, 1)).status, 0);
    // The first offset past the end. The dump below counts this failed read in the read count and
    // the read bytes as well as in the errors.
    ASSERT_EQ(guest_.read(0, kSparseSize, 1).status, 5);

    // SIGPWR makes the helper write its info dump to the log and go on serving.
    kill(bus_.helper().pid, SIGPWR);
    // This is the last line looked for, so once it is there the lines before it can be searched.
    ASSERT_TRUE(logShows("    Chunks Allocated: 1"));
    const std::string dump = log().substr(log().find("Requesting block device info"));
    size_t at = 0;
    for (const char* line : {"Device Count: 2", "Unit 0:", ": \n", "    Type: 2", "    Path: " , "    Name: a-name-of-20-ch",
                             "    Size: 1048576", ": \n", "    Read Count:   1", "    Read Bytes:   1",
                             "    Read Errors:  1", "    Write Count:  1", "    Write Bytes:  100", "    Write Errors: 0",
                             ": \n", "    Chunk Size:       65536", "    Chunks Total:     16",
                             "    Chunks Allocated: 1"}) {
        const size_t found = dump.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << dump;
        // Moves past the match, so that the repeated ": \n" entries each need a heading line of
        // their own.
        at = found + strlen(line);
    }

    EXPECT_EQ(stop(), 0);
    const std::string content = log();
    at = 0;
    for (const char* line : {"Requesting block device to shutdown", "Event loop saw shutdown request",
                             "Closing block device 0", "Closing block device 1", "Block device helper process exiting"}) {
        const size_t found = content.find(line, at);
        ASSERT_NE(found, std::string::npos) << line;
        at = found;
    }
}

TEST_F(BlockDeviceHelper, WithoutUnitsEveryRequestIsForAMissingUnit) {
    ASSERT_TRUE(start({}));
    // An empty unit list is a valid configuration: the helper starts and serves, with a count of
    // 0.
    EXPECT_EQ(guest_.count(), 0u);
    EXPECT_EQ(guest_.read(0, 0, 16).status, -1);
    EXPECT_EQ(guest_.config(0).second, 0u);
    EXPECT_EQ(stop(), 0);
}

TEST_F(BlockDeviceHelper, StartupFailuresEndTheHelperBeforeItIsReady) {
    const std::string bad = sandbox_.root() + "/Bad.sparsefs";
    // A map of four chunks with none allocated, in which chunk 1 claims slot 9.
    WriteSparseImage(bad, 65536, 4, 0, {0xFFFFFFFF, 9, 0xFFFFFFFF, 0xFFFFFFFF}, "");
    const struct {
        // Disk.img and Disk do not exist either, yet the complaint is about the extension: the
        // kind of image is chosen from the path before anything is opened.
        std::string preferences;
        std::string text;
    } cases[] = {
        {UnitPreferences({{"system", sandbox_.root() + "/Missing.fs"}}),
         "Cannot open '" + sandbox_.root() + "/Missing.fs': No such file or directory"},
        {UnitPreferences({{"system", sandbox_.root() + "/Disk.img"}}), "Invalid block device type for unit 0"},
        {UnitPreferences({{"system", sandbox_.root() + "/Disk"}}), "Cannot get extension of path"},
        {UnitPreferences({{"system", bad}}), "Sparse block device chunk 1 is in slot 9, beyond allocated chunk count 0"},
        // Two units on one image would hand out its chunks twice.
        {UnitPreferences({{"system", sparse_}, {"again", sparse_}}),
         "Block device '" + sparse_ + "' is in use by another process"},
        {UnitPreferences({{"data", flat_}, {"again", flat_}}), "Block device '" + flat_ + "' is in use by another process"},
        {"{'Guests': {'Android': {'BlockDevice': {'0': {'Name': 'x'}}}}}", "Cannot get path for device 0: Knob not found"},
        {"{'Guests': {'Android': {'BlockDevice': {'0': {'Name': 3}}}}}", "Cannot get name for device 0: Invalid type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The log is removed for each case, so a text found in it cannot come from an earlier one.
        RemoveTree(sandbox_.coreLog());
        sandbox_.writePreferences(c.preferences);
        EXPECT_FALSE(bus_.startHelper(RuntimeProgram("Qor-BlockDevice")));
        const std::string content = log();
        EXPECT_NE(content.find(c.text), std::string::npos) << content;
        EXPECT_NE(content.find("Process terminating due to fatal error"), std::string::npos);
    }
}

// While the helper serves an image, the tool neither changes nor reads it: it refuses with a line and status 1,
// and the map the helper has mapped stays as the helper keeps it.
TEST_F(BlockDeviceHelper, TheToolRefusesAnImageTheHelperServes) {
    ASSERT_TRUE(startBoth());
    // Allocates a chunk before the map is copied, so the comparison later covers a map that is in
    // use.
    EXPECT_EQ(guest_.write(0, 3 * 65536, "before").status, 0);
    const std::string mapBefore = ReadFile(sparse_ + "/Map");
    const struct {
        std::vector<std::string> args;
        // The image the refusal has to name. For the two conversions it is the source, not the
        // copy.
        std::string image;
    } cases[] = {
        {{"extend", std::to_string(2 * kSparseSize), sparse_}, sparse_},
        {{"extend", std::to_string(2 * kFlatSize), flat_}, flat_},
        {{"sparse-to-flat", sparse_, sandbox_.root() + "/Copy.fs"}, sparse_},
        {{"flat-to-sparse", flat_, sandbox_.root() + "/Copy.sparsefs"}, flat_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.image);
        std::vector<std::string> argv = {RuntimeProgram("Qor-BlockDeviceTool")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult result = RunProgram(argv);
        EXPECT_EQ(result.status, 1);
        // Compared whole: the refusal is the one line the tool writes to its error output.
        EXPECT_EQ(result.err, "Block device '" + c.image + "' is in use by another process\n");
    }
    EXPECT_EQ(ReadFile(sparse_ + "/Map"), mapBefore);
    EXPECT_EQ(ReadFile(flat_).size(), kFlatSize);
    // The helper serves on, and allocates where it left off.
    EXPECT_EQ(guest_.write(0, 5 * 65536, "after").status, 0);
    // Chunks 3 and 5 were allocated before and after the refused commands. Had both been given the
    // same slot, "after" would have replaced "before".
    EXPECT_EQ(guest_.read(0, 3 * 65536, 6).data, "before");
    EXPECT_EQ(guest_.read(0, 5 * 65536, 5).data, "after");
    EXPECT_EQ(stop(), 0);

    // Once the helper has let go, the tool may.
    Tool({"extend", std::to_string(2 * kSparseSize), sparse_});
}

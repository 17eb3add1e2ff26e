/*
 * Runs Qor-BlockDeviceTool as a child process and judges it from outside, by its exit status, its
 * two output streams and the files it leaves. The first test walks a table of command lines: a
 * setup prepares a fresh folder, the tool runs in it, then the resulting image is read back with
 * Python or stat. The second test follows disk contents through conversions in both directions and
 * grows a large image twice. A sparse image is a folder holding a Map and a Store, while a flat
 * one is a single file, and the checks pick their path accordingly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "Tests/Core/BlockDevice/BlockGuest.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;
using namespace BlockGuest;

namespace {

// Python's struct reads the map, independently of our own definition of its layout: header words, then the index
// as runs ("ffffffff*3" for three unallocated entries), then how many bytes follow the index.
const char kMapReader[] = R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
magic, chunk, total, allocated, *reserved = struct.unpack_from('<8I', data, 0)
entries = struct.unpack_from('<%dI' % total, data, 32)
runs = []
for entry in entries:
    if runs and runs[-1][0] == entry:
        runs[-1][1] += 1
    else:
        runs.append([entry, 1])
index = ' '.join('%x' % e if n == 1 else '%x*%d' % (e, n) for e, n in runs)
print('%08x %d %d %d %s [%s] +%d' % (magic, chunk, total, allocated, reserved, index, len(data) - 32 - 4 * total))
)";

// Compared in full with stderr, so a change to the tool's help text has to be repeated here. The
// cases that expect it also expect status 1 and nothing on stdout.
const char kUsage[] =
    "Usage: Qor-BlockDeviceTool create <flat|sparse> <bytes> <dst>\n"
    "       Qor-BlockDeviceTool flat-to-sparse <src> <dst>\n"
    "       Qor-BlockDeviceTool sparse-to-flat <src> <dst>\n"
    "       Qor-BlockDeviceTool extend <bytes> <dst>\n";

// Summarises a sparse image's map as one line, such as "73706673 65536 2 0 [0, 0, 0, 0]
// [ffffffff*2] +0" for two unallocated chunks. If Python fails, for example because the map is
// shorter than its header, the error text is returned instead, so the comparison fails and shows
// the reason.
std::string MapOf(const std::string& image) {
    const RunResult result = RunPython(kMapReader, {image + "/Map"});
    // Drops the newline that Python's print adds.
    return result.status == 0 ? result.out.substr(0, result.out.size() - 1) : "python: " + result.err;
}

// Gives -1 when the path can't be examined, which lets a case state "this file must not exist" as
// an expected size.
off_t SizeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// One row of the table below. The rows are initialised by position, so a new field belongs at the
// end or has to be added to each row.
struct ToolCase {
    std::string name;
    std::function<void(const std::string& dir)> setup;
    std::vector<std::string> args;  // "@" stands for the case's folder
    int status;
    // Compared without replacing "@", so output that contains the folder's path can't be written
    // here.
    std::string out;  // exact; "*" when not checked
    // "@" is replaced here too, since error messages quote paths.
    std::string err;  // exact
    std::string image;  // relative to the folder; checked when map or size is given
    std::string map;    // MapOf the image
    // The value -1 means that the file must be absent after the run.
    off_t size = -1;    // of the image (flat) or its Store (sparse)
};

// 100000 bytes need two chunks of 65536, the second one partly used: the count is rounded up.
constexpr char kCreateSparseOut[] =
    "Creating sparse block device of 100000 bytes\nChunk length = 65536\nChunk count = 2\nCreating map...\n"
    "Creating store...\nCleaning up...\n";

// The remaining 34464 bytes are zeros and fall in a second, incomplete chunk. Pattern yields no
// zero bytes, so the first chunk can't be mistaken for an empty one, and a conversion is expected
// to store exactly one of the two.
void MakeTwoChunkFlat(const std::string& dir) {
    // 100000 bytes: data in the first 65536-byte range only.
    WriteFile(dir + "/Src.fs", Pattern(65536, 4) + std::string(100000 - 65536, '\0'));
}

}  // namespace

// The expected values also pin down what a failed or refused run leaves behind: no new image after
// a rejected command line, and an unchanged one after a refused extension.
TEST(BlockDeviceTool, CommandLineCases) {
    // Marks rows whose map isn't compared, either because the image is flat or because none should
    // exist.
    const std::string kNoMap;
    // A callable that does nothing is needed because the loop calls setup unconditionally, and an
    // empty std::function would throw.
    const auto none = [](const std::string&) {};
    // Sizes are rounded up: flat 1000 becomes 1024 and 5000 becomes 5120, while sparse 300000
    // becomes 5 chunks, or 327680 bytes. Shortening is judged after rounding and still exits with
    // 0. The size limits sit just past a boundary: 18446744073709551616 is 2^64,
    // 9223372036854775808 is 2^63, one more than a signed 64-bit file size can hold, and
    // 281474976710656 is 2^48, which makes 2^32 chunks, one more than a 32-bit count can hold.
    const std::vector<ToolCase> cases = {
        // Creating.
        {"create sparse", none, {"create", "sparse", "100000", "@/A.sparsefs"}, 0, kCreateSparseOut, "", "A.sparsefs",
         "73706673 65536 2 0 [0, 0, 0, 0] [ffffffff*2] +0", 0},
        {"create empty sparse", none, {"create", "sparse", "0", "@/A.sparsefs"}, 0, "*", "", "A.sparsefs",
         "73706673 65536 0 0 [0, 0, 0, 0] [] +0", 0},
        {"create flat", none, {"create", "flat", "1000", "@/A.fs"}, 0, "Creating flat block device of 1000 bytes\n", "",
         "A.fs", kNoMap, 1024},
        {"create empty flat", none, {"create", "flat", "0", "@/A.fs"}, 0, "*", "", "A.fs", kNoMap, 0},
        {"create flat with the wrong extension", none, {"create", "flat", "1000", "@/A.img"}, 1, "",
         "Flat block device must have extension 'fs'\n", "A.img", kNoMap, -1},
        {"create sparse with the flat extension", none, {"create", "sparse", "1000", "@/A.fs"}, 1, "",
         "Sparse block device must have extension 'sparsefs'\n", "A.fs", kNoMap, -1},
        {"create over a file", [](const std::string& d) { WriteFile(d + "/A.fs", "keep"); },
         {"create", "flat", "1000", "@/A.fs"}, 1, "*", "Qor-BlockDeviceTool: Cannot create '@/A.fs': File exists\n",
         "A.fs", kNoMap, 4},
        {"create over a folder", [](const std::string& d) { mkdir((d + "/A.sparsefs").c_str(), 0755); },
         {"create", "sparse", "1000", "@/A.sparsefs"}, 1, "*",
         "Qor-BlockDeviceTool: Cannot create directory '@/A.sparsefs': File exists\n", "", kNoMap, -1},
        // Sizes.
        {"size that is no number", none, {"create", "flat", "abc", "@/A.fs"}, 1, "", kUsage, "A.fs", kNoMap, -1},
        {"negative size", none, {"create", "sparse", "-5", "@/A.sparsefs"}, 1, "", kUsage, "A.sparsefs", kNoMap, -1},
        {"size with a sign", none, {"extend", "+5", "@/A.fs"}, 1, "", kUsage, "", kNoMap, -1},
        {"size with trailing text", none, {"create", "flat", "12k", "@/A.fs"}, 1, "", kUsage, "A.fs", kNoMap, -1},
        {"empty size", none, {"create", "flat", "", "@/A.fs"}, 1, "", kUsage, "A.fs", kNoMap, -1},
        {"size beyond 64 bits", none, {"create", "flat", "18446744073709551616", "@/A.fs"}, 1, "", kUsage, "A.fs",
         kNoMap, -1},
        {"size beyond any file", none, {"create", "flat", "9223372036854775808", "@/A.fs"}, 1, "", kUsage, "A.fs",
         kNoMap, -1},
        {"size beyond the map's chunk count", none, {"create", "sparse", "281474976710656", "@/A.sparsefs"}, 1, "*",
         "Size 281474976710656 is too large for a sparse block device\n", "A.sparsefs", kNoMap, -1},
        // Extending.
        {"extend sparse", [](const std::string& d) { Tool({"create", "sparse", "100000", d + "/A.sparsefs"}); },
         {"extend", "300000", "@/A.sparsefs"}, 0,
         "Extending sparse block device\nOld block device size is 131072\nNew block device size is 327680\n", "",
         "A.sparsefs", "73706673 65536 5 0 [0, 0, 0, 0] [ffffffff*5] +0", 0},
        {"extend sparse to the same size",
         [](const std::string& d) { Tool({"create", "sparse", "100000", d + "/A.sparsefs"}); },
         {"extend", "131072", "@/A.sparsefs"}, 0,
         "Extending sparse block device\nOld block device size is 131072\nNew block device size is 131072\n", "",
         "A.sparsefs", "73706673 65536 2 0 [0, 0, 0, 0] [ffffffff*2] +0", 0},
        {"extend sparse with bytes after the index",
         [](const std::string& d) {
             // Growing from 2 to 4 chunks adds two index entries, 8 bytes, which land on the first
             // 8 of these 12 trailing bytes and leave the expected +4. The filler 0xAB would show
             // up in the index if the new entries weren't written explicitly as unallocated.
             WriteSparseImage(d + "/A.sparsefs", 65536, 2, 1, {0xFFFFFFFF, 0}, Pattern(65536, 1),
                              std::string(12, '\xAB'));
         },
         {"extend", "262144", "@/A.sparsefs"}, 0, "*", "", "A.sparsefs",
         "73706673 65536 4 1 [0, 0, 0, 0] [ffffffff 0 ffffffff*2] +4", 65536},
        {"refuse to shorten sparse",
         [](const std::string& d) { Tool({"create", "sparse", "300000", d + "/A.sparsefs"}); },
         {"extend", "1", "@/A.sparsefs"}, 0,
         "Extending sparse block device\nOld block device size is 327680\nNew block device size is 65536\n"
         "Refusing to shorten block device\n",
         "", "A.sparsefs", "73706673 65536 5 0 [0, 0, 0, 0] [ffffffff*5] +0", 0},
        {"extend flat", [](const std::string& d) { WriteFile(d + "/A.fs", std::string(4096, 'x')); },
         {"extend", "5000", "@/A.fs"}, 0,
         "Extending flat block device\nOld block device size is 4096\nNew block device size is 5120\n", "", "A.fs",
         kNoMap, 5120},
        {"refuse to shorten flat", [](const std::string& d) { WriteFile(d + "/A.fs", std::string(4096, 'x')); },
         {"extend", "1000", "@/A.fs"}, 0,
         "Extending flat block device\nOld block device size is 4096\nNew block device size is 1024\n"
         "Refusing to shorten block device",
         "", "A.fs", kNoMap, 4096},
        {"extend without extension", none, {"extend", "1000", "@/Disk"}, 1, "", "Device path has no extension\n", "",
         kNoMap, -1},
        {"extend with another extension", none, {"extend", "1000", "@/Disk.img"}, 1, "",
         "Device path has invalid extension\n", "", kNoMap, -1},
        {"extend a missing image", none, {"extend", "1000", "@/A.fs"}, 1, "Extending flat block device\n",
         "Qor-BlockDeviceTool: Cannot open '@/A.fs': No such file or directory\n", "", kNoMap, -1},
        // The state a chunk allocation cut short leaves is repaired, as the helper repairs it; other damage of
        // the index is refused and the map left as it was.
        {"extend after an interrupted allocation",
         [](const std::string& d) { WriteSparseImage(d + "/A.sparsefs", 65536, 2, 0, {0, 0xFFFFFFFF}, ""); },
         {"extend", "1000000", "@/A.sparsefs"}, 0,
         "Extending sparse block device\nSparse block device allocated chunk count is wrong, 1 != 0\n"
         "Fixing allocated chunk count\nOld block device size is 131072\nNew block device size is 1048576\n",
         "", "A.sparsefs", "73706673 65536 16 1 [0, 0, 0, 0] [0 ffffffff*15] +0", 0},
        {"extend a map with a slot beyond the count",
         [](const std::string& d) { WriteSparseImage(d + "/A.sparsefs", 65536, 2, 1, {3, 0xFFFFFFFF}, ""); },
         {"extend", "1000000", "@/A.sparsefs"}, 1, "Extending sparse block device\n",
         "Sparse block device chunk 0 is in slot 3, beyond allocated chunk count 1\n", "A.sparsefs",
         "73706673 65536 2 1 [0, 0, 0, 0] [3 ffffffff] +0", 0},
        {"extend a map with a shared slot",
         [](const std::string& d) { WriteSparseImage(d + "/A.sparsefs", 65536, 2, 2, {0, 0}, ""); },
         {"extend", "1000000", "@/A.sparsefs"}, 1, "Extending sparse block device\n",
         "Sparse block device chunk 1 is in slot 0, which another chunk uses\n", "A.sparsefs",
         "73706673 65536 2 2 [0, 0, 0, 0] [0*2] +0", 0},
        // Converting.
        {"flat to sparse", MakeTwoChunkFlat, {"flat-to-sparse", "@/Src.fs", "@/A.sparsefs"}, 0,
         "Flat block device is 100000 bytes\nCreating sparse block device of 131072 bytes\nChunk length = 65536\n"
         "Chunk count = 2\nCreating map...\nCreating store...\nPopulating store...\nCleaning up...\n",
         "", "A.sparsefs", "73706673 65536 2 1 [0, 0, 0, 0] [0 ffffffff] +0", 65536},
        {"flat to sparse from a wrong source", none, {"flat-to-sparse", "@/Src.img", "@/A.sparsefs"}, 1, "",
         "Flat block device must have extension 'fs'\n", "", kNoMap, -1},
        {"flat to sparse to a wrong destination", MakeTwoChunkFlat, {"flat-to-sparse", "@/Src.fs", "@/A.fs"}, 1, "",
         "Sparse block device must have extension 'sparsefs'\n", "", kNoMap, -1},
        {"sparse to flat", [](const std::string& d) {
             // The flat source is 100000 bytes, but the sparse image covers whole chunks, so the
             // way back gives 131072 bytes.
             MakeTwoChunkFlat(d);
             Tool({"flat-to-sparse", d + "/Src.fs", d + "/B.sparsefs"});
         },
         {"sparse-to-flat", "@/B.sparsefs", "@/A.fs"}, 0,
         "Verifying map...\nCreating flat block device of 131072 bytes\nCreating flat block device...\n"
         "Populating flat block device...\nCleaning up...\n",
         "", "A.fs", kNoMap, 131072},
        {"sparse to flat of a missing image", none, {"sparse-to-flat", "@/None.sparsefs", "@/A.fs"}, 1, "",
         "Qor-BlockDeviceTool: Cannot open '@/None.sparsefs/Map': No such file or directory\n", "A.fs", kNoMap, -1},
        {"sparse to flat of a foreign map",
         [](const std::string& d) {
             // A folder with a two-byte map and no store. The bytes 'a' (0x61) and 'b' (0x62) read
             // as a little-endian number give the 0x00006261 in the expected message, and the run
             // must stop before it creates the flat file.
             mkdir((d + "/B.sparsefs").c_str(), 0755);
             WriteFile(d + "/B.sparsefs/Map", "ab");
         },
         {"sparse-to-flat", "@/B.sparsefs", "@/A.fs"}, 1, "Verifying map...\n",
         "Invalid sparse block device magic 0x00006261\n", "A.fs", kNoMap, -1},
        {"sparse to flat of a map with a shared slot",
         [](const std::string& d) {
             // Slot 1 is within the allocated count of 2, so the range check passes and sharing is
             // what gets reported. Chunk 0 claims the slot first, which is why the message names
             // chunk 1.
             WriteSparseImage(d + "/B.sparsefs", 65536, 2, 2, {1, 1}, Pattern(2 * 65536, 6));
         },
         {"sparse-to-flat", "@/B.sparsefs", "@/A.fs"}, 1, "Verifying map...\n",
         "Sparse block device chunk 1 is in slot 1, which another chunk uses\n", "A.fs", kNoMap, -1},
        {"sparse to flat after an interrupted allocation",
         [](const std::string& d) {
             // Chunk 0 points at slot 1, which equals the count of 1: the index entry was written
             // but the count wasn't raised. That one slot is accepted and the count becomes 2,
             // whereas slot 3 with the same count is refused in the extend case above.
             WriteSparseImage(d + "/B.sparsefs", 65536, 2, 1, {1, 0}, Pattern(65536, 6));
         },
         {"sparse-to-flat", "@/B.sparsefs", "@/A.fs"}, 0,
         "Verifying map...\nSparse block device allocated chunk count is wrong, 2 != 1\nFixing allocated chunk count\n"
         "Creating flat block device of 131072 bytes\nCreating flat block device...\n"
         "Populating flat block device...\nCleaning up...\n",
         "", "A.fs", kNoMap, 131072},
        // Usage.
        {"no command", none, {}, 1, "", kUsage, "", kNoMap, -1},
        {"unknown command", none, {"shrink", "1", "@/A.fs"}, 1, "", kUsage, "", kNoMap, -1},
        {"unknown kind", none, {"create", "huge", "1", "@/A.fs"}, 1, "", kUsage, "A.fs", kNoMap, -1},
        {"too many arguments", none, {"extend", "1", "@/A.fs", "x"}, 1, "", kUsage, "", kNoMap, -1},
    };

    // Order matters here: the setup must finish before the tool starts, and the image is examined
    // after the tool has exited.
    for (const ToolCase& c : cases) {
        // Adds the row's name to failure messages, which would otherwise all point at the same
        // lines.
        SCOPED_TRACE(c.name);
        // Created inside the loop so that images of one case can't affect the next, as many rows
        // use the same file names.
        Sandbox sandbox;
        const std::string dir = sandbox.root();
        c.setup(dir);
        // Works on a copy, leaving the table row as it is. The search starts again from the front
        // after each replacement, so it relies on the folder's path having no "@" of its own.
        const auto expand = [&](std::string text) {
            for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir);
            return text;
        };
        std::vector<std::string> argv = {RuntimeProgram("Qor-BlockDeviceTool")};
        for (const std::string& arg : c.args) argv.push_back(expand(arg));
        const RunResult result = RunProgram(argv);
        EXPECT_EQ(result.status, c.status);
        // "*" leaves stdout unchecked; the status and stderr are still compared.
        if (c.out != "*") {
            EXPECT_EQ(result.out, c.out);
        }
        EXPECT_EQ(result.err, expand(c.err));
        // Rows without an image end here, so their map and size fields have no effect.
        if (c.image.empty()) continue;
        const std::string image = dir + "/" + c.image;
        if (!c.map.empty()) {
            EXPECT_EQ(MapOf(image), c.map);
        }
        // The extension decides where the size is measured: in the Store inside the folder, or on
        // the file itself.
        const bool sparse = c.image.ends_with(".sparsefs");
        // For a sparse image this shows how many chunks have data: 0 after creation, 65536 with
        // one chunk stored.
        EXPECT_EQ(SizeOf(sparse ? image + "/Store" : image), c.size);
    }
}

// Compares contents instead of messages. The Tool helper throws when a run fails, so a broken step
// ends the test at once.
TEST(BlockDeviceTool, ConversionsKeepTheDisksBytes) {
    Sandbox sandbox;
    const std::string dir = sandbox.root();
    MakeTwoChunkFlat(dir);
    Tool({"flat-to-sparse", dir + "/Src.fs", dir + "/A.sparsefs"});
    // The store holds the data chunk alone; the zero range takes no space in it.
    EXPECT_EQ(ReadFile(dir + "/A.sparsefs/Store"), Pattern(65536, 4));
    Tool({"sparse-to-flat", dir + "/A.sparsefs", dir + "/Back.fs"});
    // The copy equals the source followed by 31072 zeros, the padding up to two whole chunks.
    EXPECT_EQ(ReadFile(dir + "/Back.fs"), ReadFile(dir + "/Src.fs") + std::string(131072 - 100000, '\0'));

    // An allocation cut short after its index entry: that chunk never got data and reads as zeros; the other
    // keeps its bytes, each once.
    WriteSparseImage(dir + "/Cut.sparsefs", 65536, 3, 1, {1, 0, 0xFFFFFFFF}, Pattern(65536, 8));
    // Chunk 0 maps to slot 1, past the end of the one-chunk store, chunk 1 maps to slot 0, and
    // chunk 2 is unallocated. The flat result is therefore zeros, pattern, zeros.
    Tool({"sparse-to-flat", dir + "/Cut.sparsefs", dir + "/Cut.fs"});
    EXPECT_EQ(ReadFile(dir + "/Cut.fs"), std::string(65536, '\0') + Pattern(65536, 8) + std::string(65536, '\0'));

    // A 2 GiB image grown to the 4 GiB of the guest's data disks, twice: the second run changes nothing.
    Tool({"create", "sparse", "2147483648", dir + "/Data.sparsefs"});
    // The first run takes the index from 32768 to 65536 entries; the second asks for the size
    // already reached. The requested size, 2^32, doesn't fit in 32 bits, so this also covers
    // 64-bit size handling.
    for (int run = 0; run < 2; ++run) {
        Tool({"extend", "4294967296", dir + "/Data.sparsefs"});
        EXPECT_EQ(MapOf(dir + "/Data.sparsefs"), "73706673 65536 65536 0 [0, 0, 0, 0] [ffffffff*65536] +0");
    }
}

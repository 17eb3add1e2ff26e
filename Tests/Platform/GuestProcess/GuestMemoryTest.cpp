/*
 * Tests the page reference counts of MemoryFile and the range bookkeeping of AddressMap with no
 * guest process involved. The helpers write and read through the file's descriptor, past the
 * classes under test, and look for holes to see whether a page was really given back. Offsets are
 * positions in the memory file, while the AddressMap ranges are plain numbers that nothing maps.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "Platform/GuestProcess/GuestMemory.h"

namespace {

constexpr uint64_t kPage = 4096;

// Uses EXPECT because the ASSERT macros return without a value and so need a void function. After
// a failure the caller gets the null pointer.
std::shared_ptr<MemoryFile> Pool() {
    int error = 0;
    auto pool = MemoryFile::CreatePool("test-pool", &error);
    EXPECT_NE(pool, nullptr) << error;
    return pool;
}

void Fill(const MemoryFile& file, uint64_t offset, char byte, uint64_t length = kPage) {
    const std::string bytes(length, byte);
    ASSERT_EQ(pwrite(file.fd(), bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(length));
}

char ByteAt(const MemoryFile& file, uint64_t offset) {
    char byte = '?';
    // A hole inside the file also reads as a zero byte, so this alone cannot tell a punched page
    // from a zeroed one; HasData does that.
    EXPECT_EQ(pread(file.fd(), &byte, 1, static_cast<off_t>(offset)), 1);
    return byte;
}

// Whether the page at offset holds data (not a hole) in the file.
bool HasData(const MemoryFile& file, uint64_t offset) {
    // SEEK_DATA moves on to the next data when it starts in a hole, and returns -1 when none
    // follows. Both differ from the offset asked for.
    return lseek(file.fd(), static_cast<off_t>(offset), SEEK_DATA) == static_cast<off_t>(offset);
}

}  // namespace

// Counts are kept for each page. Take gives the three pages one reference each, Retain makes them
// 1, 2, 1, and releasing the whole range leaves 0, 1, 0, so only the outer pages become holes.
TEST(MemoryFile, PagesGoOnlyWhenTheirLastReferenceGoes) {
    auto pool = Pool();
    uint64_t first, second;
    ASSERT_EQ(pool->Take(3 * kPage, &first), 0);
    ASSERT_EQ(pool->Take(kPage, &second), 0);
    EXPECT_EQ(second, first + 3 * kPage);  // ranges are never handed out twice
    Fill(*pool, first, 'a', 3 * kPage);
    Fill(*pool, second, 'b');

    pool->Retain(first + kPage, kPage);    // a second mapping shares the middle page
    pool->Release(first, 3 * kPage);       // the first mapping goes
    EXPECT_FALSE(HasData(*pool, first));
    EXPECT_TRUE(HasData(*pool, first + kPage));
    EXPECT_EQ(ByteAt(*pool, first + kPage), 'a');
    EXPECT_FALSE(HasData(*pool, first + 2 * kPage));
    pool->Release(first + kPage, kPage);
    EXPECT_FALSE(HasData(*pool, first + kPage));
    EXPECT_EQ(ByteAt(*pool, second), 'b');
}

// Release drops the only reference this test took, yet the byte is still there: the contents of an
// adopted file are not the pool's to discard.
TEST(MemoryFile, AdoptedFilesAreNeverPunched) {
    const int fd = memfd_create("adopted", MFD_CLOEXEC);
    ASSERT_EQ(ftruncate(fd, kPage), 0);
    auto file = MemoryFile::Adopt(fd);
    Fill(*file, 0, 'x');
    file->Retain(0, kPage);
    file->Release(0, kPage);
    EXPECT_EQ(ByteAt(*file, 0), 'x');
}

TEST(MemoryFile, CopiesDataAndKeepsHoles) {
    auto source = Pool();
    auto target = Pool();
    uint64_t from, to;
    ASSERT_EQ(source->Take(3 * kPage, &from), 0);
    ASSERT_EQ(target->Take(3 * kPage, &to), 0);
    Fill(*source, from, 'p');
    Fill(*source, from + 2 * kPage, 'q');
    ASSERT_EQ(target->CopyFrom(*source, from, to, 3 * kPage), 0);
    EXPECT_EQ(ByteAt(*target, to), 'p');
    EXPECT_EQ(ByteAt(*target, to + kPage), '\0');
    // The middle page was never written. Copying it as zero bytes would pass the read above but
    // use memory, so the hole is checked as well.
    EXPECT_FALSE(HasData(*target, to + kPage));
    EXPECT_EQ(ByteAt(*target, to + 2 * kPage), 'q');
    // A snapshot: later writes of the source do not show.
    Fill(*source, from, 'z');
    EXPECT_EQ(ByteAt(*target, to), 'p');
}

TEST(AddressMap, RangesSplitAndReleaseTheirPieces) {
    auto pool = Pool();
    uint64_t offset;
    ASSERT_EQ(pool->Take(4 * kPage, &offset), 0);
    Fill(*pool, offset, 'm', 4 * kPage);
    {
        AddressMap map;
        // Insert adds the map's own reference, so it must come before the Release below. The other
        // way round the counts would reach zero and the pages would be punched.
        map.Insert(0x10000, 0x14000, pool, offset);
        pool->Release(offset, 4 * kPage);  // the map's reference is the only one now

        EXPECT_TRUE(map.Overlaps(0x13000, 0x20000));
        // Ranges exclude their end: a range starting at 0x14000 does not touch one that ends
        // there.
        EXPECT_FALSE(map.Overlaps(0x14000, 0x20000));
        EXPECT_FALSE(map.Overlaps(0x0, 0x10000));

        std::vector<AddressMap::Piece> pieces;
        ASSERT_TRUE(map.Pieces(0x11000, 0x13000, &pieces));
        ASSERT_EQ(pieces.size(), 1u);
        // The piece is cut to the range asked for, and its offset moves along: 0x11000 lies one
        // page into the mapping at 0x10000.
        EXPECT_EQ(pieces[0].offset, offset + kPage);

        map.Remove(0x11000, 0x12000);
        EXPECT_FALSE(HasData(*pool, offset + kPage));
        EXPECT_TRUE(HasData(*pool, offset + 2 * kPage));
        // Pieces succeeds only if the whole range is covered, and 0x11000 to 0x12000 is now a gap.
        EXPECT_FALSE(map.Pieces(0x10000, 0x14000, &pieces));
        ASSERT_TRUE(map.Pieces(0x12000, 0x14000, &pieces));
        EXPECT_EQ(pieces[0].offset, offset + 2 * kPage);
    }
    // The map's end drops what it still held.
    EXPECT_FALSE(HasData(*pool, offset));
    EXPECT_FALSE(HasData(*pool, offset + 3 * kPage));
}

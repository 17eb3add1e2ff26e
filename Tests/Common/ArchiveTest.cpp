// The safe extraction of archives from outside. Python's tarfile makes the archives, benign and hostile ones that
// GNU tar would follow; GNU tar's own extraction of the benign ones is the yardstick for what lands on disk.

#include <gtest/gtest.h>

#include <filesystem>

#include "Common/Archive.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

// Builds archives from member descriptions, each a (name, type, data or target, mode) tuple in Python; the
// arguments come in threes: path, compression, members.
const char kMaker[] = R"(
import io, sys, tarfile
for path, compression, members in zip(sys.argv[1::3], sys.argv[2::3], map(eval, sys.argv[3::3])):
  with tarfile.open(path, 'w:' + compression, format=tarfile.GNU_FORMAT) as archive:
    for name, kind, value, mode in members:
        info = tarfile.TarInfo(name)
        info.mode, info.mtime = mode, 1000000000
        info.type = {'file': tarfile.REGTYPE, 'dir': tarfile.DIRTYPE, 'link': tarfile.SYMTYPE,
                     'hard': tarfile.LNKTYPE, 'char': tarfile.CHRTYPE, 'block': tarfile.BLKTYPE,
                     'fifo': tarfile.FIFOTYPE}[kind]
        data = None
        if kind == 'file':
            data = value if isinstance(value, bytes) else value.encode()
            info.size = len(data)
        elif kind in ('link', 'hard'):
            info.linkname = value
        archive.addfile(info, io.BytesIO(data) if data is not None else None)
)";

// Every path below each folder given with its type, mode, target or content digest, time, and which names share an
// inode; the folders' listings apart by a line "--".
const char kListing[] = R"(
import hashlib, os, stat, sys
for root in sys.argv[1:]:
  inodes = {}
  for folder, dirs, files in sorted(os.walk(root)):
    for name in sorted(dirs + files):
        path = os.path.join(folder, name)
        st = os.lstat(path)
        relative = os.path.relpath(path, root)
        if stat.S_ISLNK(st.st_mode):
            what = 'link -> ' + os.readlink(path)
        elif stat.S_ISDIR(st.st_mode):
            what = 'dir %o' % stat.S_IMODE(st.st_mode)
        else:
            what = 'file %o %s %d' % (stat.S_IMODE(st.st_mode), hashlib.sha1(open(path, 'rb').read()).hexdigest(),
                                      st.st_mtime)
            inodes.setdefault(st.st_ino, []).append(relative)
        print(relative, what)
  for names in inodes.values():
    if len(names) > 1:
        print('same file:', ' '.join(sorted(names)))
  print('--')
)";

// A new fixture object is built for each test, so each starts with a sandbox object of its own and
// the archive count at 0. The helpers put archives and folders under the sandbox root, and tests
// can use plain names such as "target" and "outside" for them.
class ArchiveExtraction : public ::testing::Test {
protected:
    // Archives of the given members (one Python run for all); their paths.
    std::vector<std::string> make(const std::vector<std::string>& members, const std::string& compression = "bz2") {
        // Both lists grow together, three arguments per archive in the order in which the script's
        // slices take them apart again. Two archives give path, compression, members, path,
        // compression, members.
        std::vector<std::string> paths, args;
        for (const std::string& entries : members) {
            // The count goes on across calls within a test, so a later make() does not overwrite
            // an earlier archive. The name ends in ".tar" for every compression and thus gives the
            // extraction no hint of it.
            paths.push_back(sandbox_.root() + "/archive-" + std::to_string(++count_) + ".tar");
            args.insert(args.end(), {paths.back(), compression, entries});
        }
        const RunResult made = RunPython(kMaker, args);
        // An ASSERT would not compile in a function that returns a value. If Python fails, the
        // paths are still returned and the test goes on with the failure recorded.
        EXPECT_EQ(made.status, 0) << made.err;
        return paths;
    }
    // The vector must be spelled out: a plain string argument would pick this same overload again
    // and recurse without end.
    std::string make(const std::string& members, const std::string& compression = "bz2") {
        return make(std::vector<std::string>{members}, compression).front();
    }
    std::string folder(const std::string& name) {
        const std::string path = sandbox_.root() + "/" + name;
        std::filesystem::create_directories(path);
        return path;
    }
    // Names are printed relative to their root and inode numbers not at all, so two folders with
    // the same content give the same section, wherever they lie.
    std::string listing(const std::vector<std::string>& roots) { return RunPython(kListing, roots).out; }

    Sandbox sandbox_;
    int count_ = 0;
};

}  // namespace

// One archive goes through ArchiveExtract and through GNU tar into sibling folders, and both must
// look the same. Among the members are a file whose parent folders have no entry of their own
// (share/doc), a symbolic link to a folder, a hard link, an empty file, 256 KiB of data (256 bytes
// times 1024) and a read-only file in a private folder.
TEST_F(ArchiveExtraction, ABenignArchiveLandsAsGnuTarPutsItInEveryCompression) {
    const std::string members =
        "[('./', 'dir', '', 0o755), ('bin/', 'dir', '', 0o755), ('bin/tool', 'file', '#!/bin/sh\\n', 0o755),"
        " ('share/doc/readme.txt', 'file', 'read me\\n', 0o644), ('share/link', 'link', 'doc/readme.txt', 0o777),"
        " ('bin/docs', 'link', '../share/doc', 0o777), ('hard', 'hard', 'bin/tool', 0o755),"
        " ('empty', 'file', '', 0o600), ('big', 'file', bytes(range(256)) * 1024, 0o640),"
        " ('private/', 'dir', '', 0o700), ('private/key', 'file', 'k', 0o400)]";
    for (const char* compression : {"bz2", "gz", "xz", ""}) {
        SCOPED_TRACE(compression);
        const std::string archive = make(members, compression);
        const std::string ours = folder(std::string("ours-") + compression);
        const std::string gnu = folder(std::string("gnu-") + compression);
        std::string error;
        ASSERT_TRUE(ArchiveExtract(archive, ours, &error)) << error;
        ASSERT_EQ(RunProgram({"/bin/tar", "-xf", archive, "-C", gnu}).status, 0);
        // GNU tar's folder comes first, so that the first section of the text is the yardstick.
        const std::string both = listing({gnu, ours});
        // The first section with its end mark: find() gives the start of "--\n", and the 3 takes
        // in those three characters.
        const std::string expected = both.substr(0, both.find("--\n") + 3);
        // Checks the yardstick itself. Without this line in it, the comparison below would say
        // nothing about hard links. The names are sorted, hence bin/tool before hard.
        EXPECT_NE(expected.find("same file: bin/tool hard"), std::string::npos) << expected;
        // True just when the text is the yardstick twice over, so a missing, additional or
        // different line in our section fails.
        EXPECT_EQ(both, expected + expected);
    }
}

// Each case is an archive of its own, extracted into a fresh folder. It must fail with the exact
// message for the offending entry, and the folder outside must be the same at the end as at the
// start.
TEST_F(ArchiveExtraction, EntriesThatWouldLandOutsideOrAreNoPlainFilesAreRefused) {
    const std::string outside = folder("outside");
    WriteFile(outside + "/file", "the user's own");
    // Taken once the file is there. The listing holds mode, digest and time, so a file overwritten
    // with other content, touched, added or removed shows up in the comparison after the loop.
    const std::string before = listing({outside});
    struct Case {
        const char* name;
        std::string members;
        // The end of the message, from the quoted entry name on. The archive's path belongs in
        // front of it and is known only after make().
        std::string refusal;
    };
    // Two cases turn on earlier links. With d a link to ".", the entry d/e lands in the target
    // folder itself, where ".." leads out, though d/.. looks harmless as text. And p/q/l, leading
    // to d/../../y, means p/y as long as p/q/d is no link; once p/q/d leads to ../.., the target
    // folder, the same text climbs two levels above it. So the refusal names p/q/d, which on its
    // own would stay inside.
    const std::vector<Case> cases = {
        {"climbing name", "[('../escape', 'file', 'x', 0o644)]", "'../escape': absolute path or \"..\""},
        {"climbing inside the name", "[('a/../../escape', 'file', 'x', 0o644)]",
         "'a/../../escape': absolute path or \"..\""},
        {"absolute name", "[('" + outside + "/absolute', 'file', 'x', 0o644)]",
         "'" + outside + "/absolute': absolute path or \"..\""},
        {"link out", "[('out', 'link', '../outside', 0o777)]", "'out': link leads out of the folder"},
        {"absolute link", "[('abs', 'link', '" + outside + "', 0o777)]", "'abs': link leads out of the folder"},
        {"link out through a link", "[('d', 'link', '.', 0o777), ('d/e', 'link', '..', 0o777)]",
         "'d/e': link leads out of the folder"},
        {"a later link makes an earlier one lead out",
         "[('p/q/l', 'link', 'd/../../y', 0o777), ('p/q/d', 'link', '../..', 0o777)]",
         "'p/q/d': link leads out of the folder"},
        {"hard link out", "[('h', 'hard', '../outside/file', 0o644)]", "'h': hard link to a file outside the folder"},
        {"absolute hard link", "[('h', 'hard', '" + outside + "/file', 0o644)]",
         "'h': hard link to a file outside the folder"},
        {"character device", "[('tty', 'char', '', 0o666)]", "'tty': not a file or folder"},
        {"block device", "[('disk', 'block', '', 0o660)]", "'disk': not a file or folder"},
        {"FIFO", "[('pipe', 'fifo', '', 0o644)]", "'pipe': not a file or folder"},
        {"set-user-id", "[('tool', 'file', 'x', 0o4755)]", "'tool': set-id bits"},
        {"set-group-id", "[('tool', 'file', 'x', 0o2755)]", "'tool': set-id bits"},
    };
    // Collected in the order of the cases, so that archives[i] belongs to cases[i] below.
    std::vector<std::string> members;
    for (const Case& c : cases) members.push_back(c.members);
    const std::vector<std::string> archives = make(members);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // A folder per case, so that links or files left by one refused archive cannot change the
        // outcome of the next.
        const std::string target = folder("target-" + std::to_string(i));
        std::string error;
        EXPECT_FALSE(ArchiveExtract(archives[i], target, &error));
        EXPECT_EQ(error, archives[i] + ": refusing entry " + cases[i].refusal);
        EXPECT_FALSE(FileExists(outside + "/absolute"));
        // From target-0, "../escape" is this very path, and so is "a/../../escape" from target-1.
        EXPECT_FALSE(FileExists(sandbox_.root() + "/escape"));
        EXPECT_FALSE(FileExists(sandbox_.root() + "/y"));
    }
    EXPECT_EQ(listing({outside}), before);
}

// Entries take effect in the order of the archive, each on top of what the earlier ones left. That
// order decides both halves of this test.
TEST_F(ArchiveExtraction, LinksInsideAreFollowedThereAndAnEntryInALinksPlaceReplacesIt) {
    const std::string target = folder("target");
    std::string error;
    // Written through a link the archive made: the file lands where the link leads, inside.
    ASSERT_TRUE(ArchiveExtract(make("[('sub/', 'dir', '', 0o755), ('l', 'link', 'sub', 0o777),"
                                    " ('l/f', 'file', 'through', 0o644)]"),
                               target, &error))
        << error;
    // Read by its real path and not through the link, which shows that sub itself received the
    // file.
    EXPECT_EQ(ReadFile(target + "/sub/f"), "through");
    // A file in the place of a link replaces the link: nothing is written where it led.
    const std::string second = folder("second");
    // The link is made before sub/f exists, so a link that leads nowhere yet has to be accepted as
    // long as it stays inside.
    ASSERT_TRUE(ArchiveExtract(make("[('sub/', 'dir', '', 0o755), ('l', 'link', 'sub/f', 0o777),"
                                    " ('sub/f', 'file', 'kept', 0o644), ('l', 'file', 'replaced', 0o644)]"),
                               second, &error))
        << error;
    // Had the last entry been written through the link, this file would now read "replaced".
    EXPECT_EQ(ReadFile(second + "/sub/f"), "kept");
    // Asks about l itself, without following it. Reading l alone could not tell a file from a link
    // to one.
    EXPECT_FALSE(std::filesystem::is_symlink(second + "/l"));
    EXPECT_EQ(ReadFile(second + "/l"), "replaced");
}

// Three kinds of bad input: a text file, a path with no file, and an archive that begins well and
// breaks off.
TEST_F(ArchiveExtraction, WhatIsNoArchiveOrIsCutShortFails) {
    const std::string target = folder("target");
    std::string error;
    WriteFile(sandbox_.root() + "/text", "no archive at all");
    EXPECT_FALSE(ArchiveExtract(sandbox_.root() + "/text", target, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(ArchiveExtract(sandbox_.root() + "/missing.tar", target, &error));
    const std::string whole = ReadFile(make("[('big', 'file', bytes(range(256)) * 4096, 0o644)]"));
    // Cut after compression, so the start is still genuine bzip2 data and the fault shows only
    // while reading on.
    WriteFile(sandbox_.root() + "/cut.tar.bz2", whole.substr(0, whole.size() / 2));
    // Emptied so that a message left from the calls above cannot satisfy the check below.
    error.clear();
    EXPECT_FALSE(ArchiveExtract(sandbox_.root() + "/cut.tar.bz2", target, &error));
    EXPECT_NE(error.find(sandbox_.root() + "/cut.tar.bz2: "), std::string::npos) << error;
}

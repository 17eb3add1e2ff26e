// The product tree a program runs from, the per-user caches folder, and files replaced in one step.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "Platform/Constants.h"
#include "Platform/FileContent.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

TEST(ProductTree, IsTheFolderAboveTheRuntimeFolderThatHoldsTheProgram) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/lib/tervalonix-orvanta/Runtime/Qor-Frontend", "/usr/lib/tervalonix-orvanta"},
        {"/home/u/build/Runtime/Qor-Agent", "/home/u/build"},
        {"/Runtime/Qor-Agent", "/"},
        {"/home/u/build/Tests/bin/SetupDriver", ""},
        {"/home/u/MyRuntime/Qor-Agent", ""},
        {"Qor-Agent", ""},
        {"Runtime/Qor-Agent", ""},
    };
    for (const auto& [executable, tree] : cases) EXPECT_EQ(Qor::ProductTreeOf(executable), tree) << executable;
}

// Run again from a copy in a tree's Runtime folder, this test program says which tree it found.
TEST(ProductTree, OfTheRunningProgramComesFromItsExecutable) {
    if (getenv("QOR_TEST_PRINT_TREE") != nullptr) {
        printf("tree=%s\n", Qor::ProductTree().c_str());
        return;
    }
    EXPECT_EQ(Qor::ProductTree(), "");  // the tests run from Tests/bin
    Sandbox sandbox;
    const std::string tree = sandbox.root() + "/Tree";
    std::filesystem::create_directories(tree + "/Runtime");
    std::filesystem::copy_file("/proc/self/exe", tree + "/Runtime/ProductPathsTest");
    SpawnOptions options;
    options.environment["QOR_TEST_PRINT_TREE"] = "1";
    // Started through a link: the tree is where the program lies, not where the link does.
    std::filesystem::create_symlink(tree + "/Runtime/ProductPathsTest", sandbox.root() + "/Linked");
    const RunResult run =
        RunProgram({sandbox.root() + "/Linked", "--gtest_filter=ProductTree.OfTheRunningProgram*"}, options);
    EXPECT_EQ(LinesContaining(run.out, "tree="), std::vector<std::string>{"tree=" + tree});
}

TEST(CachesFolder, IsMadePrivateToTheUserAndNeverTakenFromAnotherOrThroughALink) {
    Sandbox sandbox;
    const std::string caches = sandbox.home() + "/Library/Caches/Tervalonix Orvanta";
    auto mode = [](const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };
    std::string path;
    ASSERT_EQ(Qor::MakeCachesFolder(&path), 0);
    EXPECT_EQ(path, caches);
    EXPECT_EQ(mode(caches), 0700);
    EXPECT_EQ(mode(sandbox.home() + "/Library/Caches"), 0755);

    ASSERT_EQ(chmod(caches.c_str(), 0755), 0);  // made by hand, too open: narrowed
    EXPECT_EQ(Qor::MakeCachesFolder(&path), 0);
    EXPECT_EQ(mode(caches), 0700);

    std::filesystem::remove(caches);
    std::filesystem::create_directory(sandbox.root() + "/elsewhere");
    std::filesystem::create_directory_symlink(sandbox.root() + "/elsewhere", caches);
    EXPECT_EQ(Qor::MakeCachesFolder(&path), ENOTDIR);
    std::filesystem::remove(caches);
    WriteFile(caches, "a file");
    EXPECT_EQ(Qor::MakeCachesFolder(&path), ENOTDIR);
    std::filesystem::remove(caches);
    if (geteuid() == 0) {  // only root can give a folder to another user
        std::filesystem::create_directory(caches);
        ASSERT_EQ(chown(caches.c_str(), 65534, 65534), 0);
        EXPECT_EQ(Qor::MakeCachesFolder(&path), EPERM);
    }
}

TEST(FileContent, AReplacedFileHasItsModeWhateverTheUmaskAndAFailedReplaceLeavesTheOldOne) {
    Sandbox sandbox;
    const std::string path = sandbox.root() + "/file";
    WriteFile(path, "old");
    const mode_t saved = umask(077);
    EXPECT_EQ(ReplaceFileContent(path, "new", 0644), 0);
    umask(saved);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    std::string content;
    EXPECT_EQ(ReadFileContent(path, &content), 0);
    EXPECT_EQ(content, "new");

    // A folder in the way of the rename: the write fails and nothing is left behind.
    std::filesystem::create_directories(sandbox.root() + "/folder/inside");
    EXPECT_EQ(ReplaceFileContent(sandbox.root() + "/folder", "x", 0644), EISDIR);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox.root()), {}), 4);  // file, folder, home, rv
    EXPECT_EQ(ReadFileContent(sandbox.root() + "/missing", &content), ENOENT);
}

// The shared-folder helper over the bus, as the guest kernel drives it: crafted requests of every type, the files
// they reach on the host, and the walls around each export.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>

#include "Core/SharedFolder/Unode.h"
#include "Platform/Constants.h"
#include "Tests/Core/SharedFolder/FolderRig.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

void MakeDir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

template <typename Request>
std::string Body(const Request& request) {
    const auto* bytes = reinterpret_cast<const char*>(&request);
    return std::string(bytes + sizeof(QOR_MESG_HEADER), sizeof(request) - sizeof(QOR_MESG_HEADER));
}

template <typename Request>
Request Make(uint32_t type) {
    Request request {};
    request.header.type = type;
    return request;
}

int32_t StatusOf(const std::string& replyBody) {
    int32_t status = 0;
    memcpy(&status, replyBody.data() + 12, 4);
    return status;
}

// An exported folder "share" (writable), a read-only export "ro" of another folder, and a folder "outside" that no
// export contains.
class SharedFolder : public ::testing::Test {
protected:
    void SetUp() override {
        share_ = sandbox_.root() + "/share";
        readOnly_ = sandbox_.root() + "/ro";
        outside_ = sandbox_.root() + "/outside";
        for (const std::string& folder : {share_, readOnly_, outside_, share_ + "/docs", share_ + "/docs/deep"}) {
            MakeDir(folder);
        }
        WriteFile(share_ + "/docs/fifty.txt", std::string(50, 'f'));
        WriteFile(share_ + "/docs/deep/leaf.txt", "leaf");
        WriteFile(readOnly_ + "/notes.txt", "read me");
        WriteFile(outside_ + "/secret.txt", "secret");
    }

    FolderRig& start() {
        rig_ = std::make_unique<FolderRig>(sandbox_,
                                           std::vector<ExportConfig> {{"Share", share_, 1}, {"ro", readOnly_, 0}});
        if (!rig_->started()) throw std::runtime_error("helper did not start");
        return *rig_;
    }
    std::string log() const { return ReadFile(sandbox_.coreLog()); }

    Sandbox sandbox_;
    std::string share_;
    std::string readOnly_;
    std::string outside_;
    std::unique_ptr<FolderRig> rig_;
};

}  // namespace

TEST_F(SharedFolder, ConfiguredExportsSkipIncompleteEntriesAndReplaceBlanks) {
    sandbox_.writeGuid("guid");
    sandbox_.writePreferences(
        SharedFolderPreferences({{0, {"My Share", share_, 1}}, {1, {"NoPath", "", 1}}, {2, {"ro", readOnly_, 0}}}));
    BusRig bus;
    SpawnOptions options;
    options.captureStderr = false;
    ASSERT_TRUE(bus.startHelper(RuntimeProgram(Qor::kSharedFolderProgram), options));
    EXPECT_TRUE(bus.subscribed(kEndpointFolder, -1));
    FolderClient client(bus);
    EXPECT_EQ(client.exports(), (std::vector<std::string> {"My_Share", "ro"}));
    const std::string content = log();
    EXPECT_NE(content.find("Configuring shared folders:"), std::string::npos);
    EXPECT_NE(content.find("     0 My_Share -> " + share_ + " - 1"), std::string::npos) << content;
    EXPECT_NE(content.find("     2 ro -> " + readOnly_ + " - 0"), std::string::npos) << content;
    EXPECT_EQ(LinesContaining(content, "NoPath").size(), 0u);
    EXPECT_EQ(ExitCode(bus.stopHelper()), 0);
    EXPECT_NE(log().find("Shared folder helper process exiting"), std::string::npos);
}

TEST_F(SharedFolder, TwoExportsOfOneNameAreFatal) {
    sandbox_.writeGuid("guid");
    sandbox_.writePreferences(SharedFolderPreferences({{0, {"a b", share_, 1}}, {5, {"a_b", readOnly_, 0}}}));
    BusRig bus;
    SpawnOptions options;
    options.captureStderr = false;
    EXPECT_FALSE(bus.startHelper(RuntimeProgram(Qor::kSharedFolderProgram), options));
    EXPECT_NE(log().find("Export map already includes a_b"), std::string::npos) << log();
}

TEST_F(SharedFolder, EveryRequestTypeAnswersWithItsTagsSizeAndStatus) {
    FolderRig& rig = start();
    FolderClient& client = rig.client();
    const VRX_FOLDER_FID share = rig.mount("Share", true);
    const VRX_FOLDER_FID readOnly = rig.mount("ro", false);
    const VRX_FOLDER_FID share2 = rig.mount("Share", false);
    const VRX_FOLDER_FID docs = rig.walk(share, "docs");
    const VRX_FOLDER_FID fifty = rig.walk(docs, "fifty.txt");
    const VRX_FOLDER_FID notes = rig.walk(readOnly, "notes.txt");
    EXPECT_EQ(share.mountId + 1, Field(readOnly.mountId));

    auto mount = [](const std::string& nameBytes, uint32_t writable) {
        auto request = Make<VRX_FOLDER_MESG_MOUNT_REQ>(kFolderMount);
        request.writable = writable;
        return Body(request) + nameBytes;
    };
    auto fidRequest = [](uint32_t type, const VRX_FOLDER_FID& fid) {
        auto request = Make<VRX_FOLDER_MESG_GET_ATTR_REQ>(type);
        request.fid = fid;
        return Body(request);
    };
    auto dirOp = [](uint32_t operation, const VRX_FOLDER_FID& parent, const std::string& name) {
        auto request = Make<VRX_FOLDER_MESG_DIR_OP_REQ>(kFolderDirOp);
        request.operation = operation;
        request.parent = parent;
        memcpy(request.name, name.data(), std::min(name.size(), sizeof(request.name)));
        return Body(request);
    };
    auto fileOp = [](uint32_t operation, const VRX_FOLDER_FID& fid) {
        auto request = Make<VRX_FOLDER_MESG_FILE_OP_REQ>(kFolderFileOp);
        request.operation = operation;
        request.fid = fid;
        return Body(request);
    };
    auto read = [](const VRX_FOLDER_FID& fid, uint32_t size) {
        auto request = Make<VRX_FOLDER_MESG_FILE_READ_REQ>(kFolderFileRead);
        request.fid = fid;
        request.size = size;
        return Body(request);
    };
    auto write = [](const VRX_FOLDER_FID& fid, uint32_t size, const std::string& data) {
        auto request = Make<VRX_FOLDER_MESG_FILE_WRITE_REQ>(kFolderFileWrite);
        request.fid = fid;
        request.size = size;
        return Body(request) + data;
    };
    auto word = [](uint32_t type, uint32_t value) {
        auto request = Make<VRX_FOLDER_MESG_UNMOUNT_REQ>(type);
        request.mountId = value;
        return Body(request);
    };
    auto rename = [](const VRX_FOLDER_FID& oldParent, const std::string& oldName, const VRX_FOLDER_FID& newParent,
                     const std::string& newName) {
        auto request = Make<VRX_FOLDER_MESG_RENAME_REQ>(kFolderRename);
        request.oldParent = oldParent;
        request.newParent = newParent;
        memcpy(request.oldName, oldName.data(), oldName.size());
        memcpy(request.newName, newName.data(), newName.size());
        return Body(request);
    };
    const std::string fullName(kFolderNameSize, 'n');  // fills the field: no NUL anywhere in it
    const VRX_FOLDER_FID nowhere {share.mountId, 0x7777777777ull};

    struct Case {
        const char* what;
        std::string body;
        size_t replyLength;
        int32_t status;
    };
    const std::vector<Case> cases = {
        {"mount of an unknown export", mount(std::string("Nope\0", 5), 0), 28, 19},
        {"writable mount of a read-only export", mount(std::string("ro\0", 3), 1), 28, 13},
        {"mount name without its NUL", mount("Share", 0), 28, 22},
        {"unmount of id 0", word(kFolderUnmount, 0), 16, 19},
        {"statfs of an unknown mount", word(kFolderStatfs, 999), 32, 2},
        {"attributes of an unknown node", fidRequest(kFolderGetAttr, nowhere), 56, 2},
        {"attributes of an unknown mount", fidRequest(kFolderGetAttr, {999, 1}), 56, 2},
        {"attributes cut short", fidRequest(kFolderGetAttr, fifty).substr(0, 16), 56, 22},
        {"set attributes on a read-only mount", fidRequest(kFolderSetAttr, notes) + std::string(44, '\0'), 16, 30},
        {"directory open of a file", fidRequest(kFolderDirOpen, fifty), 20, 20},
        {"directory release of an unknown handle", word(kFolderDirRelease, 77), 16, 22},
        {"directory read of an unknown handle", word(kFolderDirRead, 77) + std::string(4, '\0'), 1060, 22},
        {"directory operation 6", dirOp(6, docs, "x"), 60, 38},
        {"directory operation 0", dirOp(0, docs, "x"), 60, 38},
        {"look-up of ..", dirOp(kFolderDirOpLookup, docs, ".."), 60, 22},
        {"look-up of a name with /", dirOp(kFolderDirOpLookup, share, "docs/fifty.txt"), 60, 22},
        {"look-up of an empty name", dirOp(kFolderDirOpLookup, share, ""), 60, 22},
        {"name that fills its field", dirOp(kFolderDirOpLookup, share, fullName), 60, 22},
        {"name cut by the message end", dirOp(kFolderDirOpLookup, share, "docs").substr(0, 12 + 16 + 4), 60, 22},
        {"name longer than a host name", dirOp(kFolderDirOpCreateFile, share, std::string(300, 'l')), 60, 36},
        {"look-up of a missing name", dirOp(kFolderDirOpLookup, share, "missing"), 60, 2},
        {"create on a read-only mount", dirOp(kFolderDirOpCreateFile, readOnly, "new"), 60, 30},
        {"remove of a missing directory", dirOp(kFolderDirOpRemoveDirectory, share, "missing"), 60, 2},
        {"remove of a directory that is not empty", dirOp(kFolderDirOpRemoveDirectory, share, "docs"), 60, 22},
        {"create directory that exists", dirOp(kFolderDirOpCreateDirectory, share, "docs"), 60, 17},
        {"rename across mounts", rename(share, "docs", share2, "other"), 16, 18},
        {"rename with an unterminated name", rename(share, "docs", share, "abcdefghijklmnop").substr(0, 1084 - 24 + 10),
         16, 22},
        {"file operation 0", fileOp(0, fifty), 20, 38},
        {"file operation 4", fileOp(4, fifty), 20, 38},
        {"release without open", fileOp(kFolderFileOpRelease, fifty), 20, 5},
        {"flush without open", fileOp(kFolderFileOpFSync, fifty), 20, 5},
        {"flush on a read-only mount", fileOp(kFolderFileOpFSync, notes), 20, 0},
        {"read of 4097 bytes", read(fifty, 4097), 4112, 22},
        {"read without open", read(fifty, 10), 4112, 5},
        {"write larger than its data", write(fifty, 10, "short"), 16, 22},
        {"write of 4097 bytes", write(fifty, 4097, std::string(4097, 'w')), 16, 22},
        {"write on a read-only mount", write(notes, 4, "data"), 16, 30},
        {"write without open", write(fifty, 4, "data"), 16, 5},
    };
    for (const Case& c : cases) {
        const std::string reply = client.call(c.body, c.replyLength);
        EXPECT_EQ(StatusOf(reply), c.status) << c.what;
        // Replies are built zeroed: a failed request leaves every field but the copied operation zero.
        uint32_t type = 0;
        memcpy(&type, c.body.data(), 4);
        const size_t filled = type == kFolderDirOp || type == kFolderFileOp ? 20 : 16;
        if (c.status != 0) {
            EXPECT_EQ(reply.find_first_not_of('\0', filled), std::string::npos) << c.what;
        }
    }
    EXPECT_EQ(client.exports(), (std::vector<std::string> {"Share", "ro"}));

    // A datagram too short to carry type and tags gets no reply; a cut message at the end of a datagram is dropped.
    client.post(std::string(6, '\0'));
    QOR_MESG_HEADER cut {{kEndpointGuest, 0}, {kEndpointFolder, 0}, 500, 0};
    ASSERT_TRUE(rig.bus().sendRaw(kEndpointFolder, 0, std::string(reinterpret_cast<char*>(&cut), sizeof(cut)) + "xy"));
    uint64_t total = 0;
    uint64_t free = 0;
    EXPECT_EQ(client.statfs(share.mountId, &total, &free), 0);
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total);
    EXPECT_EQ(LinesContaining(log(), "Cannot process message buffer").size(), 1u);
    EXPECT_EQ(LinesContaining(log(), "Dropping folder message of 6 bytes").size(), 1u);

    // The unmount of a mount works once; the ids of failed mounts were never taken.
    EXPECT_EQ(client.unmount(share2.mountId), 0);
    EXPECT_EQ(client.unmount(share2.mountId), 19);
    EXPECT_NE(log().find("MountRemove: mount ID 00000000 not found"), std::string::npos);
    EXPECT_EQ(Field(rig.mount("Share", false).mountId), share2.mountId + 1);
}

TEST_F(SharedFolder, AReplyTypeFromTheGuestIsFatal) {
    FolderRig& rig = start();
    rig.client().post(Body(Make<VRX_FOLDER_MESG_GET_EXPORTS_REQ>(3)));
    EXPECT_EQ(ExitCode(WaitExit(rig.bus().helper())), 1);
    EXPECT_NE(log().find("Unknown message from guest 3"), std::string::npos);
}

TEST_F(SharedFolder, FilesReadWriteAndKeepTheirNodesAsTheHostSeesThem) {
    FolderRig& rig = start();
    FolderClient& client = rig.client();
    const VRX_FOLDER_FID share = rig.mount("Share", true);
    const VRX_FOLDER_FID docs = rig.walk(share, "docs");

    // The root FID names the export directory itself.
    VRX_FOLDER_FATTR attributes {};
    struct stat host {};
    ASSERT_EQ(stat(share_.c_str(), &host), 0);
    ASSERT_EQ(client.getAttr(share, &attributes), 0);
    EXPECT_EQ(Field(attributes.fid.nodeId), host.st_ino);
    EXPECT_EQ(Field(attributes.fid.mountId), Field(share.mountId));
    EXPECT_EQ(Field(attributes.isDirectory), 1u);

    // Create, write across a block boundary, read back with zeros past the end.
    VRX_FOLDER_FATTR created {};
    ASSERT_EQ(client.dirOp(kFolderDirOpCreateFile, docs, "new.bin", &created), 0);
    EXPECT_EQ(Field(created.size), 0u);
    EXPECT_EQ(client.fileOp(kFolderFileOpOpen, created.fid), 0);
    const std::string first(4096, 'a');
    EXPECT_EQ(client.writeBlock(created.fid, 0, first), 0);
    EXPECT_EQ(client.writeBlock(created.fid, 4096, "tail"), 0);
    EXPECT_EQ(client.fileOp(kFolderFileOpFSync, created.fid), 0);
    EXPECT_EQ(ReadFile(share_ + "/docs/new.bin"), first + "tail");
    std::string data;
    EXPECT_EQ(client.readBlock(created.fid, 4094, 100, &data), 0);
    EXPECT_EQ(data, "aatail" + std::string(4090, '\0'));
    EXPECT_EQ(client.readBlock(created.fid, 1 << 20, 4096, &data), 0);
    EXPECT_EQ(data, std::string(4096, '\0'));
    struct stat file {};
    ASSERT_EQ(stat((share_ + "/docs/new.bin").c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);

    // Creating it again keeps its contents; the size can be set from the guest.
    EXPECT_EQ(client.dirOp(kFolderDirOpCreateFile, docs, "new.bin"), 0);
    EXPECT_EQ(ReadFile(share_ + "/docs/new.bin").size(), 4100u);
    EXPECT_EQ(client.setSize(created.fid, 10), 0);
    EXPECT_EQ(ReadFile(share_ + "/docs/new.bin"), std::string(10, 'a'));

    // Renaming an open file keeps its descriptor with its node.
    EXPECT_EQ(client.rename(docs, "new.bin", share, "moved.bin"), 0);
    EXPECT_EQ(client.writeBlock(created.fid, 0, "BB"), 0);
    EXPECT_EQ(ReadFile(share_ + "/moved.bin"), "BB" + std::string(8, 'a'));
    // Two opens, one release: the node has no descriptor left.
    EXPECT_EQ(client.fileOp(kFolderFileOpOpen, created.fid), 0);
    EXPECT_EQ(client.fileOp(kFolderFileOpRelease, created.fid), 0);
    EXPECT_EQ(client.fileOp(kFolderFileOpRelease, created.fid), 5);

    // Removing keeps the node, whose path is gone.
    EXPECT_EQ(client.dirOp(kFolderDirOpRemoveFile, share, "moved.bin"), 0);
    EXPECT_FALSE(FileExists(share_ + "/moved.bin"));
    EXPECT_EQ(client.getAttr(created.fid, &attributes), 2);

    // Directories come and go; a node whose middle node was invalidated answers 2 until it is looked up again.
    VRX_FOLDER_FATTR made {};
    ASSERT_EQ(client.dirOp(kFolderDirOpCreateDirectory, share, "made", &made), 0);
    EXPECT_EQ(Field(made.isDirectory), 1u);
    struct stat madeHost {};
    ASSERT_EQ(stat((share_ + "/made").c_str(), &madeHost), 0);
    EXPECT_EQ(madeHost.st_mode & 0777, 0700u);
    EXPECT_EQ(client.dirOp(kFolderDirOpRemoveDirectory, share, "made"), 0);
    const VRX_FOLDER_FID leaf = rig.walk(docs, "deep/leaf.txt");
    const VRX_FOLDER_FID deep = rig.walk(docs, "deep");
    client.invalidate(deep);
    EXPECT_EQ(client.getAttr(leaf, &attributes), 2);
    rig.walk(docs, "deep");
    EXPECT_EQ(client.getAttr(leaf, &attributes), 0);
    EXPECT_EQ(Field(attributes.size), 4u);

    // A read-only mount of the writable export answers 30 to every change.
    const VRX_FOLDER_FID looking = rig.mount("Share", false);
    const VRX_FOLDER_FID fifty = rig.walk(looking, "docs/fifty.txt");
    EXPECT_EQ(client.fileOp(kFolderFileOpOpen, fifty), 0);
    EXPECT_EQ(client.writeBlock(fifty, 0, "x"), 30);
    EXPECT_EQ(client.dirOp(kFolderDirOpRemoveFile, looking, "docs"), 30);
    EXPECT_EQ(client.rename(looking, "docs", looking, "d2"), 30);
    EXPECT_EQ(client.setSize(fifty, 0), 30);
    EXPECT_EQ(client.readBlock(fifty, 0, 100, &data), 0);
    EXPECT_EQ(data, std::string(50, 'f') + std::string(4046, '\0'));
}

// The helper reads the pieces of one round that continue each other with one host call: every read still answers
// what a read of its own would have found at its place among the requests. One datagram carries them all, so they
// meet in one round: runs broken by another file, a write, a piece past the end, a piece of a node without an open
// file and a piece too large.
TEST_F(SharedFolder, ReadsOfOneRoundAnswerAsEachAloneWould) {
    FolderRig& rig = start();
    FolderClient& client = rig.client();
    const VRX_FOLDER_FID share = rig.mount("Share", true);
    std::string a;
    for (int i = 0; i < 5 * 4096 + 100; ++i) a += static_cast<char>('a' + i % 23);
    WriteFile(share_ + "/a.bin", a);
    WriteFile(share_ + "/b.bin", std::string(6000, 'b'));
    WriteFile(share_ + "/closed.bin", "closed");
    const VRX_FOLDER_FID fileA = rig.walk(share, "a.bin");
    const VRX_FOLDER_FID fileB = rig.walk(share, "b.bin");
    const VRX_FOLDER_FID closed = rig.walk(share, "closed.bin");
    ASSERT_EQ(client.fileOp(kFolderFileOpOpen, fileA), 0);
    ASSERT_EQ(client.fileOp(kFolderFileOpOpen, fileB), 0);

    struct Step {
        VRX_FOLDER_FID fid;
        uint32_t size;
        uint64_t offset;
        const char* write;  // a write of this text instead of a read
        int32_t status;
    };
    const std::string replaced(4096, 'W');
    const Step steps[] = {
        {fileA, 4096, 0, nullptr, 0},          {fileA, 4096, 4096, nullptr, 0},
        {fileB, 4096, 0, nullptr, 0},          {fileA, 4096, 8192, nullptr, 0},
        {fileA, 4096, 12288, nullptr, 0},      {fileA, 4096, 8192, replaced.c_str(), 0},
        {fileA, 4096, 8192, nullptr, 0},       {fileA, 4096, 12288, nullptr, 0},
        {fileA, 4096, 16384, nullptr, 0},      {fileA, 4096, 20480, nullptr, 0},
        {fileA, 4096, 24576, nullptr, 0},      {closed, 100, 0, nullptr, 5},
        {fileA, 4097, 0, nullptr, 22},         {fileB, 100, 5950, nullptr, 0},
        {fileB, 4096, 6046, nullptr, 0},       {fileA, 10, 1ull << 62, nullptr, 0},
    };
    std::string datagram;
    std::string model = a;
    std::vector<std::string> expected;  // the data of each read
    uint32_t tag = 0x5000;
    for (const Step& step : steps) {
        std::string body;
        if (step.write != nullptr) {
            auto request = Make<VRX_FOLDER_MESG_FILE_WRITE_REQ>(kFolderFileWrite);
            request.fid = step.fid;
            request.size = step.size;
            request.offset = step.offset;
            body = Body(request) + std::string(step.write, step.size);
            model.replace(step.offset, step.size, step.write);
            expected.emplace_back();
        } else {
            auto request = Make<VRX_FOLDER_MESG_FILE_READ_REQ>(kFolderFileRead);
            request.fid = step.fid;
            request.size = step.size;
            request.offset = step.offset;
            body = Body(request);
            std::string data(4096, '\0');
            const std::string& file = step.fid.nodeId == fileA.nodeId ? model : ReadFile(share_ + "/b.bin");
            if (step.status == 0 && step.offset < file.size()) {
                data.replace(0, std::min<uint64_t>(step.size, file.size() - step.offset), file, step.offset, step.size);
            }
            expected.push_back(data);
        }
        const uint32_t tags[2] = {tag, ~tag};
        memcpy(body.data() + 4, tags, sizeof(tags));
        ++tag;
        const QOR_MESG_HEADER header {{kEndpointGuest, 0}, {kEndpointFolder, 0}, static_cast<uint32_t>(body.size()), 0};
        datagram += std::string(reinterpret_cast<const char*>(&header), sizeof(header)) + body;
    }
    ASSERT_LE(datagram.size(), 65536u);
    ASSERT_TRUE(rig.bus().sendRaw(kEndpointFolder, 0, datagram));
    tag = 0x5000;
    for (size_t i = 0; i < std::size(steps); ++i, ++tag) {
        SCOPED_TRACE(i);
        const std::optional<BusMessage> reply = rig.bus().receive();
        ASSERT_TRUE(reply.has_value());
        uint32_t words[3] = {};
        memcpy(words, reply->body.data(), sizeof(words));
        EXPECT_EQ(words[0], (steps[i].write != nullptr ? kFolderFileWrite : kFolderFileRead) + 1);
        EXPECT_EQ(words[1], tag);
        EXPECT_EQ(StatusOf(reply->body), steps[i].status);
        if (steps[i].write == nullptr) {
            ASSERT_EQ(reply->body.size(), sizeof(VRX_FOLDER_MESG_FILE_READ_REPLY) - sizeof(QOR_MESG_HEADER));
            EXPECT_TRUE(reply->body.substr(16) == expected[i]);
        }
    }
    EXPECT_EQ(ReadFile(share_ + "/a.bin"), model);
}

TEST_F(SharedFolder, ListingsCountPositionsAndSurviveDanglingLinks) {
    for (const char* name : {"a", "b", "c"}) WriteFile(share_ + "/docs/deep/" + name, name);
    ASSERT_EQ(symlink("gone", (share_ + "/docs/deep/dangling").c_str()), 0);
    ASSERT_EQ(symlink(outside_.c_str(), (share_ + "/docs/deep/away").c_str()), 0);
    FolderRig& rig = start();
    FolderClient& client = rig.client();
    const VRX_FOLDER_FID deep = rig.walk(rig.mount("Share", true), "docs/deep");

    std::vector<std::string> names = client.list(deep);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> {"a", "away", "b", "c", "dangling", "leaf.txt"}));

    uint32_t handle = 0;
    ASSERT_EQ(client.dirOpen(deep, &handle), 0);
    EXPECT_NE(handle, 0u);
    VRX_FOLDER_MESG_DIR_READ_REPLY reply {};
    std::vector<std::pair<uint32_t, std::string>> listing;  // next position and name
    std::set<uint64_t> ids;
    uint32_t position = 0;
    while (client.dirRead(handle, position, &reply) == 0) {
        listing.emplace_back(Field(reply.nextPosition), reply.name);
        ids.insert(Field(reply.fid.nodeId));
        EXPECT_EQ(Field(reply.fid.mountId), Field(deep.mountId));
        EXPECT_EQ(Field(reply.isDirectory), 0u) << reply.name;
        position = reply.nextPosition;
    }
    EXPECT_EQ(reply.header.status, 2);
    ASSERT_EQ(listing.size(), 6u);
    // Positions count "." and ".." too: eight entries in the stream.
    EXPECT_EQ(listing.back().first, 8u);
    EXPECT_EQ(ids.size(), 6u);
    // The FID of a listed file is the FID its look-up gives.
    for (const auto& [next, name] : listing) {
        if (name != "a") continue;
        EXPECT_EQ(ids.count(Field(rig.walk(deep, "a").nodeId)), 1u);
    }
    // Asking for position 0 after the end starts over; asking for a position in the middle resumes there.
    ASSERT_EQ(client.dirRead(handle, 0, &reply), 0);
    EXPECT_EQ(std::string(reply.name), listing.front().second);
    ASSERT_EQ(client.dirRead(handle, listing[2].first, &reply), 0);
    EXPECT_EQ(std::string(reply.name), listing[3].second);
    EXPECT_EQ(client.dirRelease(handle), 0);
    EXPECT_EQ(client.dirRelease(handle), 22);

    // Handles are small counters, never reused while open.
    uint32_t second = 0;
    uint32_t third = 0;
    ASSERT_EQ(client.dirOpen(deep, &second), 0);
    ASSERT_EQ(client.dirOpen(deep, &third), 0);
    EXPECT_EQ(second, handle + 1);
    EXPECT_EQ(third, handle + 2);
}

TEST_F(SharedFolder, NoRequestReachesAFileOutsideItsExport) {
    MakeDir(share_ + "/inner");
    ASSERT_EQ(symlink(outside_.c_str(), (share_ + "/abs-dir").c_str()), 0);
    ASSERT_EQ(symlink("../outside", (share_ + "/rel-dir").c_str()), 0);
    ASSERT_EQ(symlink((outside_ + "/secret.txt").c_str(), (share_ + "/abs-file").c_str()), 0);
    ASSERT_EQ(symlink("../../outside/secret.txt", (share_ + "/inner/rel-file").c_str()), 0);
    ASSERT_EQ(symlink("../outside/new.txt", (share_ + "/dangling-out").c_str()), 0);
    ASSERT_EQ(symlink("../docs/fifty.txt", (share_ + "/inner/inside").c_str()), 0);
    FolderRig& rig = start();
    FolderClient& client = rig.client();
    const VRX_FOLDER_FID share = rig.mount("Share", true);
    const VRX_FOLDER_FID inner = rig.walk(share, "inner");

    // A link within the export works as on the host.
    VRX_FOLDER_FATTR attributes {};
    ASSERT_EQ(client.lookup(inner, "inside", &attributes), 0);
    EXPECT_EQ(Field(attributes.size), 50u);

    for (const auto& [parent, name] : std::vector<std::pair<VRX_FOLDER_FID, std::string>> {
             {share, "abs-dir"}, {share, "rel-dir"}, {share, "abs-file"}, {inner, "rel-file"}}) {
        EXPECT_EQ(client.lookup(parent, name, &attributes), 13) << name;
    }
    // Creating through a link that leads out creates nothing outside.
    EXPECT_EQ(client.dirOp(kFolderDirOpCreateFile, share, "dangling-out"), 13);
    EXPECT_FALSE(FileExists(outside_ + "/new.txt"));

    // Even a node that the guest names by a stale FID reaches nothing outside: the root's own link is replaced by
    // one that leads out after the look-up. The request reaches nothing, or (through its directory, held open since
    // the look-up) the file that is still inside the export under the directory's new name: never the one outside.
    const VRX_FOLDER_FID victim = rig.walk(share, "docs/fifty.txt");
    ASSERT_EQ(rename((share_ + "/docs").c_str(), (share_ + "/docs.old").c_str()), 0);
    ASSERT_EQ(symlink(outside_.c_str(), (share_ + "/docs").c_str()), 0);
    WriteFile(outside_ + "/fifty.txt", "outside");
    const int found = client.getAttr(victim, &attributes);
    EXPECT_TRUE(found == 13 || (found == 0 && Field(attributes.size) == 50u)) << found;
    const int opened = client.fileOp(kFolderFileOpOpen, victim);
    if (opened == 0) {
        std::string data;
        ASSERT_EQ(client.readBlock(victim, 0, 50, &data), 0);
        EXPECT_EQ(data.substr(0, 50), ReadFile(share_ + "/docs.old/fifty.txt"));
    } else {
        EXPECT_EQ(opened, 13);
    }
    EXPECT_EQ(client.dirOp(kFolderDirOpRemoveFile, rig.walk(share, "inner"), "rel-file"), 0);
    EXPECT_EQ(ReadFile(outside_ + "/secret.txt"), "secret");
    EXPECT_EQ(ReadFile(outside_ + "/fifty.txt"), "outside");
}

TEST_F(SharedFolder, PathsAreBoundedEvenThroughACycleOfNodes) {
    // "self" names its own directory: looked up, it makes that directory its own parent in the node table.
    ASSERT_EQ(symlink(".", (share_ + "/docs/self").c_str()), 0);
    FolderRig& rig = start();
    FolderClient& client = rig.client();
    const VRX_FOLDER_FID share = rig.mount("Share", true);
    const VRX_FOLDER_FID docs = rig.walk(share, "docs");
    VRX_FOLDER_FATTR attributes {};
    ASSERT_EQ(client.lookup(docs, "self", &attributes), 0);
    EXPECT_EQ(Field(attributes.fid.nodeId), Field(docs.nodeId));
    EXPECT_EQ(client.getAttr(docs, &attributes), 36);
    // The helper still serves, and looking the directory up again mends its node.
    rig.walk(share, "docs");
    EXPECT_EQ(client.getAttr(docs, &attributes), 0);
}

TEST_F(SharedFolder, StateDumpListsTheTablesInOrder) {
    FolderRig& rig = start();
    const VRX_FOLDER_FID share = rig.mount("Share", true);
    const VRX_FOLDER_FID fifty = rig.walk(share, "docs/fifty.txt");
    ASSERT_EQ(rig.client().fileOp(kFolderFileOpOpen, fifty), 0);
    uint32_t handle = 0;
    ASSERT_EQ(rig.client().dirOpen(share, &handle), 0);
    kill(rig.bus().helper().pid, Qor::kSigInfo);
    ASSERT_TRUE(WaitForFileText(sandbox_.coreLog(), "    Volume Event Context:"));
    const std::string content = log();
    size_t at = 0;
    for (const std::string& line :
         {std::string("Requesting shared folder info"), std::string("Exports:"), "        Path     = " + share_,
          std::string("Mounts:"), std::string("        Alive      = 1"), std::string("Directory:"),
          std::string("            Position = 00000000"), std::string("Unodes:"), std::string(" F O /docs/fifty.txt"),
          std::string("Volume Events:")}) {
        const size_t found = content.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << content;
        at = found;
    }
    EXPECT_EQ(rig.client().unmount(share.mountId), 0);
    EXPECT_NE(log().find("DirectoryPurgeMount: purging "), std::string::npos);
    EXPECT_NE(log().find(" F O fifty.txt"), std::string::npos) << log();
}

// Looked-up directories are held open, at most kUnodeDirectoryCacheSize of them (the least recently used go first),
// and let go when their node goes or their mount goes; requests through them still find renamed and new entries.
TEST_F(SharedFolder, HeldDirectoriesAreBoundedAndLetGoWithTheirNodesAndMount) {
    constexpr size_t kFolders = kUnodeDirectoryCacheSize + 40;
    MakeDir(share_ + "/many");
    for (size_t i = 0; i < kFolders; ++i) MakeDir(share_ + "/many/" + std::to_string(i));
    FolderRig& rig = start();
    FolderClient& client = rig.client();
    const pid_t helper = rig.bus().helper().pid;
    const VRX_FOLDER_FID share = rig.mount("Share", true);
    const VRX_FOLDER_FID many = rig.walk(share, "many");
    EXPECT_EQ(DescriptorsBelow(helper, share_), 2u);  // the export directory and "many"
    std::vector<VRX_FOLDER_FID> folders;
    for (size_t i = 0; i < kFolders; ++i) folders.push_back(rig.walk(many, std::to_string(i)));
    EXPECT_EQ(DescriptorsBelow(helper, share_), kUnodeDirectoryCacheSize);

    // The most recently used stay: a new file in the last folder is found through it, also after a rename.
    WriteFile(share_ + "/many/" + std::to_string(kFolders - 1) + "/new.txt", "new");
    VRX_FOLDER_FATTR attributes {};
    ASSERT_EQ(client.lookup(folders.back(), "new.txt", &attributes), 0);
    EXPECT_EQ(Field(attributes.size), 3u);
    ASSERT_EQ(client.rename(many, std::to_string(kFolders - 1), many, "last"), 0);
    ASSERT_EQ(client.lookup(folders.back(), "new.txt", &attributes), 0);
    EXPECT_TRUE(FileExists(share_ + "/many/last/new.txt"));

    // Invalidated nodes let go of theirs; an unmount lets go of all.
    const size_t before = DescriptorsBelow(helper, share_);
    for (size_t i = kFolders - 10; i < kFolders; ++i) client.invalidate(folders[i]);
    ASSERT_EQ(client.lookup(share, "docs", &attributes), 0);  // the invalidations have been handled before this reply
    EXPECT_EQ(DescriptorsBelow(helper, share_), before - 10 + 1);
    ASSERT_EQ(client.unmount(share.mountId), 0);
    EXPECT_EQ(DescriptorsBelow(helper, share_), 0u);
}

// A directory looked up again keeps the one descriptor it holds; one that another directory has replaced under the
// same name is a new node, and each node's look-ups reach its own directory's entries.
TEST_F(SharedFolder, LookingUpAHeldDirectoryAgainReachesWhatNowHasItsName) {
    FolderRig& rig = start();
    FolderClient& client = rig.client();
    const pid_t helper = rig.bus().helper().pid;
    const VRX_FOLDER_FID share = rig.mount("Share", true);
    VRX_FOLDER_FATTR first {};
    ASSERT_EQ(client.lookup(share, "docs", &first), 0);
    const size_t held = DescriptorsBelow(helper, share_);
    for (int i = 0; i < 3; ++i) {
        VRX_FOLDER_FATTR again {};
        ASSERT_EQ(client.lookup(share, "docs", &again), 0);
        EXPECT_FALSE(VRX_FOLDER_FID_LESS(again.fid, first.fid) || VRX_FOLDER_FID_LESS(first.fid, again.fid));
    }
    EXPECT_EQ(DescriptorsBelow(helper, share_), held);

    ASSERT_EQ(rename((share_ + "/docs").c_str(), (share_ + "/docs.old").c_str()), 0);
    MakeDir(share_ + "/docs");
    WriteFile(share_ + "/docs/new.txt", "new");
    VRX_FOLDER_FATTR replaced {};
    ASSERT_EQ(client.lookup(share, "docs", &replaced), 0);
    EXPECT_NE(Field(replaced.fid.nodeId), Field(first.fid.nodeId));
    VRX_FOLDER_FATTR attributes {};
    EXPECT_EQ(client.lookup(replaced.fid, "new.txt", &attributes), 0);
    EXPECT_EQ(client.lookup(replaced.fid, "fifty.txt", &attributes), 2);
    EXPECT_EQ(client.lookup(first.fid, "fifty.txt", &attributes), 0);
    EXPECT_EQ(Field(attributes.size), 50u);
    EXPECT_EQ(client.lookup(first.fid, "new.txt", &attributes), 2);
}

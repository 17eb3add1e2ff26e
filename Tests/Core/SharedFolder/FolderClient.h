#pragma once
// The guest's side of the folder protocol, for tests and the benchmark: builds requests, sends them through the
// bus rig to the helper and checks that each reply answers its request (type + 1, both tags echoed, reply size).

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "Core/SharedFolder/FolderProtocol.h"
#include "Tests/Support/BusRig.h"

// A field of a packed protocol record, by value: a reference to it (as EXPECT_EQ or a container takes) may be
// misaligned.
template <typename T>
T Field(T value) {
    return value;
}

class FolderClient {
public:
    explicit FolderClient(TestSupport::BusRig& bus) : bus_(bus) {}

    // Sends body (type, tags and fields; the tags are set here) as one 'fold' message and returns the reply's body.
    // Throws when no reply comes or the reply does not answer the request.
    std::string call(std::string body, size_t replyBodyLength);
    // Sends a message that gets no reply.
    void post(const std::string& body);

    std::vector<std::string> exports();
    int mount(const std::string& name, bool writable, VRX_FOLDER_FID* root);
    int unmount(uint32_t mountId);
    int statfs(uint32_t mountId, uint64_t* total, uint64_t* free);
    int getAttr(const VRX_FOLDER_FID& fid, VRX_FOLDER_FATTR* attributes);
    int setSize(const VRX_FOLDER_FID& fid, uint64_t size);
    int dirOp(uint32_t operation, const VRX_FOLDER_FID& parent, const std::string& name,
              VRX_FOLDER_FATTR* attributes = nullptr);
    int lookup(const VRX_FOLDER_FID& parent, const std::string& name, VRX_FOLDER_FATTR* attributes = nullptr) {
        return dirOp(kFolderDirOpLookup, parent, name, attributes);
    }
    int rename(const VRX_FOLDER_FID& oldParent, const std::string& oldName, const VRX_FOLDER_FID& newParent,
               const std::string& newName);
    int fileOp(uint32_t operation, const VRX_FOLDER_FID& fid);
    // One read message: size bytes asked at offset; data gets the 4096 bytes of the reply.
    int readBlock(const VRX_FOLDER_FID& fid, uint64_t offset, uint32_t size, std::string* data);
    int writeBlock(const VRX_FOLDER_FID& fid, uint64_t offset, const std::string& data);
    // A range in pieces of kFolderDataSize with every piece's request in flight at once, as a guest's file system
    // reads ahead and writes back; the first failing piece's status, else 0. A read stops at end (the file's size).
    int readRange(const VRX_FOLDER_FID& fid, uint64_t offset, uint64_t end, std::string* data);
    int writeRange(const VRX_FOLDER_FID& fid, uint64_t offset, const char* data, size_t size);
    // Up to size bytes at offset, no further than the file's end: its attributes are asked for together with the
    // pieces (a guest's file system knows the size already), and what lies beyond it is dropped.
    int readToEnd(const VRX_FOLDER_FID& fid, uint64_t offset, uint64_t size, std::string* data);
    // Read-ahead, as a guest's file system reads ahead: the next `ranges` ranges of size bytes from offset on have
    // their pieces (and the file's attributes) asked for, those already in flight kept, and their replies serve
    // readToEnd of those very ranges, in order. Any other request takes them in and drops them first, so a range is
    // read again after anything the client did in between.
    void readAhead(const VRX_FOLDER_FID& fid, uint64_t offset, uint64_t size, size_t ranges);
    int dirOpen(const VRX_FOLDER_FID& fid, uint32_t* handle);
    int dirRead(uint32_t handle, uint32_t position, VRX_FOLDER_MESG_DIR_READ_REPLY* reply);
    int dirRelease(uint32_t handle);
    void invalidate(const VRX_FOLDER_FID& fid);

    // Every entry of a directory by name, read from position 0 to the end.
    std::vector<std::string> list(const VRX_FOLDER_FID& directory);

private:
    // Sets the request's tags and returns the first; issue sends it too, issueAll sends stamped requests together;
    // collect takes a reply.
    uint32_t stamp(std::string* request);
    uint32_t issue(std::string* request);
    void issueAll(const std::vector<std::string>& requests);
    std::string collect(const std::string& request, uint32_t tag, size_t replyBodyLength);
    // Sends every request at once and hands each reply (of type Reply) to onReply in order; the first failing
    // reply's status, else 0.
    template <typename Reply, typename Handler>
    int pipeline(std::vector<std::string> requests, Handler onReply);

    // The requests of one range read (attributes first, then the pieces), sent, their replies not yet taken.
    struct RangeRead {
        VRX_FOLDER_FID fid;
        uint64_t offset;
        uint64_t size;
        std::vector<std::string> requests;
        std::vector<uint32_t> tags;
    };
    RangeRead issueRangeRead(const VRX_FOLDER_FID& fid, uint64_t offset, uint64_t size);
    int takeRangeRead(const RangeRead& read, std::string* data);
    void dropReadAhead();

    template <typename Request>
    std::string body(const Request& request) const {
        const auto* bytes = reinterpret_cast<const char*>(&request);
        return std::string(bytes + sizeof(QOR_MESG_HEADER), sizeof(request) - sizeof(QOR_MESG_HEADER));
    }
    template <typename Reply>
    Reply callFor(const std::string& request);

    TestSupport::BusRig& bus_;
    uint32_t tag_ = 0x1000;
    std::deque<RangeRead> readAhead_;
};

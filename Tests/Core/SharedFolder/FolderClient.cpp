/*
 * Turns each folder operation into a packed record, sends it on the bus without its bus header and
 * returns the status found in the reply. Single operations go through callFor, which has the
 * request stamped, sent and answered before it returns; ranges stamp a batch of requests, send
 * them together and collect the replies in the order sent. Replies are matched by that order and
 * checked by type and tags, so each request that expects a reply must have it collected before a
 * later request's reply is awaited. Read-ahead leaves requests unanswered on purpose, so the
 * sending paths first take in whatever readAhead_ still holds. A status from the helper is
 * returned as a value, while a missing or mismatched reply throws.
 */
#include "Tests/Core/SharedFolder/FolderClient.h"

#include <cstring>
#include <stdexcept>
#include <vector>
#include <algorithm>

namespace {

template <typename Request>
Request Make(uint32_t type) {
    // Value-initialised, so fields a caller leaves alone go out as zero, and so does the rest of a
    // fixed name field after a short name.
    Request request {};
    request.header.type = type;
    return request;
}

}  // namespace

// The body starts with the type in bytes 0 to 3, the first tag in 4 to 7 and its complement in 8
// to 11, so it must hold at least 12 bytes. The counter is shared by all stamped requests: the
// first one gets 0x1001 and 0xFFFFEFFE.
uint32_t FolderClient::stamp(std::string* request) {
    const uint32_t tag1 = ++tag_;
    const uint32_t tag2 = ~tag1;
    memcpy(request->data() + 4, &tag1, 4);
    memcpy(request->data() + 8, &tag2, 4);
    return tag1;
}

uint32_t FolderClient::issue(std::string* request) {
    // Must come before the send: replies to read-ahead still in flight arrive first and would fail
    // the tag check for this request.
    dropReadAhead();
    const uint32_t tag = stamp(request);
    if (!bus_.send(kEndpointFolder, 0, *request)) throw std::runtime_error("no subscriber for 'fold'");
    return tag;
}

// The requests must be stamped already, and the caller then collects one reply for each, in the
// same order.
void FolderClient::issueAll(const std::vector<std::string>& requests) {
    dropReadAhead();
    if (!bus_.sendAll(kEndpointFolder, 0, requests)) throw std::runtime_error("no subscriber for 'fold'");
}

std::string FolderClient::collect(const std::string& request, uint32_t tag1, size_t replyBodyLength) {
    uint32_t type = 0;
    memcpy(&type, request.data(), 4);
    const std::optional<TestSupport::BusMessage> reply = bus_.receive();
    if (!reply) throw std::runtime_error("no reply to folder request " + std::to_string(type));
    // Zero-filled and copied only as far as the body reaches, so a reply shorter than three words
    // is rejected by the checks below instead of being read past its end.
    uint32_t words[3] = {};
    memcpy(words, reply->body.data(), std::min(sizeof(words), reply->body.size()));
    // The reply must travel from the host endpoint to the folder endpoint, have exactly the
    // expected length both in its header and in fact, and carry the request's type plus one with
    // both tags. Callers rely on the exact length when they copy the body into a fixed record.
    if (reply->header.source.type != kEndpointHost || reply->header.source.id != 0 ||
        reply->header.target.type != kEndpointFolder || reply->header.target.id != 0 || reply->header.reserved != 0 ||
        reply->header.length != replyBodyLength || reply->body.size() != replyBodyLength || words[0] != type + 1 ||
        words[1] != tag1 || words[2] != ~tag1) {
        throw std::runtime_error("reply does not answer folder request " + std::to_string(type));
    }
    return std::move(reply->body);
}

std::string FolderClient::call(std::string request, size_t replyBodyLength) {
    const uint32_t tag = issue(&request);
    return collect(request, tag, replyBodyLength);
}

// The tags stay as the caller left them, since no reply will be matched against them. Read-ahead
// is still dropped, so a later read does not use data fetched before this message.
void FolderClient::post(const std::string& request) {
    dropReadAhead();
    if (!bus_.send(kEndpointFolder, 0, request)) throw std::runtime_error("no subscriber for 'fold'");
}

template <typename Reply>
Reply FolderClient::callFor(const std::string& request) {
    // Reply records include the bus header but the body does not, so its size is subtracted here
    // and skipped in the copy below. The bus header bytes of the returned record stay zero.
    const std::string bytes = call(request, sizeof(Reply) - sizeof(QOR_MESG_HEADER));
    Reply reply {};
    memcpy(reinterpret_cast<char*>(&reply) + sizeof(QOR_MESG_HEADER), bytes.data(), bytes.size());
    return reply;
}

std::vector<std::string> FolderClient::exports() {
    const auto reply =
        callFor<VRX_FOLDER_MESG_GET_EXPORTS_REPLY>(body(Make<VRX_FOLDER_MESG_GET_EXPORTS_REQ>(kFolderGetExports)));
    std::vector<std::string> names;
    // The count comes from the reply, so it is capped at the array's size; strnlen likewise copes
    // with a name that fills its field without a terminator.
    for (uint32_t i = 0; i < reply.count && i < kFolderMaxExports; ++i) {
        names.emplace_back(reply.names[i].name, strnlen(reply.names[i].name, kFolderExportNameSize));
    }
    return names;
}

int FolderClient::mount(const std::string& name, bool writable, VRX_FOLDER_FID* root) {
    auto request = Make<VRX_FOLDER_MESG_MOUNT_REQ>(kFolderMount);
    request.writable = writable ? 1 : 0;
    // The name follows the fixed record as a variable tail with its terminator: "docs" adds 5
    // bytes.
    const auto reply = callFor<VRX_FOLDER_MESG_MOUNT_REPLY>(body(request) + name + std::string(1, '\0'));
    // Copied whatever the status, so the caller must look at the result before using root.
    if (root != nullptr) *root = reply.root;
    return reply.header.status;
}

int FolderClient::unmount(uint32_t mountId) {
    auto request = Make<VRX_FOLDER_MESG_UNMOUNT_REQ>(kFolderUnmount);
    request.mountId = mountId;
    return callFor<VRX_FOLDER_MESG_UNMOUNT_REPLY>(body(request)).header.status;
}

int FolderClient::statfs(uint32_t mountId, uint64_t* total, uint64_t* free) {
    auto request = Make<VRX_FOLDER_MESG_STATFS_REQ>(kFolderStatfs);
    request.mountId = mountId;
    const auto reply = callFor<VRX_FOLDER_MESG_STATFS_REPLY>(body(request));
    *total = reply.totalBytes;
    *free = reply.freeBytes;
    return reply.header.status;
}

int FolderClient::getAttr(const VRX_FOLDER_FID& fid, VRX_FOLDER_FATTR* attributes) {
    auto request = Make<VRX_FOLDER_MESG_GET_ATTR_REQ>(kFolderGetAttr);
    request.fid = fid;
    const auto reply = callFor<VRX_FOLDER_MESG_GET_ATTR_REPLY>(body(request));
    if (attributes != nullptr) *attributes = reply.attributes;
    return reply.header.status;
}

int FolderClient::setSize(const VRX_FOLDER_FID& fid, uint64_t size) {
    auto request = Make<VRX_FOLDER_MESG_SET_ATTR_REQ>(kFolderSetAttr);
    request.fid = fid;
    request.attributes.size = size;
    // The mask names the size alone, the one attribute filled in here.
    request.mask = kFolderSetAttrSize;
    return callFor<VRX_FOLDER_MESG_SET_ATTR_REPLY>(body(request)).header.status;
}

int FolderClient::dirOp(uint32_t operation, const VRX_FOLDER_FID& parent, const std::string& name,
                        VRX_FOLDER_FATTR* attributes) {
    auto request = Make<VRX_FOLDER_MESG_DIR_OP_REQ>(kFolderDirOp);
    request.operation = operation;
    request.parent = parent;
    // The copy is bounded by the field. A shorter name is followed by the zeros from Make; one
    // that fills the field exactly has no terminator.
    memcpy(request.name, name.data(), std::min(name.size(), sizeof(request.name)));
    const auto reply = callFor<VRX_FOLDER_MESG_DIR_OP_REPLY>(body(request));
    // The tags already tie the reply to the request; this also checks that the helper repeated the
    // operation code.
    if (reply.operation != operation) throw std::runtime_error("directory operation not copied");
    if (attributes != nullptr) *attributes = reply.attributes;
    return reply.header.status;
}

int FolderClient::rename(const VRX_FOLDER_FID& oldParent, const std::string& oldName, const VRX_FOLDER_FID& newParent,
                         const std::string& newName) {
    auto request = Make<VRX_FOLDER_MESG_RENAME_REQ>(kFolderRename);
    request.oldParent = oldParent;
    request.newParent = newParent;
    memcpy(request.oldName, oldName.data(), std::min(oldName.size(), sizeof(request.oldName)));
    memcpy(request.newName, newName.data(), std::min(newName.size(), sizeof(request.newName)));
    return callFor<VRX_FOLDER_MESG_RENAME_REPLY>(body(request)).header.status;
}

int FolderClient::fileOp(uint32_t operation, const VRX_FOLDER_FID& fid) {
    auto request = Make<VRX_FOLDER_MESG_FILE_OP_REQ>(kFolderFileOp);
    request.operation = operation;
    request.fid = fid;
    const auto reply = callFor<VRX_FOLDER_MESG_FILE_OP_REPLY>(body(request));
    if (reply.operation != operation) throw std::runtime_error("file operation not copied");
    return reply.header.status;
}

int FolderClient::readBlock(const VRX_FOLDER_FID& fid, uint64_t offset, uint32_t size, std::string* data) {
    auto request = Make<VRX_FOLDER_MESG_FILE_READ_REQ>(kFolderFileRead);
    request.fid = fid;
    request.size = size;
    request.offset = offset;
    const auto reply = callFor<VRX_FOLDER_MESG_FILE_READ_REPLY>(body(request));
    // The reply's data field has a fixed length, so all of it is handed over however few bytes
    // were asked for; trimming is left to the caller.
    data->assign(reinterpret_cast<const char*>(reply.data), sizeof(reply.data));
    return reply.header.status;
}

// Sends the data as the tail of a single message without splitting it; writeRange is the one that
// cuts larger data into pieces.
int FolderClient::writeBlock(const VRX_FOLDER_FID& fid, uint64_t offset, const std::string& data) {
    auto request = Make<VRX_FOLDER_MESG_FILE_WRITE_REQ>(kFolderFileWrite);
    request.fid = fid;
    request.size = static_cast<uint32_t>(data.size());
    request.offset = offset;
    return callFor<VRX_FOLDER_MESG_FILE_WRITE_REPLY>(body(request) + data).header.status;
}

template <typename Reply, typename Handler>
int FolderClient::pipeline(std::vector<std::string> requests, Handler onReply) {
    std::vector<uint32_t> tags;
    for (std::string& request : requests) tags.push_back(stamp(&request));
    issueAll(requests);
    int status = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
        const std::string bytes = collect(requests[i], tags[i], sizeof(Reply) - sizeof(QOR_MESG_HEADER));
        Reply reply {};
        memcpy(reinterpret_cast<char*>(&reply) + sizeof(QOR_MESG_HEADER), bytes.data(), bytes.size());
        if (status == 0) status = reply.header.status;
        onReply(i, reply);
    }
    return status;
}

int FolderClient::readRange(const VRX_FOLDER_FID& fid, uint64_t offset, uint64_t end, std::string* data) {
    std::vector<std::string> requests;
    // With 4096-byte pieces, offset 0 and end 10000 give requests at 0, 4096 and 8192 for 4096,
    // 4096 and 1808 bytes.
    for (uint64_t at = offset; at < end; at += kFolderDataSize) {
        auto request = Make<VRX_FOLDER_MESG_FILE_READ_REQ>(kFolderFileRead);
        request.fid = fid;
        request.size = static_cast<uint32_t>(std::min<uint64_t>(kFolderDataSize, end - at));
        request.offset = at;
        requests.push_back(body(request));
    }
    data->clear();
    return pipeline<VRX_FOLDER_MESG_FILE_READ_REPLY>(
        std::move(requests), [&](size_t, const VRX_FOLDER_MESG_FILE_READ_REPLY& reply) {
            // Each earlier reply added a full piece, so the length gathered so far gives this
            // piece's position; only the last piece is cut short.
            const uint64_t at = offset + data->size();
            data->append(reinterpret_cast<const char*>(reply.data), std::min<uint64_t>(kFolderDataSize, end - at));
        });
}

// The attributes go first so that takeRangeRead knows the file's size before it handles any piece.
// The result must be passed to takeRangeRead once, in the order the ranges were issued.
FolderClient::RangeRead FolderClient::issueRangeRead(const VRX_FOLDER_FID& fid, uint64_t offset, uint64_t size) {
    RangeRead read {fid, offset, size, {}, {}};
    auto attributesRequest = Make<VRX_FOLDER_MESG_GET_ATTR_REQ>(kFolderGetAttr);
    attributesRequest.fid = fid;
    read.requests.push_back(body(attributesRequest));
    for (uint64_t at = offset; at < offset + size; at += kFolderDataSize) {
        auto request = Make<VRX_FOLDER_MESG_FILE_READ_REQ>(kFolderFileRead);
        request.fid = fid;
        request.size = static_cast<uint32_t>(std::min<uint64_t>(kFolderDataSize, offset + size - at));
        request.offset = at;
        read.requests.push_back(body(request));
    }
    for (std::string& request : read.requests) read.tags.push_back(stamp(&request));
    issueAll(read.requests);
    return read;
}

int FolderClient::takeRangeRead(const RangeRead& read, std::string* data) {
    // Every reply is collected, also after a failure, so that none is left to answer a later request.
    VRX_FOLDER_MESG_GET_ATTR_REPLY attributes {};
    const std::string attributesBytes =
        collect(read.requests[0], read.tags[0], sizeof(attributes) - sizeof(QOR_MESG_HEADER));
    memcpy(reinterpret_cast<char*>(&attributes) + sizeof(QOR_MESG_HEADER), attributesBytes.data(),
           attributesBytes.size());
    int status = attributes.header.status;
    // The end is the smaller of the file's size and the range's end, but never below the offset,
    // or the subtraction below would wrap. For offset 4096, size 8192 and a file of 5000 bytes it
    // is 5000: the first piece yields 904 bytes and the one at 8192 is dropped. Field passes the
    // packed size by value, as std::min takes references.
    const uint64_t end = std::max(read.offset, std::min(Field(attributes.attributes.size), read.offset + read.size));
    data->clear();
    data->reserve(end - read.offset);
    for (size_t i = 1; i < read.requests.size(); ++i) {
        const std::string bytes = collect(read.requests[i], read.tags[i], sizeof(VRX_FOLDER_MESG_FILE_READ_REPLY) -
                                                                              sizeof(QOR_MESG_HEADER));
        // Request 0 asked for the attributes, so piece i starts i - 1 pieces into the range.
        const uint64_t at = read.offset + (i - 1) * kFolderDataSize;
        // Skipped only after its reply was collected; the status of a piece wholly beyond the end
        // is ignored too.
        if (at >= end) continue;
        VRX_FOLDER_MESG_FILE_READ_REPLY reply {};
        memcpy(reinterpret_cast<char*>(&reply) + sizeof(QOR_MESG_HEADER), bytes.data(), bytes.size());
        if (status == 0) status = reply.header.status;
        data->append(reinterpret_cast<const char*>(reply.data), std::min<uint64_t>(kFolderDataSize, end - at));
    }
    return status;
}

int FolderClient::readToEnd(const VRX_FOLDER_FID& fid, uint64_t offset, uint64_t size, std::string* data) {
    // Two fids are equal when neither is less than the other. Only the front range can serve this
    // read, because its replies are the next to arrive; on a mismatch, issuing the new range drops
    // the whole queue.
    if (!readAhead_.empty() && !VRX_FOLDER_FID_LESS(readAhead_.front().fid, fid) &&
        !VRX_FOLDER_FID_LESS(fid, readAhead_.front().fid) && readAhead_.front().offset == offset &&
        readAhead_.front().size == size) {
        // Taking a range only collects and sends nothing, so the ranges behind it stay in flight
        // for the next reads.
        const RangeRead read = std::move(readAhead_.front());
        readAhead_.pop_front();
        return takeRangeRead(read, data);
    }
    return takeRangeRead(issueRangeRead(fid, offset, size), data);
}

void FolderClient::readAhead(const VRX_FOLDER_FID& fid, uint64_t offset, uint64_t size, size_t ranges) {
    const auto same = [&](const RangeRead& read) {
        return !VRX_FOLDER_FID_LESS(read.fid, fid) && !VRX_FOLDER_FID_LESS(fid, read.fid) && read.size == size;
    };
    if (!readAhead_.empty() && (!same(readAhead_.front()) || readAhead_.front().offset != offset)) dropReadAhead();
    // With size 100, four ranges wanted and 200, 300 and 400 in flight, a call for offset 200
    // keeps those three and asks only for 500.
    uint64_t next = readAhead_.empty() ? offset : readAhead_.back().offset + size;
    // Moved aside because issueRangeRead reaches dropReadAhead, which would otherwise take in and
    // discard the very ranges being kept. New ranges go to the back, so the queue's order stays
    // the order of the replies.
    std::deque<RangeRead> kept = std::move(readAhead_);
    readAhead_.clear();
    for (; kept.size() < ranges; next += size) kept.push_back(issueRangeRead(fid, next, size));
    readAhead_ = std::move(kept);
}

void FolderClient::dropReadAhead() {
    // Emptied before the replies are taken, oldest first. Their data and statuses are discarded,
    // since no caller asked for these ranges yet.
    std::deque<RangeRead> reads = std::move(readAhead_);
    readAhead_.clear();
    std::string ignored;
    for (const RangeRead& read : reads) takeRangeRead(read, &ignored);
}

// All pieces are sent before any status is known, so after a failure later pieces may still have
// been written. With 4096-byte pieces, 10000 bytes at offset 100 go to 100, 4196 and 8292.
int FolderClient::writeRange(const VRX_FOLDER_FID& fid, uint64_t offset, const char* data, size_t size) {
    std::vector<std::string> requests;
    for (size_t done = 0; done < size; done += kFolderDataSize) {
        auto request = Make<VRX_FOLDER_MESG_FILE_WRITE_REQ>(kFolderFileWrite);
        request.fid = fid;
        request.size = static_cast<uint32_t>(std::min(kFolderDataSize, size - done));
        request.offset = offset + done;
        requests.push_back(body(request) + std::string(data + done, request.size));
    }
    return pipeline<VRX_FOLDER_MESG_FILE_WRITE_REPLY>(std::move(requests),
                                                      [](size_t, const VRX_FOLDER_MESG_FILE_WRITE_REPLY&) {});
}

int FolderClient::dirOpen(const VRX_FOLDER_FID& fid, uint32_t* handle) {
    auto request = Make<VRX_FOLDER_MESG_DIR_OPEN_REQ>(kFolderDirOpen);
    request.fid = fid;
    const auto reply = callFor<VRX_FOLDER_MESG_DIR_OPEN_REPLY>(body(request));
    *handle = reply.handle;
    return reply.header.status;
}

// The position is 0 for the first entry and afterwards the nextPosition of the previous reply. The
// whole record is overwritten, also on failure.
int FolderClient::dirRead(uint32_t handle, uint32_t position, VRX_FOLDER_MESG_DIR_READ_REPLY* reply) {
    auto request = Make<VRX_FOLDER_MESG_DIR_READ_REQ>(kFolderDirRead);
    request.handle = handle;
    request.position = position;
    *reply = callFor<VRX_FOLDER_MESG_DIR_READ_REPLY>(body(request));
    return reply->header.status;
}

int FolderClient::dirRelease(uint32_t handle) {
    auto request = Make<VRX_FOLDER_MESG_DIR_RELEASE_REQ>(kFolderDirRelease);
    request.handle = handle;
    return callFor<VRX_FOLDER_MESG_DIR_RELEASE_REPLY>(body(request)).header.status;
}

// Returns once the message is sent, without waiting for the helper to act on it.
void FolderClient::invalidate(const VRX_FOLDER_FID& fid) {
    auto request = Make<VRX_FOLDER_MESG_INVALIDATE_FID>(kFolderInvalidateFid);
    request.fid = fid;
    post(body(request));
}

std::vector<std::string> FolderClient::list(const VRX_FOLDER_FID& directory) {
    uint32_t handle = 0;
    if (dirOpen(directory, &handle) != 0) throw std::runtime_error("cannot open directory");
    std::vector<std::string> names;
    VRX_FOLDER_MESG_DIR_READ_REPLY reply {};
    // Each step follows the position the helper returned instead of counting entries, and the
    // first nonzero status ends the listing.
    for (uint32_t position = 0; dirRead(handle, position, &reply) == 0; position = reply.nextPosition) {
        names.emplace_back(reply.name);
    }
    dirRelease(handle);
    return names;
}

// The folder protocol's dispatch: one handler per request type, each answering at once, so replies leave in the
// order of the requests. Reads are the exception in how, not in order: their replies take their places in the
// round's queue at once, and their data arrives there from the read queue, which any other request completes first.
// A request is read only as far as its message reaches: a field the message does not hold, or a name without its
// NUL inside the message, answers EINVAL. Results reach the packed reply records through locals: a field of a packed
// record may be misaligned.

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "Core/Shared/Logger.h"
#include "Core/Shared/MessageClient.h"
#include "Core/SharedFolder/Directory.h"
#include "Core/SharedFolder/Exports.h"
#include "Core/SharedFolder/Files.h"
#include "Core/SharedFolder/FolderProtocol.h"
#include "Core/SharedFolder/Host.h"
#include "Core/SharedFolder/Mounts.h"
#include "Core/SharedFolder/Unode.h"

namespace {

// One received message, aligned and zero-filled beyond what the message holds.
struct Request {
    // Every view starts at the message's first byte. The byte array is the largest member, 60 +
    // 4096 = 4156 bytes, enough for a write request with a full piece of data.
    union {
        VRX_FOLDER_MESG_HEADER header;
        VRX_FOLDER_MESG_INVALIDATE_FID invalidate;
        VRX_FOLDER_MESG_MOUNT_REQ mount;
        VRX_FOLDER_MESG_UNMOUNT_REQ unmount;
        VRX_FOLDER_MESG_STATFS_REQ statfs;
        VRX_FOLDER_MESG_GET_ATTR_REQ getAttr;
        VRX_FOLDER_MESG_SET_ATTR_REQ setAttr;
        VRX_FOLDER_MESG_DIR_OPEN_REQ dirOpen;
        VRX_FOLDER_MESG_DIR_RELEASE_REQ dirRelease;
        VRX_FOLDER_MESG_DIR_READ_REQ dirRead;
        VRX_FOLDER_MESG_DIR_OP_REQ dirOp;
        VRX_FOLDER_MESG_RENAME_REQ rename;
        VRX_FOLDER_MESG_FILE_OP_REQ fileOp;
        VRX_FOLDER_MESG_FILE_READ_REQ fileRead;
        VRX_FOLDER_MESG_FILE_WRITE_REQ fileWrite;
        unsigned char bytes[sizeof(VRX_FOLDER_MESG_FILE_WRITE_REQ) + kFolderDataSize];
    };
    // Taken from the message's own header, so it can exceed sizeof(bytes). Code that reads by
    // length must also bound itself by the buffer.
    size_t length;  // bytes of the message, header included

    // end is the offset just past the last byte needed, counted from the start of the bus header.
    bool holds(size_t end) const { return length >= end; }

    // The NUL-terminated name in the field at offset, or null when the message ends before its NUL.
    const char* name(size_t offset, size_t fieldSize) const {
        // Keeps the subtraction below from wrapping when the message ends before the field.
        if (length <= offset) return nullptr;
        // A name field at 52 in a message of 60 bytes leaves min(1024, 60 - 52) = 8 bytes to
        // search for the NUL.
        const size_t present = std::min(fieldSize, std::min(length, sizeof(bytes)) - offset);
        const auto* start = reinterpret_cast<const char*>(bytes + offset);
        return memchr(start, '\0', present) != nullptr ? start : nullptr;
    }
};

// Reply must begin with the common message header, directly or inside the reply header, because it
// is reached by a cast.
template <typename Reply>
void ReplyInit(Reply* reply, const Request& request) {
    // Gives every reply status 0 and zeroed fields by default, and keeps old stack contents from
    // travelling to the guest in fields a handler doesn't set.
    memset(reply, 0, sizeof(*reply));
    VRX_FOLDER_MESG_HEADER& header = reinterpret_cast<VRX_FOLDER_MESG_HEADER&>(*reply);
    // The length leaves out the 24-byte bus header: an unmount reply of 40 bytes announces 16.
    header.header = {{kEndpointHost, 0}, {kEndpointFolder, 0}, static_cast<uint32_t>(sizeof(Reply) - 24), 0};
    header.type = request.header.type + 1;
    header.tag1 = request.header.tag1;
    header.tag2 = request.header.tag2;
}

// Sends the whole record, whatever part of it is in use: an export list with one name is as long
// as one with 64.
template <typename Reply>
void ReplySend(const Reply& reply) {
    HostMessageSend(&reply, sizeof(reply));
}

// A reply that carries only its status (and, where a request was cut short, EINVAL for it).
template <typename Reply>
void ReplyStatus(const Request& request, int status) {
    // Reply needs a status in its header, so the export list's reply can't be used here.
    Reply reply;
    ReplyInit(&reply, request);
    reply.header.status = status;
    ReplySend(reply);
}

void MessageInvalidateFid(const Request& request) {
    // This request has no reply, so one that is too short is dropped silently.
    if (request.holds(sizeof(VRX_FOLDER_MESG_INVALIDATE_FID))) UnodeRemove(request.invalidate.fid);
}

void MessageGetExports(const Request& request) {
    VRX_FOLDER_MESG_GET_EXPORTS_REPLY reply;
    ReplyInit(&reply, request);
    uint32_t count = 0;
    // The count goes through a local and is at most kFolderMaxExports, the number of slots in the
    // reply.
    ExportListNames(reply.names, kFolderMaxExports, &count);
    reply.count = count;
    ReplySend(reply);
}

void MessageMount(const Request& request) {
    VRX_FOLDER_MESG_MOUNT_REPLY reply;
    ReplyInit(&reply, request);
    // The name has no field of its own and starts right after the fixed 40 bytes. Passing the
    // message length as field size leaves the message's end and the buffer as the limits. A
    // non-null result also proves that the writable field before it is present.
    const char* name = request.name(sizeof(VRX_FOLDER_MESG_MOUNT_REQ), request.length);
    if (name == nullptr) {
        reply.header.status = EINVAL;
    } else {
        reply.header.status = MountCreate(name, request.mount.writable != 0, &reply.root);
    }
    ReplySend(reply);
}

void MessageUnmount(const Request& request) {
    if (!request.holds(sizeof(VRX_FOLDER_MESG_UNMOUNT_REQ))) {
        return ReplyStatus<VRX_FOLDER_MESG_UNMOUNT_REPLY>(request, EINVAL);
    }
    ReplyStatus<VRX_FOLDER_MESG_UNMOUNT_REPLY>(request, MountRemove(request.unmount.mountId));
}

void MessageStatfs(const Request& request) {
    VRX_FOLDER_MESG_STATFS_REPLY reply;
    ReplyInit(&reply, request);
    if (!request.holds(sizeof(VRX_FOLDER_MESG_STATFS_REQ))) {
        reply.header.status = EINVAL;
    } else {
        uint64_t totalBytes = 0;
        uint64_t freeBytes = 0;
        reply.header.status = MountStatfs(request.statfs.mountId, &totalBytes, &freeBytes);
        reply.totalBytes = totalBytes;
        reply.freeBytes = freeBytes;
    }
    ReplySend(reply);
}

void MessageGetAttr(const Request& request) {
    VRX_FOLDER_MESG_GET_ATTR_REPLY reply;
    ReplyInit(&reply, request);
    if (!request.holds(sizeof(VRX_FOLDER_MESG_GET_ATTR_REQ))) {
        reply.header.status = EINVAL;
    } else {
        // The address of the packed attributes can be passed on as it is, since the record type is
        // itself packed and has no alignment need. Only plain integers need the detour through a
        // local.
        reply.header.status = UnodeGetAttr(request.getAttr.fid, &reply.attributes);
    }
    ReplySend(reply);
}

void MessageSetAttr(const Request& request) {
    if (!request.holds(sizeof(VRX_FOLDER_MESG_SET_ATTR_REQ))) {
        return ReplyStatus<VRX_FOLDER_MESG_SET_ATTR_REPLY>(request, EINVAL);
    }
    // The node to change is the request's own fid. The attributes record carries a second fid,
    // which is handed over with it unexamined.
    ReplyStatus<VRX_FOLDER_MESG_SET_ATTR_REPLY>(
        request, UnodeSetAttr(request.setAttr.fid, request.setAttr.attributes, request.setAttr.mask));
}

void MessageDirOpen(const Request& request) {
    VRX_FOLDER_MESG_DIR_OPEN_REPLY reply;
    ReplyInit(&reply, request);
    if (!request.holds(sizeof(VRX_FOLDER_MESG_DIR_OPEN_REQ))) {
        reply.header.status = EINVAL;
    } else {
        // A request cut short leaves the reply's handle at 0, which is never a valid handle.
        uint32_t handle = 0;
        reply.header.status = DirectoryOpen(request.dirOpen.fid, &handle);
        reply.handle = handle;
    }
    ReplySend(reply);
}

void MessageDirRelease(const Request& request) {
    if (!request.holds(sizeof(VRX_FOLDER_MESG_DIR_RELEASE_REQ))) {
        return ReplyStatus<VRX_FOLDER_MESG_DIR_RELEASE_REPLY>(request, EINVAL);
    }
    ReplyStatus<VRX_FOLDER_MESG_DIR_RELEASE_REPLY>(request, DirectoryRelease(request.dirRelease.handle));
}

void MessageDirRead(const Request& request) {
    VRX_FOLDER_MESG_DIR_READ_REPLY reply;
    ReplyInit(&reply, request);
    if (!request.holds(sizeof(VRX_FOLDER_MESG_DIR_READ_REQ))) {
        reply.header.status = EINVAL;
    } else {
        uint32_t nextPosition = 0;
        uint32_t isDirectory = 0;
        // The fid and the name are written straight into the reply, being a packed record and a
        // char array. The two integers come back through locals and are copied whatever the
        // status.
        reply.header.status = DirectoryRead(request.dirRead.handle, request.dirRead.position, &nextPosition, &reply.fid,
                                            reply.name, sizeof(reply.name), &isDirectory);
        reply.nextPosition = nextPosition;
        reply.isDirectory = isDirectory;
    }
    ReplySend(reply);
}

void MessageDirOp(const Request& request) {
    VRX_FOLDER_MESG_DIR_OP_REPLY reply;
    ReplyInit(&reply, request);
    const char* name = request.name(offsetof(VRX_FOLDER_MESG_DIR_OP_REQ, name), kFolderNameSize);
    // Binding this before the checks is harmless, as the buffer is zero-filled. It is used only
    // once a name was found, and since the name lies behind it, the parent is then complete.
    const VRX_FOLDER_FID& parent = request.dirOp.parent;
    reply.operation = request.dirOp.operation;
    // One unsigned comparison rejects both ends of the range: 0 wraps to 4294967295 and 6 gives 5,
    // both above 4. An operation the message didn't reach reads as 0 and is answered with ENOSYS
    // here, before the name is looked at.
    if (request.dirOp.operation - 1 > kFolderDirOpRemoveDirectory - 1) {
        reply.header.status = ENOSYS;
    } else if (name == nullptr) {
        reply.header.status = EINVAL;
    } else {
        switch (request.dirOp.operation) {
            case kFolderDirOpLookup: reply.header.status = UnodeLookup(parent, name, &reply.attributes); break;
            case kFolderDirOpCreateFile: reply.header.status = UnodeCreateFile(parent, name, &reply.attributes); break;
            case kFolderDirOpRemoveFile: reply.header.status = UnodeRemoveFile(parent, name); break;
            case kFolderDirOpCreateDirectory:
                reply.header.status = UnodeCreateDirectory(parent, name, &reply.attributes);
                break;
            // Only kFolderDirOpRemoveDirectory can get here after the range check. A new operation
            // needs both a case of its own and a higher bound above.
            default: reply.header.status = UnodeRemoveDirectory(parent, name); break;
        }
    }
    ReplySend(reply);
}

void MessageRename(const Request& request) {
    const char* oldName = request.name(offsetof(VRX_FOLDER_MESG_RENAME_REQ, oldName), kFolderNameSize);
    const char* newName = request.name(offsetof(VRX_FOLDER_MESG_RENAME_REQ, newName), kFolderNameSize);
    // newName is the last field, so finding its NUL proves that both parents and the whole oldName
    // field are present. oldName still needs its own check, as its NUL must lie within its 1024
    // bytes.
    if (oldName == nullptr || newName == nullptr) return ReplyStatus<VRX_FOLDER_MESG_RENAME_REPLY>(request, EINVAL);
    ReplyStatus<VRX_FOLDER_MESG_RENAME_REPLY>(
        request, UnodeRename(request.rename.oldParent, oldName, request.rename.newParent, newName));
}

void MessageFileOp(const Request& request) {
    VRX_FOLDER_MESG_FILE_OP_REPLY reply;
    ReplyInit(&reply, request);
    reply.operation = request.fileOp.operation;
    const VRX_FOLDER_FID& fid = request.fileOp.fid;
    // Same wrap-around check as for directory operations: 1 to 3 pass. It comes before the length
    // check, so an unknown operation gives ENOSYS even in a short message.
    if (request.fileOp.operation - 1 > kFolderFileOpFSync - 1) {
        reply.header.status = ENOSYS;
    } else if (!request.holds(sizeof(VRX_FOLDER_MESG_FILE_OP_REQ))) {
        reply.header.status = EINVAL;
    } else if (request.fileOp.operation == kFolderFileOpOpen) {
        reply.header.status = FileOpen(fid);
    } else if (request.fileOp.operation == kFolderFileOpRelease) {
        reply.header.status = FileRelease(fid);
    } else {
        // Only kFolderFileOpFSync is left at this point.
        reply.header.status = FileFSync(fid);
    }
    ReplySend(reply);
}

void MessageFileRead(const Request& request, FileReadQueue* reads) {
    // The reply is built in its place in the queue, not on the stack, because the read may be
    // carried out after this handler has returned. For the same reason there is no ReplySend here.
    // The slot has the full record size, however few bytes were asked for.
    auto* reply = static_cast<VRX_FOLDER_MESG_FILE_READ_REPLY*>(HostReplySlot(sizeof(VRX_FOLDER_MESG_FILE_READ_REPLY)));
    ReplyInit(reply, request);
    const VRX_FOLDER_MESG_FILE_READ_REQ& read = request.fileRead;
    // The size limit keeps the read inside the reply's data array.
    if (!request.holds(sizeof(VRX_FOLDER_MESG_FILE_READ_REQ)) || read.size > kFolderDataSize) {
        reply->header.status = EINVAL;
    } else {
        // Comes to offset 36 in the reply. It is worked out from offsets and passed as an untyped
        // pointer, since the packed status may be misaligned and mustn't be written through an int
        // pointer.
        void* status = reinterpret_cast<unsigned char*>(reply) + offsetof(VRX_FOLDER_MESG_FILE_READ_REPLY, header) +
                       offsetof(VRX_FOLDER_MESG_REPLY_HEADER, status);
        reads->add(read.fid, reply->data, read.size, read.offset, status);
    }
}

void MessageFileWrite(const Request& request) {
    const VRX_FOLDER_MESG_FILE_WRITE_REQ& write = request.fileWrite;
    const size_t dataOffset = sizeof(VRX_FOLDER_MESG_FILE_WRITE_REQ);
    // The order matters: size may be trusted to be present only after the first check, and is
    // bounded before it is added. The largest request accepted is 60 + 4096 bytes, exactly the
    // buffer, so the data handed to FileWrite lies wholly in the copy.
    if (!request.holds(dataOffset) || write.size > kFolderDataSize || !request.holds(dataOffset + write.size)) {
        return ReplyStatus<VRX_FOLDER_MESG_FILE_WRITE_REPLY>(request, EINVAL);
    }
    ReplyStatus<VRX_FOLDER_MESG_FILE_WRITE_REPLY>(
        request, FileWrite(write.fid, request.bytes + dataOffset, write.size, write.offset));
}

// Called for each message in a buffer; user is the read queue given to MessageProcessBuffer. The
// request lives on this stack frame, so no handler may keep a pointer into it.
void MessageDispatch(void* user, const QOR_MESG_HEADER* message) {
    auto* reads = static_cast<FileReadQueue*>(user);
    Request request;
    QOR_MESG_HEADER header;
    memcpy(&header, message, sizeof(header));
    request.length = sizeof(header) + header.length;
    // Anything past the buffer is left out of the copy, while length keeps the announced size.
    const size_t copied = std::min(request.length, sizeof(request.bytes));
    memcpy(request.bytes, message, copied);
    memset(request.bytes + copied, 0, sizeof(request.bytes) - copied);
    // Without type and tags no reply could be matched to the request, so none is sent. The logged
    // size excludes the bus header.
    if (!request.holds(sizeof(VRX_FOLDER_MESG_HEADER))) {
        LoggerPrint("Dropping folder message of %u bytes without type and tags", header.length);
        return;
    }
    // Queued reads hold a bare descriptor number and an offset. A release could close that
    // descriptor and a write could change the data before they run, so they must finish first.
    // Consecutive reads skip this, which lets them join into one host call.
    if (request.header.type != kFolderFileRead) reads->complete();
    switch (request.header.type) {
        case kFolderInvalidateFid: MessageInvalidateFid(request); break;
        case kFolderGetExports: MessageGetExports(request); break;
        case kFolderMount: MessageMount(request); break;
        case kFolderUnmount: MessageUnmount(request); break;
        case kFolderStatfs: MessageStatfs(request); break;
        case kFolderGetAttr: MessageGetAttr(request); break;
        case kFolderSetAttr: MessageSetAttr(request); break;
        case kFolderDirOpen: MessageDirOpen(request); break;
        case kFolderDirRelease: MessageDirRelease(request); break;
        case kFolderDirRead: MessageDirRead(request); break;
        case kFolderDirOp: MessageDirOp(request); break;
        case kFolderRename: MessageRename(request); break;
        case kFolderFileOp: MessageFileOp(request); break;
        case kFolderFileRead: MessageFileRead(request, reads); break;
        case kFolderFileWrite: MessageFileWrite(request); break;
        // The read queue was completed above, so read replies flushed here already have their data
        // and status.
        default:
            // The requests before it in this round are answered first, as if each reply had left at once.
            HostFlushReplies();
            LoggerDie("Unknown message from guest %d", static_cast<int>(request.header.type));
    }
}

}  // namespace

// Reads at the end of the buffer are still queued on return; the caller must run complete() before
// the replies go out.
void MessageProcessBuffer(const void* buffer, size_t length, FileReadQueue* reads) {
    if (!MessageClientProcessBuffer(buffer, length, MessageDispatch, reads)) {
        LoggerPrint("Cannot process message buffer");
    }
}

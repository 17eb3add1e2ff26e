/*
 * Lays down the records, type numbers and limits that both ends of the bus must agree on. Requests
 * start with the message header and replies with that header plus a status, the export list
 * excepted, so a receiver can read the type first and then view the same bytes as the matching
 * record. Packing removes all padding, and the assertions pin sizes and offsets so that an edit
 * that would shift the layout fails to compile. An ordering for node identifiers closes the file.
 */
#pragma once
// The folder protocol on the bus (endpoint type 'fold'): one request per message, one reply per request (node
// invalidation none), every record packed in host byte order. A request carries its type and two tags of the
// guest's choosing after the bus header; the reply carries type + 1, the same two tags and, except for the export
// list, a status: 0 or a Linux error number.

#include <cstddef>
#include <cstdint>

#include "Core/Shared/MessageProtocol.h"

#pragma pack(push, 1)

// One node of one mount.
struct VRX_FOLDER_FID {
    uint32_t mountId;
    // Lies at offset 4, so it can be misaligned for 64-bit access. Without packing the record
    // would usually take 16 bytes, not 12.
    uint64_t nodeId;
};
static_assert(sizeof(VRX_FOLDER_FID) == 12);

struct VRX_FOLDER_FATTR {
    VRX_FOLDER_FID fid;
    uint32_t isDirectory;
    uint64_t size;
    uint64_t modificationTime;  // seconds since 1970
    uint64_t changeTime;        // status change, seconds since 1970
};
static_assert(sizeof(VRX_FOLDER_FATTR) == 40);

inline constexpr size_t kFolderExportNameSize = 80;
struct VRX_FOLDER_EXPORT_NAME {
    char name[kFolderExportNameSize];  // NUL-padded; a name of 80 bytes or more fills the slot without a NUL
};

// Requests from kFolderGetExports on are even, which leaves the odd number after each for its
// reply: a mount, 4, is answered with 5. Invalidation has no reply, so 2 is free for the next
// request.
inline constexpr uint32_t kFolderInvalidateFid = 1;
inline constexpr uint32_t kFolderGetExports = 2;
inline constexpr uint32_t kFolderMount = 4;
inline constexpr uint32_t kFolderUnmount = 6;
inline constexpr uint32_t kFolderStatfs = 8;
inline constexpr uint32_t kFolderGetAttr = 10;
inline constexpr uint32_t kFolderSetAttr = 12;
inline constexpr uint32_t kFolderDirOpen = 14;
inline constexpr uint32_t kFolderDirRelease = 16;
inline constexpr uint32_t kFolderDirRead = 18;
inline constexpr uint32_t kFolderDirOp = 20;
inline constexpr uint32_t kFolderRename = 22;
inline constexpr uint32_t kFolderFileOp = 24;
inline constexpr uint32_t kFolderFileRead = 26;
inline constexpr uint32_t kFolderFileWrite = 28;

// The dispatcher checks these as one range from 1 to the last, so they must stay contiguous, and a
// new one must move the upper bound. 0 is kept out, as it is what a missing field reads as.
inline constexpr uint32_t kFolderDirOpLookup = 1;
inline constexpr uint32_t kFolderDirOpCreateFile = 2;
inline constexpr uint32_t kFolderDirOpRemoveFile = 3;
inline constexpr uint32_t kFolderDirOpCreateDirectory = 4;
inline constexpr uint32_t kFolderDirOpRemoveDirectory = 5;

// Contiguous from 1 for the same range check.
inline constexpr uint32_t kFolderFileOpOpen = 1;
inline constexpr uint32_t kFolderFileOpRelease = 2;
inline constexpr uint32_t kFolderFileOpFSync = 3;

inline constexpr uint32_t kFolderSetAttrSize = 1;  // mask bit: set the size

// Fixes the size of the export list reply; exports beyond this number aren't listed.
inline constexpr size_t kFolderMaxExports = 64;
// Includes the NUL, so a name in a request has at most 1023 bytes.
inline constexpr size_t kFolderNameSize = 1024;
// Largest piece of one read or write. It also sizes the dispatcher's request buffer.
inline constexpr size_t kFolderDataSize = 4096;

// 24 bytes of bus header and three 4-byte fields.
struct VRX_FOLDER_MESG_HEADER {
    QOR_MESG_HEADER header;
    uint32_t type;
    uint32_t tag1;
    uint32_t tag2;
};
static_assert(sizeof(VRX_FOLDER_MESG_HEADER) == 36);

// Every reply but the export list's.
struct VRX_FOLDER_MESG_REPLY_HEADER {
    VRX_FOLDER_MESG_HEADER header;
    // At offset 36. In the export list's reply the count stands in this place.
    int32_t status;
};
static_assert(sizeof(VRX_FOLDER_MESG_REPLY_HEADER) == 40);

struct VRX_FOLDER_MESG_INVALIDATE_FID {
    VRX_FOLDER_MESG_HEADER header;
    VRX_FOLDER_FID fid;
};

struct VRX_FOLDER_MESG_GET_EXPORTS_REQ {
    VRX_FOLDER_MESG_HEADER header;
};
struct VRX_FOLDER_MESG_GET_EXPORTS_REPLY {
    VRX_FOLDER_MESG_HEADER header;
    uint32_t count;
    VRX_FOLDER_EXPORT_NAME names[kFolderMaxExports];
};
// In these sums 24 is the bus header and the rest is the length the reply announces: 12 for type
// and tags, 4 for the count and 64 * 80 = 5120 for the names.
static_assert(sizeof(VRX_FOLDER_MESG_GET_EXPORTS_REPLY) == 24 + 5136);

// The export name follows, NUL-terminated, anywhere up to the end of the message.
struct VRX_FOLDER_MESG_MOUNT_REQ {
    VRX_FOLDER_MESG_HEADER header;
    // Any non-zero value asks for a writable mount.
    uint32_t writable;
};
static_assert(sizeof(VRX_FOLDER_MESG_MOUNT_REQ) == 40);
struct VRX_FOLDER_MESG_MOUNT_REPLY {
    VRX_FOLDER_MESG_REPLY_HEADER header;
    VRX_FOLDER_FID root;
};
// 28 is 12 for type and tags, 4 for the status and 12 for the fid.
static_assert(sizeof(VRX_FOLDER_MESG_MOUNT_REPLY) == 24 + 28);

struct VRX_FOLDER_MESG_UNMOUNT_REQ {
    VRX_FOLDER_MESG_HEADER header;
    uint32_t mountId;
};
struct VRX_FOLDER_MESG_UNMOUNT_REPLY {
    VRX_FOLDER_MESG_REPLY_HEADER header;
};
static_assert(sizeof(VRX_FOLDER_MESG_UNMOUNT_REPLY) == 24 + 16);

struct VRX_FOLDER_MESG_STATFS_REQ {
    VRX_FOLDER_MESG_HEADER header;
    uint32_t mountId;
};
struct VRX_FOLDER_MESG_STATFS_REPLY {
    VRX_FOLDER_MESG_REPLY_HEADER header;
    uint64_t totalBytes;
    uint64_t freeBytes;
};
static_assert(sizeof(VRX_FOLDER_MESG_STATFS_REPLY) == 24 + 32);

struct VRX_FOLDER_MESG_GET_ATTR_REQ {
    VRX_FOLDER_MESG_HEADER header;
    VRX_FOLDER_FID fid;
};
struct VRX_FOLDER_MESG_GET_ATTR_REPLY {
    VRX_FOLDER_MESG_REPLY_HEADER header;
    VRX_FOLDER_FATTR attributes;
};
static_assert(sizeof(VRX_FOLDER_MESG_GET_ATTR_REPLY) == 24 + 56);

struct VRX_FOLDER_MESG_SET_ATTR_REQ {
    VRX_FOLDER_MESG_HEADER header;
    // The node to change; the fid inside attributes doesn't select it.
    VRX_FOLDER_FID fid;
    VRX_FOLDER_FATTR attributes;
    uint32_t mask;
};
// 36 + 12 + 40; the mask ends the message at 92 bytes.
static_assert(offsetof(VRX_FOLDER_MESG_SET_ATTR_REQ, mask) == 88);
struct VRX_FOLDER_MESG_SET_ATTR_REPLY {
    VRX_FOLDER_MESG_REPLY_HEADER header;
};

struct VRX_FOLDER_MESG_DIR_OPEN_REQ {
    VRX_FOLDER_MESG_HEADER header;
    VRX_FOLDER_FID fid;
};
struct VRX_FOLDER_MESG_DIR_OPEN_REPLY {
    VRX_FOLDER_MESG_REPLY_HEADER header;
    uint32_t handle;
};
static_assert(sizeof(VRX_FOLDER_MESG_DIR_OPEN_REPLY) == 24 + 20);

struct VRX_FOLDER_MESG_DIR_RELEASE_REQ {
    VRX_FOLDER_MESG_HEADER header;
    uint32_t handle;
};
struct VRX_FOLDER_MESG_DIR_RELEASE_REPLY {
    VRX_FOLDER_MESG_REPLY_HEADER header;
};

struct VRX_FOLDER_MESG_DIR_READ_REQ {
    VRX_FOLDER_MESG_HEADER header;
    uint32_t handle;
    uint32_t position;
};
struct VRX_FOLDER_MESG_DIR_READ_REPLY {
    VRX_FOLDER_MESG_REPLY_HEADER header;
    uint32_t nextPosition;
    VRX_FOLDER_FID fid;
    uint32_t isDirectory;
    char name[kFolderNameSize];
};
// 16 + 4 + 12 + 4 + 1024: the name field travels at full width even for a short name.
static_assert(sizeof(VRX_FOLDER_MESG_DIR_READ_REPLY) == 24 + 1060);

struct VRX_FOLDER_MESG_DIR_OP_REQ {
    VRX_FOLDER_MESG_HEADER header;
    uint32_t operation;
    VRX_FOLDER_FID parent;
    char name[kFolderNameSize];
};
// 36 + 4 + 12. The message may end right after the name's NUL and needn't fill the field.
static_assert(offsetof(VRX_FOLDER_MESG_DIR_OP_REQ, name) == 52);
struct VRX_FOLDER_MESG_DIR_OP_REPLY {
    VRX_FOLDER_MESG_REPLY_HEADER header;
    // Repeats the request's operation, also when it is refused.
    uint32_t operation;
    // Passed to lookup and the two create operations to fill; zeros for the two removals.
    VRX_FOLDER_FATTR attributes;
};
static_assert(sizeof(VRX_FOLDER_MESG_DIR_OP_REPLY) == 24 + 60);

struct VRX_FOLDER_MESG_RENAME_REQ {
    VRX_FOLDER_MESG_HEADER header;
    VRX_FOLDER_FID oldParent;
    char oldName[kFolderNameSize];
    VRX_FOLDER_FID newParent;
    char newName[kFolderNameSize];
};
// 36 + 12 + 1024. oldName takes its full width whatever the name's length, so the fields behind it
// stay at fixed offsets; only newName may be cut after its NUL.
static_assert(offsetof(VRX_FOLDER_MESG_RENAME_REQ, newParent) == 1072);
static_assert(offsetof(VRX_FOLDER_MESG_RENAME_REQ, newName) == 1084);
struct VRX_FOLDER_MESG_RENAME_REPLY {
    VRX_FOLDER_MESG_REPLY_HEADER header;
};

struct VRX_FOLDER_MESG_FILE_OP_REQ {
    VRX_FOLDER_MESG_HEADER header;
    uint32_t operation;
    VRX_FOLDER_FID fid;
};
struct VRX_FOLDER_MESG_FILE_OP_REPLY {
    VRX_FOLDER_MESG_REPLY_HEADER header;
    uint32_t operation;
};
static_assert(sizeof(VRX_FOLDER_MESG_FILE_OP_REPLY) == 24 + 20);

struct VRX_FOLDER_MESG_FILE_READ_REQ {
    VRX_FOLDER_MESG_HEADER header;
    VRX_FOLDER_FID fid;
    uint32_t size;
    uint64_t offset;
};
struct VRX_FOLDER_MESG_FILE_READ_REPLY {
    VRX_FOLDER_MESG_REPLY_HEADER header;
    // There is no field for the number of bytes read: a read past the file's end shows only as
    // zeros here.
    unsigned char data[kFolderDataSize];
};
static_assert(sizeof(VRX_FOLDER_MESG_FILE_READ_REPLY) == 24 + 4112);

// The data follows, size bytes of it.
struct VRX_FOLDER_MESG_FILE_WRITE_REQ {
    VRX_FOLDER_MESG_HEADER header;
    VRX_FOLDER_FID fid;
    uint32_t size;
    uint64_t offset;
};
// 36 + 12 + 4 + 8, and so also the offset where the data begins.
static_assert(sizeof(VRX_FOLDER_MESG_FILE_WRITE_REQ) == 60);
struct VRX_FOLDER_MESG_FILE_WRITE_REPLY {
    VRX_FOLDER_MESG_REPLY_HEADER header;
};

#pragma pack(pop)

// Strict weak order of FIDs: mount id first, then node id, both unsigned.
inline bool VRX_FOLDER_FID_LESS(const VRX_FOLDER_FID& a, const VRX_FOLDER_FID& b) {
    // {1, 9} comes before {2, 3}, as the node id counts only within one mount. Equal FIDs give
    // false both ways, as sorted containers require.
    if (a.mountId != b.mountId) return a.mountId < b.mountId;
    return a.nodeId < b.nodeId;
}

// A test-only file system that speaks the folder protocol to the real helper, the way the guest kernel's shared-folder
// file system does: it stands where the service's bus stands (binds the bus socket in the sandbox, answers the
// subscription, starts the helper), mounts one export, and serves it through FUSE at a mount point, so that ordinary
// tools can compare the export with the host tree.
//
// FolderFuse <export name> <mount point>: prints "READY" once mounted, serves until unmounted, then stops the
// helper; exits 0 when the helper ended cleanly.

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "Platform/Constants.h"
#include "Tests/Core/SharedFolder/FolderClient.h"

using namespace TestSupport;

namespace {

struct FidLess {
    bool operator()(const VRX_FOLDER_FID& a, const VRX_FOLDER_FID& b) const { return VRX_FOLDER_FID_LESS(a, b); }
};

struct Node {
    VRX_FOLDER_FID fid;
    uint64_t lookups;
    unsigned opens;
};

// Every node the kernel knows, by inode number; the kernel's count of look-ups decides when the helper may forget it.
struct FolderFs {
    explicit FolderFs(FolderClient& client) : client(client) {}

    FolderClient& client;
    std::map<fuse_ino_t, Node> nodes;
    std::map<VRX_FOLDER_FID, fuse_ino_t, FidLess> inodes;
    fuse_ino_t nextInode = FUSE_ROOT_ID + 1;

    VRX_FOLDER_FID fid(fuse_ino_t inode) const { return nodes.at(inode).fid; }

    fuse_ino_t remember(const VRX_FOLDER_FID& fid) {
        auto found = inodes.find(fid);
        fuse_ino_t inode = found != inodes.end() ? found->second : nextInode++;
        if (found == inodes.end()) {
            inodes[fid] = inode;
            nodes[inode] = Node {fid, 0, 0};
        }
        ++nodes[inode].lookups;
        return inode;
    }

    void forget(fuse_ino_t inode, uint64_t count) {
        if (inode == FUSE_ROOT_ID) return;
        Node& node = nodes.at(inode);
        node.lookups -= std::min(count, node.lookups);
        if (node.lookups != 0) return;
        client.invalidate(node.fid);
        inodes.erase(node.fid);
        nodes.erase(inode);
    }
};

// Ranges read ahead of a sequential reader.
constexpr size_t kReadAheadRanges = 4;

FolderFs* Fs(fuse_req_t request) { return static_cast<FolderFs*>(fuse_req_userdata(request)); }

struct stat StatFrom(fuse_ino_t inode, const VRX_FOLDER_FATTR& attributes) {
    struct stat status {};
    status.st_ino = inode;
    status.st_mode = attributes.isDirectory ? S_IFDIR | 0755 : S_IFREG | 0644;
    status.st_nlink = attributes.isDirectory ? 2 : 1;
    status.st_size = static_cast<off_t>(attributes.size);
    status.st_blksize = kFolderDataSize;
    status.st_blocks = static_cast<blkcnt_t>((attributes.size + 511) / 512);
    status.st_mtim.tv_sec = static_cast<time_t>(attributes.modificationTime);
    status.st_ctim.tv_sec = static_cast<time_t>(attributes.changeTime);
    status.st_atim = status.st_mtim;
    static const uid_t owner = getuid();
    static const gid_t group = getgid();
    status.st_uid = owner;
    status.st_gid = group;
    return status;
}

// Nothing is cached in the kernel: every request reaches the helper.
void ReplyEntry(fuse_req_t request, const VRX_FOLDER_FATTR& attributes) {
    fuse_entry_param entry {};
    entry.ino = Fs(request)->remember(attributes.fid);
    entry.attr = StatFrom(entry.ino, attributes);
    fuse_reply_entry(request, &entry);
}

void ReplyAttributes(fuse_req_t request, fuse_ino_t inode) {
    VRX_FOLDER_FATTR attributes {};
    if (const int status = Fs(request)->client.getAttr(Fs(request)->fid(inode), &attributes)) {
        fuse_reply_err(request, status);
        return;
    }
    const struct stat status = StatFrom(inode, attributes);
    fuse_reply_attr(request, &status, 0);
}

void Lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    VRX_FOLDER_FATTR attributes {};
    const int status = Fs(request)->client.lookup(Fs(request)->fid(parent), name, &attributes);
    if (status != 0) return (void)fuse_reply_err(request, status);
    ReplyEntry(request, attributes);
}

void Forget(fuse_req_t request, fuse_ino_t inode, uint64_t count) {
    Fs(request)->forget(inode, count);
    fuse_reply_none(request);
}

void ForgetMulti(fuse_req_t request, size_t count, fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; ++i) Fs(request)->forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(request);
}

void GetAttr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) { ReplyAttributes(request, inode); }

// Only the size crosses the protocol; owners, modes and times stay the host's.
void SetAttr(fuse_req_t request, fuse_ino_t inode, struct stat* attributes, int toSet, fuse_file_info*) {
    if ((toSet & FUSE_SET_ATTR_SIZE) != 0) {
        const int status =
            Fs(request)->client.setSize(Fs(request)->fid(inode), static_cast<uint64_t>(attributes->st_size));
        if (status != 0) return (void)fuse_reply_err(request, status);
    }
    ReplyAttributes(request, inode);
}

void MakeDirectory(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t) {
    VRX_FOLDER_FATTR attributes {};
    const int status =
        Fs(request)->client.dirOp(kFolderDirOpCreateDirectory, Fs(request)->fid(parent), name, &attributes);
    if (status != 0) return (void)fuse_reply_err(request, status);
    ReplyEntry(request, attributes);
}

void Unlink(fuse_req_t request, fuse_ino_t parent, const char* name) {
    fuse_reply_err(request, Fs(request)->client.dirOp(kFolderDirOpRemoveFile, Fs(request)->fid(parent), name));
}

void RemoveDirectory(fuse_req_t request, fuse_ino_t parent, const char* name) {
    fuse_reply_err(request, Fs(request)->client.dirOp(kFolderDirOpRemoveDirectory, Fs(request)->fid(parent), name));
}

void Rename(fuse_req_t request, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
            unsigned int flags) {
    if (flags != 0) return (void)fuse_reply_err(request, EINVAL);
    FolderFs* fs = Fs(request);
    fuse_reply_err(request, fs->client.rename(fs->fid(parent), name, fs->fid(newParent), newName));
}

int OpenNode(FolderFs* fs, fuse_ino_t inode) {
    Node& node = fs->nodes.at(inode);
    if (node.opens == 0) {
        if (const int status = fs->client.fileOp(kFolderFileOpOpen, node.fid)) return status;
    }
    ++node.opens;
    return 0;
}

void Create(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* info) {
    FolderFs* fs = Fs(request);
    VRX_FOLDER_FATTR attributes {};
    int status = fs->client.dirOp(kFolderDirOpCreateFile, fs->fid(parent), name, &attributes);
    if (status != 0) return (void)fuse_reply_err(request, status);
    fuse_entry_param entry {};
    entry.ino = fs->remember(attributes.fid);
    entry.attr = StatFrom(entry.ino, attributes);
    if ((status = OpenNode(fs, entry.ino)) != 0) {
        fs->forget(entry.ino, 1);
        return (void)fuse_reply_err(request, status);
    }
    info->direct_io = 1;
    fuse_reply_create(request, &entry, info);
}

void Open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    if (const int status = OpenNode(Fs(request), inode)) return (void)fuse_reply_err(request, status);
    info->direct_io = 1;
    fuse_reply_open(request, info);
}

void Release(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
    FolderFs* fs = Fs(request);
    Node& node = fs->nodes.at(inode);
    int status = 0;
    if (node.opens != 0 && --node.opens == 0) status = fs->client.fileOp(kFolderFileOpRelease, node.fid);
    fuse_reply_err(request, status);
}

void Flush(fuse_req_t request, fuse_ino_t, fuse_file_info*) { fuse_reply_err(request, 0); }

void FSync(fuse_req_t request, fuse_ino_t inode, int, fuse_file_info*) {
    fuse_reply_err(request, Fs(request)->client.fileOp(kFolderFileOpFSync, Fs(request)->fid(inode)));
}

// Reads do not say how much they found: the size from the attributes ends the data.
// One buffer serves every read (the loop is single-threaded): a fresh one of a read's size would be mapped and
// unmapped by the allocator each time, and its pages faulted in again.
// A read that found all it asked for reads the next ranges of its size ahead, after its reply: the helper fetches
// them while the reader takes this one in, and a sequential reader's next reads find them waiting.
void Read(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info*) {
    FolderFs* fs = Fs(request);
    static std::string data;
    const VRX_FOLDER_FID fid = fs->fid(inode);
    if (const int status = fs->client.readToEnd(fid, static_cast<uint64_t>(offset), size, &data)) {
        return (void)fuse_reply_err(request, status);
    }
    fuse_reply_buf(request, data.data(), data.size());
    if (data.size() == size) fs->client.readAhead(fid, static_cast<uint64_t>(offset) + size, size, kReadAheadRanges);
}

void Write(fuse_req_t request, fuse_ino_t inode, const char* buffer, size_t size, off_t offset, fuse_file_info*) {
    FolderFs* fs = Fs(request);
    const VRX_FOLDER_FID fid = fs->fid(inode);
    if (const int status = fs->client.writeRange(fid, static_cast<uint64_t>(offset), buffer, size)) {
        return (void)fuse_reply_err(request, status);
    }
    fuse_reply_write(request, size);
}

void OpenDirectory(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    uint32_t handle = 0;
    if (const int status = Fs(request)->client.dirOpen(Fs(request)->fid(inode), &handle)) {
        return (void)fuse_reply_err(request, status);
    }
    info->fh = handle;
    fuse_reply_open(request, info);
}

// The kernel's directory offsets are the helper's positions.
void ReadDirectory(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info* info) {
    FolderFs* fs = Fs(request);
    std::string buffer(size, '\0');
    size_t used = 0;
    auto position = static_cast<uint32_t>(offset);
    VRX_FOLDER_MESG_DIR_READ_REPLY entry {};
    for (;;) {
        const int status = fs->client.dirRead(static_cast<uint32_t>(info->fh), position, &entry);
        if (status == ENOENT) break;
        if (status != 0) {
            if (used == 0) return (void)fuse_reply_err(request, status);
            break;
        }
        struct stat attributes {};
        attributes.st_ino = entry.fid.nodeId;
        attributes.st_mode = entry.isDirectory ? S_IFDIR : S_IFREG;
        const size_t length =
            fuse_add_direntry(request, buffer.data() + used, size - used, entry.name, &attributes, entry.nextPosition);
        if (length > size - used) break;
        used += length;
        position = entry.nextPosition;
    }
    fuse_reply_buf(request, buffer.data(), used);
}

void ReleaseDirectory(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
    fuse_reply_err(request, Fs(request)->client.dirRelease(static_cast<uint32_t>(info->fh)));
}

void StatFs(fuse_req_t request, fuse_ino_t) {
    FolderFs* fs = Fs(request);
    uint64_t total = 0;
    uint64_t free = 0;
    if (const int status = fs->client.statfs(fs->fid(FUSE_ROOT_ID).mountId, &total, &free)) {
        return (void)fuse_reply_err(request, status);
    }
    struct statvfs status {};
    status.f_bsize = status.f_frsize = kFolderDataSize;
    status.f_blocks = total / kFolderDataSize;
    status.f_bfree = status.f_bavail = free / kFolderDataSize;
    status.f_namemax = 255;
    fuse_reply_statfs(request, &status);
}

}  // namespace

int main(int argc, char** argv) {
    Qor::IgnoreInfoSignal();
    if (argc != 3) {
        fprintf(stderr, "usage: FolderFuse <export name> <mount point>\n");
        return 2;
    }
    BusRig bus;
    SpawnOptions options;
    options.captureStderr = false;
    if (!bus.startHelper(RuntimeProgram(Qor::kSharedFolderProgram), options)) {
        fprintf(stderr, "FolderFuse: the helper did not start\n");
        return 1;
    }
    if (!bus.connectTo(kEndpointFolder, 0)) {
        fprintf(stderr, "FolderFuse: the helper did not subscribe to its messages\n");
        return 1;
    }
    FolderClient client(bus);
    VRX_FOLDER_FID root {};
    if (const int status = client.mount(argv[1], true, &root)) {
        fprintf(stderr, "FolderFuse: mount of %s failed with %d\n", argv[1], status);
        return 1;
    }
    FolderFs fs(client);
    fs.nodes[FUSE_ROOT_ID] = Node {root, 1, 0};
    fs.inodes[root] = FUSE_ROOT_ID;

    fuse_lowlevel_ops operations {};
    operations.lookup = Lookup;
    operations.forget = Forget;
    operations.forget_multi = ForgetMulti;
    operations.getattr = GetAttr;
    operations.setattr = SetAttr;
    operations.mkdir = MakeDirectory;
    operations.unlink = Unlink;
    operations.rmdir = RemoveDirectory;
    operations.rename = Rename;
    operations.create = Create;
    operations.open = Open;
    operations.release = Release;
    operations.flush = Flush;
    operations.fsync = FSync;
    operations.read = Read;
    operations.write = Write;
    operations.opendir = OpenDirectory;
    operations.readdir = ReadDirectory;
    operations.releasedir = ReleaseDirectory;
    operations.statfs = StatFs;

    char program[] = "FolderFuse";
    char option[] = "-o";
    char settings[] = "fsname=qorfolder,subtype=qorfolder";
    char* arguments[] = {program, option, settings};
    fuse_args args = FUSE_ARGS_INIT(3, arguments);
    fuse_session* session = fuse_session_new(&args, &operations, sizeof(operations), &fs);
    // The session keeps what it parsed; the argument list it extended on the way is the caller's to free.
    fuse_opt_free_args(&args);
    if (session == nullptr || fuse_set_signal_handlers(session) != 0 || fuse_session_mount(session, argv[2]) != 0) {
        fprintf(stderr, "FolderFuse: cannot mount %s\n", argv[2]);
        return 1;
    }
    printf("READY\n");
    fflush(stdout);
    const int served = fuse_session_loop(session);
    fuse_session_unmount(session);
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);

    const std::optional<int> helper = bus.stopHelper();
    const bool clean = helper && WIFEXITED(*helper) && WEXITSTATUS(*helper) == 0;
    return served == 0 && clean ? 0 : 1;
}

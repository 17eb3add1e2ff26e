/*
 * Keeps a table of the nodes the guest knows and turns a FID, or a parent FID and a name, into a
 * place the host calls can use. A named request first passes PrepareNamed, which checks mount and
 * name and finds the parent's place; then any change is made on the host; lookup, creation and
 * rename end in EnterNamed, which reads the attributes back and stores the node. Paths are rebuilt
 * from names and parent ids, so a renamed directory carries its descendants along without touching
 * their entries. UnodeMap and UnodeDirectoryCache must change together. Nothing here locks, so
 * calls must not overlap.
 */
#include "Core/SharedFolder/Unode.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "Core/Shared/Logger.h"
#include "Core/SharedFolder/HostFs.h"
#include "Core/SharedFolder/Mounts.h"

namespace {

// The walks over one mount start at node id 0 and stop at the first other mount, so the order has
// to sort by mount id first and node id second.
struct FidLess {
    bool operator()(const VRX_FOLDER_FID& a, const VRX_FOLDER_FID& b) const { return VRX_FOLDER_FID_LESS(a, b); }
};

// Entries keep their address until erased: a UNODE pointer outlives the insertion of other FIDs,
// but not UnodeInsert, UnodeRemove or UnodePurgeMount on its own.
std::map<VRX_FOLDER_FID, UNODE, FidLess> UnodeMap;
// The directories held open, most recently used first.
std::list<VRX_FOLDER_FID> UnodeDirectoryCache;

// The longest relative path handed to the host (its limit counts the terminating NUL).
constexpr size_t kPathLimit = PATH_MAX - 1;

void CloseDescriptor(UNODE& node) {
    if (node.descriptor == kHostFsNoDescriptor) return;
    close(node.descriptor);
    node.descriptor = kHostFsNoDescriptor;
}

// An open directory and its list entry come and go together. For a node that holds none,
// cacheEntry points at nothing usable, so the early return must stay ahead of the erase.
void DropDirectory(UNODE& node) {
    if (node.directory == kHostFsNoDescriptor) return;
    close(node.directory);
    node.directory = kHostFsNoDescriptor;
    UnodeDirectoryCache.erase(node.cacheEntry);
}

// Holds the node's directory open among the most recently used; the least recently used one makes room.
void KeepDirectory(UNODE& node, int directory) {
    DropDirectory(node);
    if (directory == kHostFsNoDescriptor) return;
    // The descriptor is owned here from the call on: if the mount is gone or does not hold
    // directories, it is closed instead of being handed back.
    const MOUNT* mount = MountLookup(node.attributes.fid.mountId);
    if (mount == nullptr || !mount->holdsDirectories) {
        close(directory);
        return;
    }
    // Room is made before the push, so the limit holds: with 256 held, DropDirectory closes the
    // last one and unlinks it, leaving 255, and the new one makes 256 again.
    if (UnodeDirectoryCache.size() >= kUnodeDirectoryCacheSize) {
        const auto oldest = UnodeMap.find(UnodeDirectoryCache.back());
        if (oldest != UnodeMap.end()) DropDirectory(oldest->second);
    }
    UnodeDirectoryCache.push_front(node.attributes.fid);
    node.directory = directory;
    node.cacheEntry = UnodeDirectoryCache.begin();
}

// Only for a node whose directory is held. The splice relinks the entry without copying it, so the
// stored iterator stays valid.
void TouchDirectory(UNODE& node) {
    UnodeDirectoryCache.splice(UnodeDirectoryCache.begin(), UnodeDirectoryCache, node.cacheEntry);
}

// An open file wins over the dead mark. UnodeKillMount closes the descriptors of the nodes it
// marks, so those show X.
char StateLetter(const UNODE& node) {
    if (node.descriptor != kHostFsNoDescriptor) return 'O';
    return node.alive ? ' ' : 'X';
}

// Builds the path from its end: for c in b in a under the root, relative grows from "c" to "b/c"
// to "a/b/c". The root itself gives an empty path. The result is written only on success.
int HostPathFromFidInternal(std::string* path, const VRX_FOLDER_FID& fid) {
    const MOUNT* mount = MountLookup(fid.mountId);
    if (mount == nullptr) return ENODEV;
    std::string relative;
    uint64_t current = fid.nodeId;
    for (;;) {
        // The lookup comes before the root test, so the root needs an entry too; any missing
        // ancestor answers ENOENT.
        const UNODE* node = UnodeLookup(VRX_FOLDER_FID {fid.mountId, current});
        if (node == nullptr) return ENOENT;
        if (current == mount->rootFid.nodeId) break;
        relative = relative.empty() ? node->name : node->name + "/" + relative;
        if (relative.size() > kPathLimit) return ENAMETOOLONG;
        current = node->parent;
    }
    *path = relative;
    return 0;
}

// A name the guest gives must be a single component: 0, or the status that refuses it.
int CheckName(const char* name) {
    if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strchr(name, '/') != nullptr) {
        return EINVAL;
    }
    // NAME_MAX leaves out the terminating NUL: on Linux 255 bytes pass and 256 do not.
    return strlen(name) > NAME_MAX ? ENAMETOOLONG : 0;
}

// Checks shared by the operations on a name in a parent: the mount is alive (and writable when asked), the name is
// one, and the parent's place.
int PrepareNamed(const VRX_FOLDER_FID& parent, const char* name, bool change, HostFsPath* place) {
    // This check must come first: after a 0 the callers use MountLookup's result without testing
    // it for null.
    if (const int error = MountCheckAlive(parent.mountId)) return error;
    if (change) {
        if (const int error = MountCheckWritable(parent.mountId)) return error;
    }
    if (const int error = CheckName(name)) return error;
    // The name is resolved inside the parent, so the parent's own held descriptor may be the base,
    // with nothing left in relative.
    return HostPlaceFromFid(place, parent, true);
}

// Reads the attributes of the named node and enters it under its parent (a directory held open from then on).
int EnterNamed(const VRX_FOLDER_FID& parent, const char* name, const HostFsPath& parentPlace,
               VRX_FOLDER_FATTR* attributes) {
    int directory = kHostFsNoDescriptor;
    // A directory already held open under the same node stays held: UnodeInsert keeps it when no fresh one comes.
    const auto held = [mountId = parent.mountId](uint64_t nodeId) {
        const UNODE* node = UnodeLookup(VRX_FOLDER_FID {mountId, nodeId});
        return node != nullptr && node->directory != kHostFsNoDescriptor;
    };
    if (const int error = HostFsFileGetAttr(MountLookup(parent.mountId)->root, HostFsPathChild(parentPlace, name),
                                            attributes, &directory, held)) {
        return error;
    }
    // The FID is the map key, so the mount id must be filled in before the insert. The insert
    // itself must follow the host call, since making room in the cache can close the very
    // descriptor parentPlace starts from.
    attributes->fid.mountId = parent.mountId;
    UnodeInsert(*attributes, name, parent.nodeId, directory);
    return 0;
}

}  // namespace

UNODE* UnodeLookup(const VRX_FOLDER_FID& fid) {
    const auto found = UnodeMap.find(fid);
    return found == UnodeMap.end() ? nullptr : &found->second;
}

// Replaces an entry with the same FID instead of editing it: the node takes the new name, parent
// and attributes and counts as alive again, while an open file descriptor is carried over. The
// name passed in must not refer to the old entry's own string, which is erased before the new
// entry is built.
void UnodeInsert(const VRX_FOLDER_FATTR& attributes, const std::string& name, uint64_t parent, int directory) {
    int descriptor = kHostFsNoDescriptor;
    const auto found = UnodeMap.find(attributes.fid);
    if (found != UnodeMap.end()) {
        descriptor = found->second.descriptor;
        // The same inode: a directory held open stays right, unless a fresh descriptor comes with the entry.
        UNODE& old = found->second;
        if (directory == kHostFsNoDescriptor && old.directory != kHostFsNoDescriptor) {
            directory = old.directory;
            old.directory = kHostFsNoDescriptor;
            UnodeDirectoryCache.erase(old.cacheEntry);
        }
        // Closes the old directory when a fresh one came; after the takeover above it finds none
        // and does nothing.
        DropDirectory(old);
        UnodeMap.erase(found);
    }
    UNODE& node = UnodeMap.emplace(attributes.fid, UNODE {attributes, parent, name, 1, descriptor}).first->second;
    KeepDirectory(node, directory);
}

// Forgets the node in this table only; the host file is untouched. Children keep its id as their
// parent, so a walk that reaches it answers ENOENT until it is entered again.
void UnodeRemove(const VRX_FOLDER_FID& fid) {
    const auto found = UnodeMap.find(fid);
    if (found == UnodeMap.end()) return;
    CloseDescriptor(found->second);
    DropDirectory(found->second);
    UnodeMap.erase(found);
}

// The entries stay, marked dead, so their FIDs can still be looked up and dumped; UnodePurgeMount
// is what erases them.
void UnodeKillMount(uint32_t mountId) {
    for (auto entry = UnodeMap.lower_bound(VRX_FOLDER_FID {mountId, 0});
         entry != UnodeMap.end() && entry->first.mountId == mountId; ++entry) {
        CloseDescriptor(entry->second);
        DropDirectory(entry->second);
        entry->second.alive = 0;
    }
}

void UnodePurgeMount(uint32_t mountId) {
    auto entry = UnodeMap.lower_bound(VRX_FOLDER_FID {mountId, 0});
    while (entry != UnodeMap.end() && entry->first.mountId == mountId) {
        UNODE& node = entry->second;
        // Logged before the descriptor is closed, so that a file still open shows as O.
        LoggerPrint("%s: puring %08x:%016llx %016llx %c %c %s", "UnodePurgeMount", mountId,
                    static_cast<unsigned long long>(entry->first.nodeId), static_cast<unsigned long long>(node.parent),
                    node.attributes.isDirectory ? 'D' : 'F', StateLetter(node), node.name.c_str());
        CloseDescriptor(node);
        DropDirectory(node);
        entry = UnodeMap.erase(entry);
    }
}

int HostPathFromFid(std::string* path, const VRX_FOLDER_FID& fid) { return HostPathFromFidInternal(path, fid); }

// With a held and c in b in a, the place of c is a's descriptor plus "b/c"; with nothing held it
// is no base plus "a/b/c". If c is itself a held directory and self is set, the base is c and
// relative is empty.
int HostPlaceFromFid(HostFsPath* place, const VRX_FOLDER_FID& fid, bool self) {
    const MOUNT* mount = MountLookup(fid.mountId);
    if (mount == nullptr) return ENODEV;
    std::vector<const std::string*> names;  // from the node upwards
    size_t length = 0;
    int base = kHostFsNoDescriptor;
    for (uint64_t current = fid.nodeId;;) {
        UNODE* node = UnodeLookup(VRX_FOLDER_FID {fid.mountId, current});
        if (node == nullptr) return ENOENT;
        // A node's own descriptor would reach it even after its name went: only the names below base are looked
        // up again, so a request on the node itself starts above it.
        if ((self || current != fid.nodeId) && node->directory != kHostFsNoDescriptor) {
            base = node->directory;
            TouchDirectory(*node);
            break;
        }
        if (current == mount->rootFid.nodeId) break;
        names.push_back(&node->name);
        // Each name is counted with a separator, one more than the joined path has: "a" and "bc"
        // give 5 while "a/bc" is 4 long. Hence the limit is raised by one below.
        length += node->name.size() + 1;
        if (length > kPathLimit + 1) return ENAMETOOLONG;
        current = node->parent;
    }
    // The base is still owned by its node, so the place is good only until that directory is
    // dropped or pushed out of the cache.
    place->base = base;
    place->relative.clear();
    place->relative.reserve(length);
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (!place->relative.empty()) place->relative += '/';
        place->relative += **name;
    }
    // Captures the FID by value and walks again when called, so it gives the full path as the
    // table stands at that moment.
    place->fromRoot = [fid](std::string* path) { return HostPathFromFidInternal(path, fid); };
    return 0;
}

size_t UnodeDirectoriesHeld() { return UnodeDirectoryCache.size(); }

// A parent that is the root has an empty path, so the name stands alone and the result never gains
// a leading slash.
int HostPathFromParentFidAndName(std::string* path, const VRX_FOLDER_FID& parent, const char* name) {
    if (const int error = CheckName(name)) return error;
    std::string parentPath;
    if (const int error = HostPathFromFid(&parentPath, parent)) return error;
    *path = parentPath.empty() ? std::string(name) : parentPath + "/" + name;
    return path->size() > kPathLimit ? ENAMETOOLONG : 0;
}

// The fresh attributes go to the caller only; the copy in the node's entry keeps what EnterNamed
// last read.
int UnodeGetAttr(const VRX_FOLDER_FID& fid, VRX_FOLDER_FATTR* attributes) {
    if (const int error = MountCheckAlive(fid.mountId)) return error;
    HostFsPath place;
    if (const int error = HostPlaceFromFid(&place, fid)) return error;
    if (const int error = HostFsFileGetAttr(MountLookup(fid.mountId)->root, place, attributes)) return error;
    attributes->fid.mountId = fid.mountId;
    return 0;
}

int UnodeSetAttr(const VRX_FOLDER_FID& fid, const VRX_FOLDER_FATTR& attributes, uint32_t mask) {
    if (const int error = MountCheckAlive(fid.mountId)) return error;
    if (const int error = MountCheckWritable(fid.mountId)) return error;
    HostFsPath place;
    if (const int error = HostPlaceFromFid(&place, fid)) return error;
    return HostFsFileSetAttr(MountLookup(fid.mountId)->root, place, attributes, mask);
}

// Also enters the node, so the FID it returns can be used in later requests.
int UnodeLookup(const VRX_FOLDER_FID& parent, const char* name, VRX_FOLDER_FATTR* attributes) {
    HostFsPath place;
    if (const int error = PrepareNamed(parent, name, false, &place)) return error;
    return EnterNamed(parent, name, place, attributes);
}

int UnodeCreateFile(const VRX_FOLDER_FID& parent, const char* name, VRX_FOLDER_FATTR* attributes) {
    HostFsPath place;
    if (const int error = PrepareNamed(parent, name, true, &place)) return error;
    if (const int error = HostFsFileCreate(MountLookup(parent.mountId)->root, place, name)) return error;
    return EnterNamed(parent, name, place, attributes);
}

int UnodeCreateDirectory(const VRX_FOLDER_FID& parent, const char* name, VRX_FOLDER_FATTR* attributes) {
    HostFsPath place;
    if (const int error = PrepareNamed(parent, name, true, &place)) return error;
    if (const int error = HostFsDirectoryCreate(MountLookup(parent.mountId)->root, place, name)) return error;
    return EnterNamed(parent, name, place, attributes);
}

// Works on the host name alone: the node's entry, and a descriptor open in it, stay until
// UnodeRemove or a purge.
int UnodeRemoveFile(const VRX_FOLDER_FID& parent, const char* name) {
    HostFsPath place;
    if (const int error = PrepareNamed(parent, name, true, &place)) return error;
    return HostFsFileRemove(MountLookup(parent.mountId)->root, place, name);
}

int UnodeRemoveDirectory(const VRX_FOLDER_FID& parent, const char* name) {
    HostFsPath place;
    if (const int error = PrepareNamed(parent, name, true, &place)) return error;
    return HostFsDirectoryRemove(MountLookup(parent.mountId)->root, place, name);
}

int UnodeRename(const VRX_FOLDER_FID& oldParent, const char* oldName, const VRX_FOLDER_FID& newParent,
                const char* newName) {
    // Compared first, so the mount checks made for the old parent below hold for the new one as
    // well.
    if (oldParent.mountId != newParent.mountId) return EXDEV;
    HostFsPath oldPlace;
    HostFsPath newPlace;
    if (const int error = PrepareNamed(oldParent, oldName, true, &oldPlace)) return error;
    if (const int error = CheckName(newName)) return error;
    if (const int error = HostPlaceFromFid(&newPlace, newParent, true)) return error;
    if (const int error = HostFsRename(MountLookup(oldParent.mountId)->root, oldPlace, oldName, newPlace, newName)) {
        return error;
    }
    // The caller wants no attributes, but reading them finds the moved node's FID, under which its
    // entry gets the new parent and name.
    VRX_FOLDER_FATTR attributes {};
    return EnterNamed(newParent, newName, newPlace, &attributes);
}

void UnodeDumpFid(const VRX_FOLDER_FID& fid) {
    const UNODE* node = UnodeLookup(fid);
    if (node == nullptr) return;
    std::string path;
    const char* prefix = "";
    for (const UNODE* step = node;;) {
        if (step->parent == step->attributes.fid.nodeId) break;
        path = path.empty() ? step->name : step->name + "/" + path;
        step = UnodeLookup(VRX_FOLDER_FID {fid.mountId, step->parent});
        // The length test also ends a walk round a cycle of parents, which would never meet a
        // root.
        if (step == nullptr || path.size() > kPathLimit) {
            prefix = "*orphan*";
            break;
        }
    }
    LoggerPrint("        %08x:%016llx %016llx %c %c %s/%s", fid.mountId, static_cast<unsigned long long>(fid.nodeId),
                static_cast<unsigned long long>(node->parent), node->attributes.isDirectory ? 'D' : 'F',
                StateLetter(*node), prefix, path.c_str());
}

void UnodeDumpMount(uint32_t mountId) {
    for (auto entry = UnodeMap.lower_bound(VRX_FOLDER_FID {mountId, 0});
         entry != UnodeMap.end() && entry->first.mountId == mountId; ++entry) {
        UnodeDumpFid(entry->first);
    }
}

void UnodeDumpInfo() {
    LoggerPrint("Unodes:");
    auto entry = UnodeMap.begin();
    while (entry != UnodeMap.end()) {
        const uint32_t mountId = entry->first.mountId;
        LoggerPrint("    %08x", mountId);
        UnodeDumpMount(mountId);
        // Jumps past the highest possible node id of this mount to the first node of the next, so
        // each mount with nodes is printed once.
        entry = UnodeMap.upper_bound(VRX_FOLDER_FID {mountId, UINT64_MAX});
    }
}

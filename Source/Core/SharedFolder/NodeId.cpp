#include "Core/SharedFolder/NodeId.h"

#include <map>
#include <utility>

namespace {

// Inode numbers of the export's file system below this bit are used as they are; identifiers from the bit up are
// handed out here, one per host file (device, inode) that is not one of them.
constexpr uint64_t kAssignedNodeIds = uint64_t {1} << 63;

std::map<std::pair<dev_t, ino_t>, uint64_t> AssignedNodeIds;

}  // namespace

uint64_t NodeIdFromStat(dev_t rootDevice, const struct stat& status) {
    const auto inode = static_cast<uint64_t>(status.st_ino);
    if (status.st_dev == rootDevice && inode < kAssignedNodeIds) return inode;
    auto [entry, added] = AssignedNodeIds.try_emplace({status.st_dev, status.st_ino}, 0);
    if (added) entry->second = kAssignedNodeIds | AssignedNodeIds.size();
    return entry->second;
}

#pragma once
// Node identifiers that stay unique within a mount when its export holds more than one file system: a file on the
// export's own file system keeps its inode number, a file of any other file system (a volume mounted inside the
// export, say) gets an identifier of its own from a range that inode numbers of the export's file system never
// take. The same host file keeps the same identifier for the life of the process.

#include <sys/stat.h>

#include <cstdint>

// The node identifier of a host file seen through a mount whose export directory lies on rootDevice.
uint64_t NodeIdFromStat(dev_t rootDevice, const struct stat& status);

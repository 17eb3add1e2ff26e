#include "Opengl/Host/PgaHandles.h"

#include <mutex>
#include <unordered_map>

namespace {

struct Entry {
    PgaHandleKind kind;
    const void* record;
};

// Never destroyed: renderer threads may still finish a connection while the process exits.
std::mutex gHandleLock;
std::unordered_map<uint32_t, Entry>& gById = *new std::unordered_map<uint32_t, Entry>;
std::unordered_map<const void*, uint32_t>& gByRecord = *new std::unordered_map<const void*, uint32_t>;
uint32_t gNextId = 1;

}  // namespace

uint32_t PgaHandleId(PgaHandleKind kind, const void* record) {
    if (record == nullptr) return 0;
    std::lock_guard<std::mutex> lock(gHandleLock);
    const auto found = gByRecord.find(record);
    if (found != gByRecord.end() && gById.at(found->second).kind == kind) return found->second;
    if (found != gByRecord.end()) gById.erase(found->second);  // the address now holds a record of another kind
    // 2^32 - 1 ids last longer than any session; past them, ids are taken again from the free ones.
    while (gNextId == 0 || gById.count(gNextId) != 0) ++gNextId;
    const uint32_t id = gNextId++;
    gById[id] = Entry {kind, record};
    gByRecord[record] = id;
    return id;
}

void* PgaHandleRecord(PgaHandleKind kind, uint32_t id) {
    if (id == 0) return nullptr;
    std::lock_guard<std::mutex> lock(gHandleLock);
    const auto found = gById.find(id);
    if (found == gById.end() || found->second.kind != kind) return nullptr;
    return const_cast<void*>(found->second.record);
}

bool PgaHandleIsLive(PgaHandleKind kind, const void* record) {
    std::lock_guard<std::mutex> lock(gHandleLock);
    const auto found = gByRecord.find(record);
    return found != gByRecord.end() && gById.at(found->second).kind == kind;
}

void PgaHandleForget(const void* record) {
    std::lock_guard<std::mutex> lock(gHandleLock);
    const auto found = gByRecord.find(record);
    if (found == gByRecord.end()) return;
    gById.erase(found->second);
    gByRecord.erase(found);
}

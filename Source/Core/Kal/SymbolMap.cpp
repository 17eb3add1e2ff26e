/*
 * Finds the symbol whose range covers an address, using a map ordered by start address.
 */
#include "Core/Kal/SymbolMap.h"

#include <cstdio>
#include <map>
#include <new>

#include "Core/Shared/Logger.h"

struct SYMBOL_MAP {
    std::map<uint32_t, SYMBOL_MAP_NODE> nodes;
};

SYMBOL_MAP* SymbolMapCreate() {
    auto* map = new (std::nothrow) SYMBOL_MAP;
    if (map == nullptr) LoggerDie("Cannot allocate symbol map");
    return map;
}

void SymbolMapInsert(SYMBOL_MAP* map, uint32_t address, uint32_t size, const char* module, const char* name) {
    SYMBOL_MAP_NODE node {address, size, {}, {}};
    snprintf(node.module, sizeof(node.module), "%s", module != nullptr ? module : "");
    snprintf(node.name, sizeof(node.name), "%s", name != nullptr ? name : "");
    // A second symbol at the same address replaces the first.
    map->nodes.insert_or_assign(address, node);
}

const SYMBOL_MAP_NODE* SymbolMapLookup(const SYMBOL_MAP* map, uint64_t address) {
    // Only the last symbol starting at or below the address can match: with starts 0x100 and
    // 0x200, 0x180 selects 0x100.
    auto next = map->nodes.upper_bound(static_cast<uint32_t>(address > UINT32_MAX ? UINT32_MAX : address));
    if (next == map->nodes.begin()) return nullptr;
    const SYMBOL_MAP_NODE& node = std::prev(next)->second;
    // The end is exclusive, and the 64-bit sum cannot wrap.
    return address < static_cast<uint64_t>(node.address) + node.size ? &node : nullptr;
}

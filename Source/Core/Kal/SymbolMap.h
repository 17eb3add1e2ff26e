#pragma once
// Guest code symbols by address, so that stack dumps can name guest functions: the kernel image's own symbols
// (module "kernel") and those the guest registers later.

#include <cstdint>

struct SYMBOL_MAP_NODE {
    uint32_t address;
    uint32_t size;
    char module[32];  // cut to 31 characters
    char name[64];    // cut to 63 characters
};

struct SYMBOL_MAP;

SYMBOL_MAP* SymbolMapCreate();
// Adds an entry; one already at that address is replaced.
void SymbolMapInsert(SYMBOL_MAP* map, uint32_t address, uint32_t size, const char* module, const char* name);
// The entry with the greatest start not above address, if address lies below its end; else null.
const SYMBOL_MAP_NODE* SymbolMapLookup(const SYMBOL_MAP* map, uint64_t address);

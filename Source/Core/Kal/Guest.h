#pragma once
// The guest kernel inside the service: its image and initial RAM disk loaded into one fixed range of the service's
// own address space (linked below 4 GiB, so the addresses stay u32), its boot command line, its symbol map, and the
// host calls through which the guest kernel learns where all of that is.

#include <cstdint>

#include "Core/Kal/HostCallTable.h"
#include "Core/Kal/SymbolMap.h"

struct GUEST {
    uint32_t memoryBase;  // the kernel symbol _text: start of guest memory
    uint32_t memorySize;  // Guests/Android Memory
    uint32_t entry;       // the kernel symbol qor_EntryPoint
    uint32_t end;         // the kernel symbol _end
    uint32_t ramDiskBase;
    uint32_t ramDiskSize;
    SYMBOL_MAP* symbolMap;
    char commandLine[GUEST_COMMAND_LINE_SIZE];
};

// The loaded guest, once GuestPrepare has succeeded.
extern GUEST* GuestLoaded;

// Reads the guest's configuration, loads kernel and initial RAM disk and builds the command line and the symbol
// map. Returns only on success.
void GuestPrepare(GUEST* guest);

uint32_t GuestGetMemoryBase();
uint32_t GuestGetMemorySize();
char* GuestGetCommandLine();
uint32_t GuestGetTaskSize();
uint32_t GuestGetRamDiskBase();
uint32_t GuestGetRamDiskSize();
void GuestSetSymbol(uint32_t address, uint32_t size, const char* module, const char* name);

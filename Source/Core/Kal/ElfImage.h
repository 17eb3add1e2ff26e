#pragma once
// A read-only view of an ELF64 x86-64 image in memory: the header checks of the kernel loader, its sections and
// its symbols. Every offset, size and name taken from the image is bounds-checked against the image first, so a
// malformed file yields an error or an absent item, never a read outside the buffer.

#include <cstdint>

struct ELF_SECTION {
    const char* name;  // "?" when the name cannot be read
    uint32_t type;
    uint64_t flags;
    uint64_t address;
    uint64_t offset;
    uint64_t size;
};

struct ELF_SYMBOL {
    const char* name;
    uint64_t value;
    uint64_t size;
    unsigned char type;  // the low four bits of st_info
};

struct ELF_IMAGE {
    const unsigned char* data;
    uint64_t size;
    uint64_t sectionTable;
    uint64_t sectionEntrySize;
    uint32_t sectionCount;
    ELF_SECTION sectionNames;  // size 0 when absent
    ELF_SECTION symbolTable;   // likewise
    ELF_SECTION stringTable;   // likewise
};

// Checks the header, in the loader's order, and finds the symbol and string tables. Returns null on success, else
// the failure's text ("Buffer too short for ELF header", "ELF header size is invalid", "ELF magic is invalid",
// "Incorrect ELF machine architecture", "ELF image does not contain section headers").
const char* ElfImageOpen(ELF_IMAGE* image, const void* data, uint64_t size);

ELF_SECTION ElfImageSection(const ELF_IMAGE* image, uint32_t index);
uint64_t ElfImageSymbolCount(const ELF_IMAGE* image);
// False for an entry whose name lies outside the string table.
bool ElfImageSymbol(const ELF_IMAGE* image, uint64_t index, ELF_SYMBOL* symbol);
// The first symbol of that name.
bool ElfImageFindSymbol(const ELF_IMAGE* image, const char* name, uint64_t* value);

// The section's bytes lie inside the image.
bool ElfImageSectionInFile(const ELF_IMAGE* image, const ELF_SECTION& section);

#pragma once
// Addressing values of a parsed property list by a "/"-separated path of dictionary keys plus a key, with the
// configuration status codes. Shared by the core configuration reader and the programs with a user interface.

#include <plist/plist.h>

#include <cstdint>
#include <optional>
#include <string>

enum ConfigStatus : unsigned {
    kConfigSuccess = 0,
    kConfigOutOfMemory = 1,
    kConfigPathNotFound = 2,
    kConfigKnobNotFound = 3,
    kConfigInvalidPath = 4,
    kConfigInvalidType = 5,
};

// "Success", "Out of memory", "Path not found", "Knob not found", "Invalid path", "Invalid type", "Unknown error".
const char* ConfigStatusString(unsigned status);

// Walks path (null: the root itself) from root, every step a dictionary key (numbered nodes too), and answers the
// dictionary reached: a missing step gives 2, a step that is no dictionary 4.
unsigned PlistWalk(plist_t root, const char* path, plist_t* node);

// Walks path (null: the root itself) from root, every step a dictionary key (numbered nodes too), then looks up
// key. A missing step gives 2, a step that is no dictionary 4, a missing key 3.
unsigned PlistResolve(plist_t root, const char* path, const char* key, plist_t* value);

// The text of a string node; nothing when the node is missing or no string.
std::optional<std::string> PlistStringValue(plist_t node);

// Number or Boolean as an unsigned 32-bit value (true 1, false 0); false when the node is neither.
bool PlistNumberToUInt32(plist_t node, uint32_t* value);

// Reads and parses a whole property-list file (XML or binary) whose root is a dictionary. On failure returns null and
// sets readFailed (the file could not be read) or error (why its contents are refused). binary, when given, tells
// whether the file is a binary property list (else XML), for writing it back as it was.
plist_t PlistReadDictionary(const std::string& path, bool* readFailed, std::string* error, bool* binary = nullptr);

// The file content of a property list, binary or XML; empty when libplist cannot write it.
std::string PlistSerialize(plist_t root, bool binary);

// PlistReadDictionary of a file named under the user's home ("~/..."), for the configuration files a program cannot
// run without: an unreadable file ends the process with "<readText> '<path>'", an unparsable one with parseText and
// why.
plist_t PlistLoadDictionaryOrDie(const char* userPath, const char* readText, const char* parseText);

#pragma once
// The core processes' settings: the user's preferences property list, loaded once by ConfigInit and read-only
// afterwards (getters may run on any thread), and the user's identifier from the GUID property list. Values are
// addressed by a "/"-separated path of dictionary keys (null for the root) and a key; every getter returns a
// status code (PlistPath.h) and fills its out argument only on success.

#include <cstdint>

#include "Core/Shared/PlistPath.h"

struct CONFIG_STRING_LIST;

// Loads both files; every failure is fatal.
void ConfigInit();

unsigned ConfigGetUInt32(uint32_t* value, const char* path, const char* key);
// A new copy of a string value, freed with ConfigStringFree.
unsigned ConfigGetString(char** value, const char* path, const char* key);
// As ConfigGetString, with the string standardised as a file-system path (tilde expanded, redundant parts gone).
unsigned ConfigGetStringExpand(char** value, const char* path, const char* key);
void ConfigStringFree(char* value);

// An array whose elements are all strings (status 5 and no list when one is not).
unsigned ConfigGetStringList(CONFIG_STRING_LIST** list, const char* path, const char* key);
int ConfigStringListCount(const CONFIG_STRING_LIST* list);
// The string at index, owned by the list; null when the index is negative or not below the count.
const char* ConfigStringListGet(const CONFIG_STRING_LIST* list, int index);
void ConfigStringListFree(CONFIG_STRING_LIST* list);

const char* ConfigGetGuid();

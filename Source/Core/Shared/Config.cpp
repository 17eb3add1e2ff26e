/*
 * Holds the parsed preferences tree and the user's identifier in file-wide variables that
 * ConfigInit fills and the getters read without a lock, so ConfigInit must come before the getters
 * and must not run beside one. A getter resolves path and key to a node inside the tree, checks
 * its type and hands out a copy of the value. Nodes stay owned by the tree; strings and lists
 * belong to the caller and go back through their matching free function.
 */
#include "Core/Shared/Config.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Core/Shared/Logger.h"
#include "Core/Shared/PlistPath.h"
#include "Platform/Constants.h"

struct CONFIG_STRING_LIST {
    std::vector<std::string> strings;
};

namespace {

plist_t ConfigRoot = nullptr;
char ConfigGuid[1024];

// The node still belongs to ConfigRoot, so callers must not free it. On a type mismatch *node is
// already set, and only the status says not to use it.
unsigned GetStringNode(const char* path, const char* key, plist_t* node) {
    const unsigned status = PlistResolve(ConfigRoot, path, key, node);
    if (status != kConfigSuccess) return status;
    return plist_get_node_type(*node) == PLIST_STRING ? kConfigSuccess : kConfigInvalidType;
}

unsigned CopyString(const char* text, char** value) {
    char* copy = strdup(text);
    if (copy == nullptr) return kConfigOutOfMemory;
    *value = copy;
    return kConfigSuccess;
}

}  // namespace

void ConfigInit() {
    // A repeated call replaces the tree: nodes of the old one dangle from here on, while strings
    // and lists already handed out are copies and stay valid.
    if (ConfigRoot != nullptr) plist_free(ConfigRoot);
    ConfigRoot =
        PlistLoadDictionaryOrDie(Qor::kPreferencesFile, "Cannot read configuration file", "Cannot parse property list");
    plist_t guidRoot = PlistLoadDictionaryOrDie(Qor::kGuidFile, "Cannot read user GUID file", "Cannot parse GUID plist");
    plist_t guid = plist_dict_get_item(guidRoot, Qor::kGuidKey);
    if (guid == nullptr || plist_get_node_type(guid) != PLIST_STRING) LoggerDie("User GUID is not set");
    char* text = nullptr;
    plist_get_string_val(guid, &text);
    // An identifier longer than 1023 characters is cut to fit the buffer with its terminator.
    snprintf(ConfigGuid, sizeof(ConfigGuid), "%s", text != nullptr ? text : "");
    free(text);
    plist_free(guidRoot);
}

unsigned ConfigGetUInt32(uint32_t* value, const char* path, const char* key) {
    plist_t node = nullptr;
    const unsigned status = PlistResolve(ConfigRoot, path, key, &node);
    if (status != kConfigSuccess) return status;
    return PlistNumberToUInt32(node, value) ? kConfigSuccess : kConfigInvalidType;
}

unsigned ConfigGetString(char** value, const char* path, const char* key) {
    plist_t node = nullptr;
    const unsigned status = GetStringNode(path, key, &node);
    if (status != kConfigSuccess) return status;
    // libplist hands out its own copy; it is the caller's, freed with ConfigStringFree.
    char* text = nullptr;
    plist_get_string_val(node, &text);
    if (text == nullptr) return kConfigOutOfMemory;
    *value = text;
    return kConfigSuccess;
}

unsigned ConfigGetStringExpand(char** value, const char* path, const char* key) {
    char* raw = nullptr;
    const unsigned status = ConfigGetString(&raw, path, key);
    if (status != kConfigSuccess) return status;
    const std::string standardized = Qor::StandardizePath(raw);
    free(raw);
    // Duplicated with strdup because ConfigStringFree releases values with free, and the
    // std::string ends with this function.
    return CopyString(standardized.c_str(), value);
}

void ConfigStringFree(char* value) { free(value); }

unsigned ConfigGetStringList(CONFIG_STRING_LIST** list, const char* path, const char* key) {
    plist_t node = nullptr;
    const unsigned status = PlistResolve(ConfigRoot, path, key, &node);
    if (status != kConfigSuccess) return status;
    if (plist_get_node_type(node) != PLIST_ARRAY) return kConfigInvalidType;
    auto* result = new (std::nothrow) CONFIG_STRING_LIST;
    if (result == nullptr) return kConfigOutOfMemory;
    const uint32_t count = plist_array_get_size(node);
    for (uint32_t i = 0; i < count; ++i) {
        plist_t item = plist_array_get_item(node, i);
        if (plist_get_node_type(item) != PLIST_STRING) {
            // One element of another type rejects the whole array, and *list stays as the caller
            // left it.
            delete result;
            return kConfigInvalidType;
        }
        char* text = nullptr;
        plist_get_string_val(item, &text);
        result->strings.emplace_back(text != nullptr ? text : "");
        free(text);
    }
    *list = result;
    return kConfigSuccess;
}

int ConfigStringListCount(const CONFIG_STRING_LIST* list) { return static_cast<int>(list->strings.size()); }

const char* ConfigStringListGet(const CONFIG_STRING_LIST* list, int index) {
    if (index < 0 || static_cast<size_t>(index) >= list->strings.size()) return nullptr;
    return list->strings[static_cast<size_t>(index)].c_str();
}

void ConfigStringListFree(CONFIG_STRING_LIST* list) { delete list; }

// Points into the static buffer: the caller must not free it, and another ConfigInit overwrites
// the text in place.
const char* ConfigGetGuid() { return ConfigGuid; }

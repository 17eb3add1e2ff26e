/*
 * Parses the property list anew on each call and copies one string out before freeing the parsed
 * tree, so the result stays valid.
 */
#include "Common/ProductInfo.h"

#include "Core/Shared/PlistPath.h"
#include "Platform/Constants.h"

std::optional<std::string> ProductInfoString(const std::string& tree, const char* key) {
    bool readFailed = false;
    std::string error;
    plist_t root = PlistReadDictionary(tree + "/" + Qor::kTreeInfoFile, &readFailed, &error);
    // The reason is dropped here, so callers cannot tell an unreadable file from a missing key.
    if (root == nullptr) return std::nullopt;
    std::optional<std::string> value = PlistStringValue(plist_dict_get_item(root, key));
    plist_free(root);
    return value;
}

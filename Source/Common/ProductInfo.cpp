#include "ProductInfo.h"

#include <cstdlib>

#include "Constants.h"
#include "PlistPath.h"

std::optional<std::string> ProductInfoString(const std::string& tree, const char* key) {
    bool readFailed = false;
    std::string error;
    plist_t root = PlistReadDictionary(tree + "/" + Qor::kTreeInfoFile, &readFailed, &error);
    if (root == nullptr) return std::nullopt;
    std::optional<std::string> value;
    plist_t node = plist_dict_get_item(root, key);
    if (plist_get_node_type(node) == PLIST_STRING) {
        char* text = nullptr;
        plist_get_string_val(node, &text);
        if (text != nullptr) value = text;
        free(text);
    }
    plist_free(root);
    return value;
}

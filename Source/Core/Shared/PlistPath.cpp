/*
 * Loads a property-list file into a libplist tree, finds values in it by key path, converts them
 * to plain C++ values and writes a tree back out as bytes. PlistResolve builds on PlistWalk, and
 * PlistLoadDictionaryOrDie turns the two kinds of failure of PlistReadDictionary into a fatal
 * message. Nothing is kept between calls: the caller owns a loaded root and frees it with
 * plist_free, while nodes found by walking remain part of that tree and must not be freed on their
 * own or used after it.
 */
#include "Core/Shared/PlistPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Shared/LoggerBase.h"
#include "Platform/Constants.h"

const char* ConfigStatusString(unsigned status) {
    switch (status) {
        case kConfigSuccess: return "Success";
        case kConfigOutOfMemory: return "Out of memory";
        case kConfigPathNotFound: return "Path not found";
        case kConfigKnobNotFound: return "Knob not found";
        case kConfigInvalidPath: return "Invalid path";
        case kConfigInvalidType: return "Invalid type";
        default: return "Unknown error";
    }
}

// Splits path at each '/' and goes one dictionary deeper per piece: "a/b" looks up "a", then "b"
// inside it. Empty pieces are not skipped, so a leading, doubled or trailing slash looks up a key
// with an empty name. *node is written only on success.
unsigned PlistWalk(plist_t root, const char* path, plist_t* node) {
    plist_t current = root;
    if (plist_get_node_type(current) != PLIST_DICT) return kConfigInvalidPath;
    if (path != nullptr) {
        const char* step = path;
        for (;;) {
            const char* end = strchr(step, '/');
            const std::string name = end != nullptr ? std::string(step, end) : std::string(step);
            current = plist_dict_get_item(current, name.c_str());
            if (current == nullptr) return kConfigPathNotFound;
            // The last step is checked too, so a caller can look up a key in the result straight
            // away.
            if (plist_get_node_type(current) != PLIST_DICT) return kConfigInvalidPath;
            if (end == nullptr) break;
            step = end + 1;
        }
    }
    *node = current;
    return kConfigSuccess;
}

unsigned PlistResolve(plist_t root, const char* path, const char* key, plist_t* value) {
    plist_t node = nullptr;
    const unsigned status = PlistWalk(root, path, &node);
    if (status != kConfigSuccess) return status;
    // Unlike path, key is looked up whole and may itself contain '/'; the value's type is left for
    // the caller to check.
    plist_t found = plist_dict_get_item(node, key);
    if (found == nullptr) return kConfigKnobNotFound;
    *value = found;
    return kConfigSuccess;
}

bool PlistNumberToUInt32(plist_t node, uint32_t* value) {
    switch (plist_get_node_type(node)) {
        case PLIST_UINT: {
            // Only the low 32 bits are kept: 0x100000005 gives 5.
            uint64_t number = 0;
            plist_get_uint_val(node, &number);
            *value = static_cast<uint32_t>(number);
            return true;
        }
        case PLIST_REAL: {
            double number = 0;
            plist_get_real_val(node, &number);
            // Out-of-range reals saturate instead of invoking undefined conversions.
            if (std::isnan(number)) number = 0;
            // Negative numbers go through int32_t to keep their two's complement bits: -1.5 is cut
            // to -1 and gives 0xFFFFFFFF, while -3e9 is first raised to -2147483648 and gives
            // 0x80000000.
            if (number < -2147483648.0) number = -2147483648.0;
            if (number > 4294967295.0) number = 4294967295.0;
            *value = number < 0 ? static_cast<uint32_t>(static_cast<int32_t>(number)) : static_cast<uint32_t>(number);
            return true;
        }
        case PLIST_BOOLEAN: {
            uint8_t flag = 0;
            plist_get_bool_val(node, &flag);
            *value = flag ? 1 : 0;
            return true;
        }
        default: return false;
    }
}

std::optional<std::string> PlistStringValue(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* text = nullptr;
    plist_get_string_val(node, &text);
    std::optional<std::string> value;
    if (text != nullptr) value = text;
    free(text);
    return value;
}

plist_t PlistReadDictionary(const std::string& path, bool* readFailed, std::string* error, bool* binary) {
    *readFailed = false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // Checked on the open descriptor, so the file examined is the one read. A directory or a
    // device counts as unreadable.
    if (fd == -1 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd != -1) close(fd);
        *readFailed = true;
        return nullptr;
    }
    // The parser takes a 32-bit length; a preferences file is small, anything near that size is not one.
    constexpr off_t kLargest = 64 << 20;
    if (st.st_size > kLargest) {
        close(fd);
        *error = "The file is too large to be a property list";
        return nullptr;
    }
    std::vector<char> data;
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            *readFailed = true;
            return nullptr;
        }
        if (n == 0) break;
        data.insert(data.end(), chunk, chunk + n);
        // The size is checked again because the file may grow after fstat.
        if (data.size() > static_cast<size_t>(kLargest)) {
            close(fd);
            *error = "The file is too large to be a property list";
            return nullptr;
        }
    }
    close(fd);
    plist_t root = nullptr;
    // An empty file skips the parser; root stays null and it is refused like other unparsable
    // data.
    if (!data.empty()) plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
    if (binary != nullptr) *binary = !data.empty() && plist_is_binary(data.data(), static_cast<uint32_t>(data.size()));
    if (root == nullptr) {
        *error = "The data is not a property list in XML or binary format";
    } else if (plist_get_node_type(root) != PLIST_DICT) {
        plist_free(root);
        root = nullptr;
        *error = "The root of the property list is not a dictionary";
    }
    return root;
}

plist_t PlistLoadDictionaryOrDie(const char* userPath, const char* readText, const char* parseText) {
    const std::string path = Qor::StandardizePath(userPath);
    bool readFailed = false;
    std::string error;
    plist_t root = PlistReadDictionary(path, &readFailed, &error);
    // Tested first because a failed read leaves error empty.
    if (readFailed) LoggerDie("%s '%s'", readText, path.c_str());
    if (root == nullptr) LoggerDieCFError(error.c_str(), "%s", parseText);
    return root;
}

std::string PlistSerialize(plist_t root, bool binary) {
    char* data = nullptr;
    uint32_t length = 0;
    if (binary) {
        plist_to_bin(root, &data, &length);
    } else {
        plist_to_xml(root, &data, &length);
    }
    // The length is passed explicitly because a binary list may contain zero bytes, which would
    // end a C string early.
    std::string content = data != nullptr ? std::string(data, length) : std::string();
    free(data);
    return content;
}

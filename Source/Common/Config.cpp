/*
 * Loads two property lists into process-wide variables and answers typed lookups from them. A
 * lookup has two steps: ConfigGetNode walks to a dictionary, then ConfigGetString or ConfigGetInt
 * picks one key through Value and converts it by its stored type. Nodes are borrowed pointers into
 * the loaded tree, so another ConfigInit, which frees that tree, invalidates them.
 */
#include "Common/Config.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

#include <QLocale>

#include "Common/Logger.h"
#include "Core/Shared/PlistPath.h"
#include "Platform/Constants.h"

namespace {

plist_t ConfigDictionary = nullptr;
QString ConfigGuid;

// libplist hands out an allocated copy, freed here; a null result becomes an empty string.
QString StringValue(plist_t node) {
    char* text = nullptr;
    plist_get_string_val(node, &text);
    QString result = QString::fromUtf8(text != nullptr ? text : "");
    free(text);
    return result;
}

// Out-of-range numbers saturate, as reading a decimal text does.
int Clamp(long long number) {
    if (number > INT_MAX) return INT_MAX;
    if (number < INT_MIN) return INT_MIN;
    return static_cast<int>(number);
}

// The result still belongs to the dictionary. For null, plist_get_node_type gives PLIST_NONE,
// which sends the getters to their default branch.
plist_t Value(ConfigNode node, const char* key) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_DICT) return nullptr;
    return plist_dict_get_item(node, key);
}

}  // namespace

void ConfigInit() {
    plist_t root =
        PlistLoadDictionaryOrDie(Qor::kPreferencesFile, "Cannot read configuration file", "Cannot parse property list");
    plist_t guidRoot = PlistLoadDictionaryOrDie(Qor::kGuidFile, "Cannot read user GUID file", "Cannot parse GUID plist");
    // The old tree goes only after both files have loaded.
    if (ConfigDictionary != nullptr) plist_free(ConfigDictionary);
    ConfigDictionary = root;
    plist_t guid = plist_dict_get_item(guidRoot, Qor::kGuidKey);
    // The text is copied out before its tree is freed below.
    ConfigGuid = guid != nullptr && plist_get_node_type(guid) == PLIST_STRING ? StringValue(guid) : QString();
    plist_free(guidRoot);
}

ConfigNode ConfigGetDictionary() { return ConfigDictionary; }

ConfigNode ConfigGetNode(const char* path) {
    if (ConfigDictionary == nullptr) return nullptr;
    plist_t node = nullptr;
    return PlistWalk(ConfigDictionary, path, &node) == kConfigSuccess ? node : nullptr;
}

QString ConfigGetString(ConfigNode node, const char* key, const QString& defaultValue) {
    plist_t value = Value(node, key);
    switch (plist_get_node_type(value)) {
        case PLIST_STRING: return StringValue(value);
        case PLIST_BOOLEAN: {
            uint8_t flag = 0;
            plist_get_bool_val(value, &flag);
            return flag ? QStringLiteral("1") : QStringLiteral("0");
        }
        case PLIST_UINT: {
            // Integers are kept as 64-bit two's complement, so negative numbers read back as such.
            uint64_t number = 0;
            plist_get_uint_val(value, &number);
            return QString::number(static_cast<int64_t>(number));
        }
        case PLIST_REAL: {
            double number = 0;
            plist_get_real_val(value, &number);
            // Shortest form that reads back as the same double: 0.1 gives "0.1", not a long run of
            // digits.
            return QString::number(number, 'g', QLocale::FloatingPointShortest);
        }
        default: return defaultValue;
    }
}

int ConfigGetInt(ConfigNode node, const char* key, int defaultValue) {
    plist_t value = Value(node, key);
    switch (plist_get_node_type(value)) {
        // strtoll stops at the first character that is no digit and saturates at 64 bits, then
        // Clamp narrows: "12.9" gives 12, "3000000000" gives 2147483647.
        case PLIST_STRING: return Clamp(strtoll(StringValue(value).toUtf8().constData(), nullptr, 10));
        case PLIST_BOOLEAN: {
            uint8_t flag = 0;
            plist_get_bool_val(value, &flag);
            return flag ? 1 : 0;
        }
        case PLIST_UINT: {
            uint64_t number = 0;
            plist_get_uint_val(value, &number);
            // The cast brings back the sign: a stored 2^64 - 5 is read as -5.
            return Clamp(static_cast<int64_t>(number));
        }
        case PLIST_REAL: {
            double number = 0;
            plist_get_real_val(value, &number);
            // NaN fails both comparisons below and would reach the cast, which is undefined for
            // values an int cannot hold.
            if (std::isnan(number)) return 0;
            if (number >= INT_MAX) return INT_MAX;
            if (number <= INT_MIN) return INT_MIN;
            return static_cast<int>(number);
        }
        default: return defaultValue;
    }
}

QString ConfigGetGuid() { return ConfigGuid; }

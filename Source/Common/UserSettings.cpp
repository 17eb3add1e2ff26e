/*
 * Keeps the user's choices in memory and answers lookups from there, without going back to the
 * file. UserSettingsInit fills the file-level state, and lookups made before it see statistics off
 * and no services of the user's. A service value comes from the user's dictionary first, then from
 * the configuration or the copy of the preferences. Storing works on a fresh read of the file and
 * updates the flag in memory only after the write has succeeded.
 */
#include "Common/UserSettings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "Common/Config.h"
#include "Common/Logger.h"
#include "Core/Shared/PlistPath.h"
#include "Platform/Constants.h"
#include "Platform/FileContent.h"

namespace {

bool UserSettingsSend = false;
plist_t UserSettingsServices = nullptr;  // dictionary, or null
// The preferences file's Services, for programs that run without the configuration (its absence is no error for
// them: the install helper and the log collector also run before or after a failed setup).
plist_t PreferencesServices = nullptr;

// Root null with an empty error means a missing file, which callers treat as normal. Whoever
// receives a root frees it.
struct Loaded {
    plist_t root = nullptr;  // null: no file, or refused (then error is set)
    bool binary = false;
    std::string error;
};

Loaded Load(const std::string& path) {
    Loaded loaded;
    bool readFailed = false;
    loaded.root = PlistReadDictionary(path, &readFailed, &loaded.error, &loaded.binary);
    if (readFailed) {
        struct stat st {};
        // lstat looks at the link itself, so a dangling symbolic link counts as unreadable, not as
        // missing, and a later store will not replace it.
        loaded.error = lstat(path.c_str(), &st) != 0 && errno == ENOENT ? "" : "The file cannot be read";
    }
    return loaded;
}

}  // namespace

void UserSettingsInit() {
    const std::string path = Qor::StandardizePath(Qor::kUserSettingsFile);
    Loaded loaded = Load(path);
    if (!loaded.error.empty()) LoggerPrintCFError(loaded.error.c_str(), "Cannot load user settings at '%s'", path.c_str());
    UserSettingsSend = false;
    if (UserSettingsServices != nullptr) plist_free(UserSettingsServices);
    UserSettingsServices = nullptr;
    if (PreferencesServices != nullptr) plist_free(PreferencesServices);
    PreferencesServices = nullptr;
    // Done before the return below, so the preferences still serve as fallback when the user has
    // no settings file.
    if (ConfigGetDictionary() == nullptr) {
        Loaded preferences = Load(Qor::StandardizePath(Qor::kPreferencesFile));
        plist_t services = preferences.root != nullptr ? plist_dict_get_item(preferences.root, "Services") : nullptr;
        // A deep copy, because the node belongs to the root that is freed next.
        if (plist_get_node_type(services) == PLIST_DICT) PreferencesServices = plist_copy(services);
        if (preferences.root != nullptr) plist_free(preferences.root);
    }
    if (loaded.root == nullptr) return;
    uint32_t send = 0;
    UserSettingsSend = PlistNumberToUInt32(plist_dict_get_item(loaded.root, "SendStatistics"), &send) && send != 0;
    plist_t services = plist_dict_get_item(loaded.root, "Services");
    if (plist_get_node_type(services) == PLIST_DICT) UserSettingsServices = plist_copy(services);
    plist_free(loaded.root);
}

bool UserSettingsSendStatistics() { return UserSettingsSend; }

QString UserSettingsService(const char* key) {
    const std::optional<std::string> own =
        PlistStringValue(UserSettingsServices != nullptr ? plist_dict_get_item(UserSettingsServices, key) : nullptr);
    // The configuration is looked up at each call, so once it is loaded it takes precedence over
    // the preferences copy.
    ConfigNode fallback = ConfigGetDictionary() != nullptr ? ConfigGetNode("Services") : PreferencesServices;
    QString value = own ? QString::fromStdString(*own) : ConfigGetString(fallback, key, QString());
    // An empty value is left alone, since it selects the system's authorities and is not a path.
    if (strcmp(key, kServiceCAFile) == 0 && !value.isEmpty()) {
        value = QString::fromStdString(Qor::StandardizePath(value.toStdString()));
    }
    return value;
}

bool UserSettingsStoreSendStatistics(bool send, std::string* error) {
    const std::string path = Qor::StandardizePath(Qor::kUserSettingsFile);
    Loaded loaded = Load(path);
    if (!loaded.error.empty()) {
        *error = path + ": " + loaded.error;
        return false;
    }
    // Only a missing file gets here without a root; it starts as an empty dictionary and, with
    // binary still false, is written as XML.
    if (loaded.root == nullptr) loaded.root = plist_new_dict();
    plist_dict_set_item(loaded.root, "SendStatistics", plist_new_bool(send ? 1 : 0));
    const std::string content = PlistSerialize(loaded.root, loaded.binary);
    plist_free(loaded.root);

    std::error_code ignored;  // a folder that cannot be made fails the write below
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    // An empty serialisation counts as a failure (EINVAL), so it never replaces the existing file
    // with nothing.
    const int status = content.empty() ? EINVAL : ReplaceFileContent(path, content, 0644);
    if (status != 0) {
        *error = path + ": " + strerror(status);
        return false;
    }
    UserSettingsSend = send;
    return true;
}

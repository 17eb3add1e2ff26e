#include "Agent/LoginItem.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "Common/Logger.h"
#include "Platform/Constants.h"
#include "Platform/FileContent.h"

namespace {

// A value of Exec= quoted as desktop entries quote arguments: inside double quotes, with the double quote, the
// backquote, the dollar sign and the backslash escaped by a backslash, every backslash doubled once more for the
// file's own string escapes, and a per cent sign doubled (a field code otherwise).
std::string ExecQuoted(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '\\') {
            quoted += "\\\\\\\\";
            continue;
        }
        if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
        if (c == '%') quoted += '%';
        quoted += c;
    }
    return quoted + "\"";
}

bool DisabledByUser(const std::string& content) {
    std::istringstream lines(content);
    bool inEntry = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '[') inEntry = line == "[Desktop Entry]";
        if (inEntry && (line == "Hidden=true" || line == "Hidden = true")) return true;
    }
    return false;
}

}  // namespace

std::string LoginItemPath() {
    const char* config = getenv("XDG_CONFIG_HOME");
    const std::string base = config != nullptr && config[0] == '/' ? config : Qor::HomeDir() + "/.config";
    return base + "/autostart/" + kAgentAutostartEntry;
}

bool LoginItemInstall(const std::string& program) {
    const std::string path = LoginItemPath();
    std::string existing;
    const bool present = ReadFileContent(path, &existing) == 0;
    if (present && DisabledByUser(existing)) {
        LoggerPrint("Login item %s is disabled by the user", path.c_str());
        return true;
    }
    const std::string entry = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Tervalonix Orvanta Agent\n"
                              "Comment=Starts and stops Tervalonix Orvanta from the system tray\n"
                              "Exec=" + ExecQuoted(program) + "\n"
                              "Icon=com.Tervalonix.Orvanta.Frontend\n"
                              "Terminal=false\n"
                              "NoDisplay=true\n"
                              "X-GNOME-Autostart-enabled=true\n";
    if (present && existing == entry) return true;

    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    // Replaced in one step, so that a login never meets half an entry.
    if (const int failed = ReplaceFileContent(path, entry, 0644)) {
        LoggerPrintErrno(failed, "Cannot write login item %s", path.c_str());
        return false;
    }
    return true;
}

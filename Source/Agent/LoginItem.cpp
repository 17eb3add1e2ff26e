#include "Agent/LoginItem.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Common/Logger.h"
#include "Platform/Constants.h"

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
    std::ifstream existing(path);
    std::stringstream content;
    content << existing.rdbuf();
    if (existing && DisabledByUser(content.str())) {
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
    if (existing && content.str() == entry) return true;

    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    // Written beside it and renamed over it, so that a login never meets half an entry.
    std::string temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    bool written = fd != -1 && write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size()) &&
                   fchmod(fd, 0644) == 0;
    const int saved = errno;
    if (fd != -1 && close(fd) != 0) written = false;
    if (written && rename(temporary.c_str(), path.c_str()) == 0) return true;
    LoggerPrintErrno(fd == -1 || !written ? saved : errno, "Cannot write login item %s", path.c_str());
    if (fd != -1) unlink(temporary.c_str());
    return false;
}

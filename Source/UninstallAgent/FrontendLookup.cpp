/*
 * Decides whether the front-end is still present by trying several proofs in turn. FrontendLookUp
 * reads the desktop entry of one data directory after another, has DesktopEntryProgram extract the
 * program and ProgramError test it. The first program that exists ends the search as found, a
 * missing entry or program moves on to the next directory, and another error ends it as unknown.
 * The per-user link is tried last, so "gone" needs a plain ENOENT at every step.
 */
#include "UninstallAgent/FrontendLookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "Platform/Constants.h"
#include "Platform/FileContent.h"

namespace {

// Empty parts are dropped: "a::b:" gives "a" and "b". An empty directory would otherwise turn into
// a look-up below "/".
std::vector<std::string> Split(const std::string& list) {
    std::vector<std::string> parts;
    std::stringstream stream(list);
    for (std::string part; std::getline(stream, part, ':');) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

// The data directories in the desktop's order of precedence.
std::vector<std::string> DataDirectories() {
    // An empty or relative XDG_DATA_HOME counts as unset.
    const char* home = getenv("XDG_DATA_HOME");
    std::vector<std::string> directories = {home != nullptr && home[0] == '/'
                                                ? std::string(home)
                                                : Qor::StandardizePath("~/.local/share")};
    const char* dirs = getenv("XDG_DATA_DIRS");
    for (const std::string& dir : Split(dirs != nullptr && dirs[0] != '\0' ? dirs : "/usr/local/share:/usr/share")) {
        directories.push_back(dir);
    }
    return directories;
}

// The value of a desktop entry's string: "\s", "\n", "\t", "\r" and "\\" undone.
std::string Unescaped(const std::string& value) {
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) {
        // A lone backslash at the end is kept, and an unknown escape loses just its backslash:
        // "\;" becomes ";".
        if (value[i] != '\\' || i + 1 == value.size()) {
            text += value[i];
            continue;
        }
        const char next = value[++i];
        text += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
    }
    return text;
}

// The first argument of an Exec line: a word, or a double-quoted string in which "\" escapes the next character.
std::string FirstArgument(const std::string& exec) {
    size_t i = exec.find_first_not_of(' ');
    if (i == std::string::npos) return {};
    std::string argument;
    if (exec[i] == '"') {
        for (++i; i < exec.size() && exec[i] != '"'; ++i) {
            if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
            argument += exec[i];
        }
        return argument;
    }
    // Without a further space, find gives npos and the count stays huge, which substr cuts at the
    // end of the text. "run %U" has its space at 3 and gives "run".
    return exec.substr(i, exec.find(' ', i) - i);
}

// stat's errno for the program (0 when it is there); a bare name is looked for along $PATH, as the desktop runs it.
int ProgramError(const std::string& program, std::string* where) {
    struct stat st {};
    if (program.empty()) return ENOENT;  // an entry that runs nothing is no front-end
    if (program.find('/') != std::string::npos) {
        *where = program;
        return stat(program.c_str(), &st) == 0 ? 0 : errno;
    }
    const char* path = getenv("PATH");
    int result = ENOENT;
    for (const std::string& dir : Split(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin")) {
        *where = dir + "/" + program;
        if (stat(where->c_str(), &st) == 0) return 0;
        // The search goes on, since a later directory may still hold the program. If none does,
        // this error outweighs ENOENT, so EACCES in one directory makes the answer unknown instead
        // of gone.
        if (errno != ENOENT) result = errno;
    }
    return result;
}

}  // namespace

std::string DesktopEntryProgram(const std::string& content) {
    std::stringstream lines(content);
    bool inEntry = false;
    std::string exec, tryExec;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Other groups may carry an Exec of their own, which must not replace the entry's.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        const size_t equals = line.find('=');
        if (!inEntry || equals == std::string::npos) continue;
        std::string key = line.substr(0, equals);
        // For a key of blanks alone, npos + 1 wraps to 0 and the whole key is erased.
        key.erase(key.find_last_not_of(' ') + 1);
        std::string value = line.substr(equals + 1);
        value.erase(0, value.find_first_not_of(' '));
        // Two layers of escapes: the string's are undone here, those inside quotes later in
        // FirstArgument.
        if (key == "Exec") exec = Unescaped(value);
        if (key == "TryExec") tryExec = Unescaped(value);
    }
    return !tryExec.empty() ? tryExec : FirstArgument(exec);
}

FrontendLookup FrontendLookUp() {
    for (const std::string& dir : DataDirectories()) {
        const std::string entry = dir + "/applications/" + Qor::kFrontendDesktopEntry;
        std::string content;
        const int readError = ReadFileContent(entry, &content);
        if (readError == ENOENT) continue;
        if (readError != 0) return {FrontendLookup::kUnknown, entry, readError};
        std::string program;
        const int error = ProgramError(DesktopEntryProgram(content), &program);
        if (error == 0) return {FrontendLookup::kFound, program, 0};
        if (error != ENOENT) return {FrontendLookup::kUnknown, program, error};
    }
    const std::string tree = Qor::StandardizePath(Qor::kAppBundleLink);
    struct stat st {};
    // stat follows the link, so a link whose tree was deleted gives ENOENT and counts as missing.
    if (stat(tree.c_str(), &st) == 0) return {FrontendLookup::kFound, tree, 0};
    if (errno != ENOENT) return {FrontendLookup::kUnknown, tree, errno};
    return {FrontendLookup::kGone, {}, 0};
}

/*
 * Decides whether the host can run the program, and looks after the symbolic links and the pid
 * file of a launch. The host check tries the hardware model first, then the kernel release, and
 * returns the first reason found or nothing. The link and pid file helpers log their failures, and
 * only UpdateSymlink also reports them to its caller.
 */
#include "Frontend/Console/LaunchChecks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "Common/Logger.h"
#include "Platform/FileContent.h"

namespace {

// The parts are compared as numbers, not as text: against a minimum of 5.10, 5.9 is below while
// 5.10 and 6.0 are not.
bool VersionBelow(int major, int minor, int minimumMajor, int minimumMinor) {
    return major < minimumMajor || (major == minimumMajor && minor < minimumMinor);
}

std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A folder with content at path goes to an unused name beside it ("<path>.moved-XXXXXX"), whole: what the user kept
// there stays theirs. An empty folder is made at a name nobody else has, and the folder replaces it in one step.
bool MoveAside(const std::string& path) {
    // mkdtemp writes the chosen name over the six X characters in place, so the string holds the
    // real name afterwards.
    std::string aside = path + ".moved-XXXXXX";
    if (mkdtemp(aside.data()) == nullptr) {
        LoggerPrintErrno(errno, "Cannot move the folder at '%s' aside", path.c_str());
        return false;
    }
    if (rename(path.c_str(), aside.c_str()) != 0) {
        // Saved first because rmdir, which takes the unused empty folder away again, may change
        // errno.
        const int error = errno;
        rmdir(aside.c_str());
        LoggerPrintErrno(error, "Cannot move the folder at '%s' aside", path.c_str());
        return false;
    }
    LoggerPrint("Moved the folder at '%s' aside to '%s'", path.c_str(), aside.c_str());
    return true;
}

}  // namespace

bool IsDeviceModelUnsupported(const char* model) {
    return strcmp(model, "MacBook1,1") == 0 || strcmp(model, "Macmini1,1") == 0 || strcmp(model, "iMac4,1") == 0;
}

bool IsDeviceOSUnsupported(int major, int minor) { return VersionBelow(major, minor, 10, 6); }

bool IsKernelUnsupported(int major, int minor) { return VersionBelow(major, minor, 5, 10); }

// Reading stops at the first character that does not fit: "5.15.0-91-generic" gives 5, 15 and 0,
// while "6.1-rc3" sets only major and minor and leaves patch at its initial value.
KernelVersion ParseKernelRelease(const std::string& release) {
    KernelVersion version;
    sscanf(release.c_str(), "%d.%d.%d", &version.major, &version.minor, &version.patch);
    return version;
}

std::optional<std::string> DeviceUnsupportedReason(const std::string& productNameFile,
                                                   const std::string& kernelRelease) {
    std::string model;
    // A model file that cannot be read is no reason to refuse; the kernel alone then decides.
    // Trimming matters because the text is compared exactly, and a trailing newline would hide a
    // match.
    if (ReadFileContent(productNameFile, &model) == 0) {
        model = Trimmed(model);
        if (IsDeviceModelUnsupported(model.c_str())) return "Hardware model " + model + " is not supported.";
    }
    const KernelVersion kernel = ParseKernelRelease(kernelRelease);
    if (IsKernelUnsupported(kernel.major, kernel.minor)) {
        char reason[128];
        snprintf(reason, sizeof(reason), "Linux %d.%d.%d is not supported.", kernel.major, kernel.minor, kernel.patch);
        return reason;
    }
    return std::nullopt;
}

std::optional<std::string> DeviceUnsupportedReason() {
    utsname name {};
    uname(&name);
    return DeviceUnsupportedReason("/sys/class/dmi/id/product_name", name.release);
}

bool UpdateSymlink(const std::string& folder, const std::string& link, const std::string& target, const char* line) {
    std::error_code error;
    // An error here is overwritten by the next call; a folder that is still missing makes the
    // creation of the link fail below, which is logged.
    std::filesystem::create_directories(folder, error);
    std::string current;
    // A missing link, or something there that is no link, is an error too. It is logged, current
    // stays empty, and the link is then made anew.
    const std::filesystem::path read = std::filesystem::read_symlink(link, error);
    if (error) {
        LoggerPrintErrno(error.value(), "Cannot read symlink at '%s'", link.c_str());
    } else {
        current = read.string();
    }
    // The match is textual, so "/a/b" and "/a/b/" count as different targets and the link is
    // replaced.
    if (current == target) return true;
    LoggerPrint("%s '%s' -> '%s'", line, link.c_str(), target.c_str());
    // remove takes away a link itself, not its target, and returns false without an error when
    // nothing is there. Only a folder with content is moved aside; after other errors, creating
    // the link fails and reports it.
    if (!std::filesystem::remove(link, error) && error == std::errc::directory_not_empty) {
        if (!MoveAside(link)) return false;
    }
    std::filesystem::create_symlink(target, link, error);
    if (error) {
        LoggerPrintErrno(error.value(), "Cannot create symbolic link at '%s'", link.c_str());
        return false;
    }
    return true;
}

void WritePidFile(const std::string& path) {
    // The newline is part of the format: RemovePidFile compares the whole text, including it.
    const int error = ReplaceFileContent(path, std::to_string(getpid()) + "\n", 0644);
    if (error != 0) LoggerPrintErrno(error, "Cannot write pid file '%s'", path.c_str());
}

void RemovePidFile(const std::string& path) {
    // Only a file of our own: what another user planted there (a FIFO would block the open and the read) is left.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) return;
    struct stat st {};
    // The checks use the open descriptor, so they hold for the very file that is read next, even
    // if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return;
    }
    char text[32] = {};
    const ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    // The file goes only when it holds exactly this process's id, such as "4321" and a newline. If
    // another instance has since written its own id, its file stays.
    if (n > 0 && std::string(text, static_cast<size_t>(n)) == std::to_string(getpid()) + "\n") unlink(path.c_str());
}

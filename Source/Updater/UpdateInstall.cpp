/*
 * Unpacks a verified update and puts its tree in place of the installed product, with a way back.
 * UpdateAttach checks and extracts the payload into a fresh caches folder and returns the tree's
 * location; after a success the caller must end with UpdateDetach. UpdateReplace copies that tree
 * beside the installed one and swaps the two, leaving the old tree as the backup, which
 * UpdateRestore can swap in again. Copying a file and exchanging two names go through
 * ReplaceOperations, so a caller can supply other implementations.
 */
#include "Updater/UpdateInstall.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "Common/Archive.h"
#include "Common/Logger.h"
#include "Common/ProductInfo.h"
#include "Platform/Constants.h"
#include "Updater/UpdateVerify.h"

namespace fs = std::filesystem;

namespace {

// Empty parts are kept, so "1..2" gives "1", "" and "2", and an empty version gives one empty
// part.
std::vector<std::string> Split(const std::string& version) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = version.find('.', start);
        parts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

bool IsNumber(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// -1, 0 or 1 as a is older than, equal to or newer than b.
int CompareParts(const std::string& a, const std::string& b) {
    // Numbers are compared as digit strings, so no length overflows. Leading zeros go first, then
    // the longer one is larger: "010" against "9" becomes "10" against "9" and gives 1. For "000"
    // the search finds nothing, min picks the size and an empty string remains, equal to that of
    // "0".
    if (IsNumber(a) && IsNumber(b)) {
        const std::string x = a.substr(std::min(a.find_first_not_of('0'), a.size()));
        const std::string y = b.substr(std::min(b.find_first_not_of('0'), b.size()));
        if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        return x.compare(y) < 0 ? -1 : x.compare(y) > 0;
    }
    // If either part is not purely digits, byte order decides: "10b" sorts before "9".
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0;
}

// The format must take exactly two strings, first what and then reason. The constant false lets a
// caller log and return in one statement.
bool Fail(const char* format, const std::string& what, const std::string& reason) {
    LoggerPrint(format, what.c_str(), reason.c_str());
    return false;
}

void RemoveQuietly(const std::string& path) {
    std::error_code error;
    fs::remove_all(path, error);
}

// Returns 0 or an errno value. O_NOFOLLOW refuses a source that is a symbolic link, and O_EXCL
// demands that the target does not exist yet. After a failure a partial target may remain;
// UpdateReplace clears it by removing the whole staging folder.
int CopyFile(const std::string& from, const std::string& to) {
    const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in == -1) return errno;
    struct stat status {};
    if (fstat(in, &status) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        close(in);
        return error;
    }
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, status.st_mode & 07777);
    if (out == -1) {
        const int error = errno;
        close(in);
        return error;
    }
    int error = 0;
    for (off_t left = status.st_size; left > 0 && error == 0;) {
        // One call may send less than asked for, so left shrinks by what was really sent; a 3 GiB
        // file takes at least three calls. An interrupted call leaves error at 0 and is repeated.
        const ssize_t sent = sendfile(out, in, nullptr, static_cast<size_t>(std::min<off_t>(left, 1 << 30)));
        if (sent > 0) {
            left -= sent;
        } else if (sent == 0) {
            error = EIO;  // the file shrank under us
        } else if (errno != EINTR) {
            error = errno;
        }
    }
    // The mode again: the umask narrowed what open gave.
    if (error == 0 && fchmod(out, status.st_mode & 07777) != 0) error = errno;
    const timespec times[2] = {status.st_atim, status.st_mtim};
    // Keeping the times is a best effort: a failure here does not fail the copy.
    if (error == 0) futimens(out, times);
    close(in);
    // Some file systems report a failed write only at close, so its result counts unless an
    // earlier error is already held.
    if (close(out) != 0 && error == 0) error = errno;
    return error;
}

// Both names must exist. The kernel trades them in one step, so neither is missing at any moment.
int Exchange(const std::string& a, const std::string& b) {
    return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

// Copies the tree below from into the existing folder to: folders, files and symbolic links as they are.
int CopyTree(const std::string& from, const std::string& to, const ReplaceOperations& operations, std::string* where) {
    std::error_code error;
    // The iterator names a folder before its contents, so the target's parent exists when a child
    // is copied. It does not descend into linked folders, which are recreated as links.
    for (auto it = fs::recursive_directory_iterator(from, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const std::string source = it->path().string();
        // With from "/t" and an entry "/t/bin/x", the target is to + "/bin/x".
        const std::string target = to + "/" + it->path().lexically_relative(from).string();
        *where = source;
        const fs::file_status status = it->symlink_status(error);
        if (error) break;
        if (fs::is_symlink(status)) {
            const fs::path link = fs::read_symlink(it->path(), error);
            if (error) break;
            fs::create_symlink(link, target, error);
        } else if (fs::is_directory(status)) {
            fs::create_directory(target, error);
            // create_directory applies the umask, so the source's mode is set explicitly.
            if (!error) fs::permissions(target, status.permissions(), error);
        } else if (fs::is_regular_file(status)) {
            if (const int failed = operations.copyFile(source, target)) return failed;
        } else {
            return EINVAL;  // nothing else belongs in a product tree
        }
        if (error) break;
    }
    // Also reached when the iterator itself fails, which ends the loop with error set; where then
    // names the last entry handled.
    return error.value();
}

// Makes an empty folder next to path, hence normally on the same file system, where a rename can
// work: "/opt/app" with purpose "update" gives "/opt/.app.update-" and six random characters. On
// failure errno is left for the caller to log.
std::optional<std::string> TempBeside(const std::string& path, const char* purpose) {
    std::string name = fs::path(path).parent_path().string() + "/." + fs::path(path).filename().string() + "." +
                       purpose + "-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) return std::nullopt;
    return name;
}

// Swaps a and b at once; where the file system cannot, with two renames through spare (a name that does not exist),
// undoing the first when the second fails. 0 or an errno value.
int Swap(const std::string& a, const std::string& b, const std::string& spare, const ReplaceOperations& operations) {
    const int error = operations.exchange(a, b);
    // Just these two mean that exchanging is not supported. Any other error is final, and nothing
    // has been moved.
    if (error != EINVAL && error != ENOSYS) return error;
    // With a the new tree and b the old one: old goes to spare, new to b, old to a. Between the
    // first two renames nothing stands at b, unlike with an exchange.
    if (rename(b.c_str(), spare.c_str()) != 0) return errno;
    if (rename(a.c_str(), b.c_str()) != 0) {
        const int failed = errno;
        rename(spare.c_str(), b.c_str());
        return failed;
    }
    return rename(spare.c_str(), a.c_str()) == 0 ? 0 : errno;
}

// Whether every symbolic link below tree stays inside it. The extraction kept links inside the folder it extracted
// into; the tree is copied elsewhere, where a link to a sibling of the tree would name something else.
bool LinksStayInside(const std::string& tree) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(tree, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (!it->is_symlink(error)) continue;
        const fs::path target = fs::read_symlink(it->path(), error);
        // An absolute target is refused even if it points into this tree, because it would still
        // name the extracted folder after the copy.
        if (error || target.is_absolute()) return false;
        // Resolved by text alone, so the target need not exist. In tree "/m/t", the link
        // "/m/t/bin/l" to "../lib/x" gives "lib/x" and passes; "../../o" gives "/m/o", relative
        // "../o", and is refused.
        const fs::path resolved = (it->path().parent_path() / target).lexically_normal();
        const fs::path inside = resolved.lexically_relative(tree);
        if (inside.empty() || *inside.begin() == "..") return false;
    }
    return !error;
}

}  // namespace

// The shorter version is padded with zeros, so "1.2" and "1.2.0" are equal and neither is newer.
// The first differing part decides: "1.10" is newer than "1.9" because 10 exceeds 9.
bool VersionNewer(const std::string& a, const std::string& b) {
    std::vector<std::string> x = Split(a), y = Split(b);
    while (x.size() < y.size()) x.push_back("0");
    while (y.size() < x.size()) y.push_back("0");
    for (size_t i = 0; i < x.size(); ++i) {
        if (const int order = CompareParts(x[i], y[i])) return order > 0;
    }
    return false;
}

bool UpdateAttach(const std::string& payload, const std::string& keysFile, const std::string& installedVersion,
                  AttachedUpdate* attached) {
    LoggerPrint("Mounting disk image '%s'", payload.c_str());
    // Comes before the extraction, so a payload that fails the check is not unpacked at all.
    if (!PayloadVerify(payload, "", keysFile)) return false;
    std::string caches;
    if (const int error = Qor::MakeCachesFolder(&caches)) {
        LoggerPrintErrno(error, "Cannot make caches folder");
        return false;
    }
    std::string mountPoint = caches + "/Update-XXXXXX";
    if (mkdtemp(mountPoint.data()) == nullptr) {
        LoggerPrintErrno(errno, "Cannot make folder %s", mountPoint.c_str());
        return false;
    }
    std::string error;
    if (!ArchiveExtract(payload, mountPoint, &error)) {
        // From here on every failure has to remove the folder; a success leaves it to the caller.
        UpdateDetach(mountPoint);
        return Fail("Cannot extract %s: %s", payload, error);
    }
    // Exactly the one folder: a payload that spreads other things beside it was not made as updates are.
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(mountPoint)) {
        names.push_back(entry.path().filename().string());
    }
    const std::string tree = mountPoint + "/" + kUpdateTreeName;
    struct stat status {};
    const std::string frontend = tree + "/" + Qor::kTreeRuntimeFolder + "/" + Qor::kFrontendProgram;
    const std::optional<std::string> version = ProductInfoString(tree, Qor::kBundleVersionKey);
    const char* problem = nullptr;
    // The order matters: the count is tested before names[0] is read, and further down the version
    // is tested before it is dereferenced. lstat refuses a tree that is itself a symbolic link.
    if (names.size() != 1 || names[0] != kUpdateTreeName || lstat(tree.c_str(), &status) != 0 ||
        !S_ISDIR(status.st_mode)) {
        problem = "it does not hold the one folder " "tervalonix-orvanta";
    } else if (!LinksStayInside(tree)) {
        problem = "a link of its tree leads out of it";
    } else if (lstat(frontend.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & 0100) == 0) {
        problem = "its tree has no front-end program";
    } else if (!version) {
        problem = "its tree has no version";
    } else if (!VersionNewer(*version, installedVersion)) {
        LoggerPrint("Update version %s is not newer than the installed version %s", version->c_str(),
                    installedVersion.c_str());
        problem = "it is no newer than the installed product";
    }
    if (problem != nullptr) {
        UpdateDetach(mountPoint);
        return Fail("Cannot use %s: %s", payload, problem);
    }
    LoggerPrint("Using volume name %s", mountPoint.c_str());
    *attached = {mountPoint, tree, *version};
    return true;
}

// Nothing is really mounted: the extracted folder is deleted, and a failure to delete it is not
// reported.
void UpdateDetach(const std::string& mountPoint) {
    LoggerPrint("Unmounting '%s'", mountPoint.c_str());
    RemoveQuietly(mountPoint);
}

ReplaceOperations DefaultReplaceOperations() { return {CopyFile, Exchange}; }

bool UpdateReplace(const std::string& installed, const std::string& source, const std::string& backup,
                   const ReplaceOperations& operations) {
    LoggerPrint("Replacing orvanta at '%s'", installed.c_str());
    LoggerPrint("Moving existing orvanta to '%s'", backup.c_str());
    std::error_code error;
    fs::remove_all(backup, error);
    if (error) LoggerPrint("Cannot remove backup orvanta: %s", error.message().c_str());
    // The name must be free before the old tree can move there. symlink_status also sees a
    // dangling link, which a plain exists would miss. The installed tree is still untouched at
    // this point.
    if (fs::exists(fs::symlink_status(backup))) return false;

    // The new tree is copied beside the installed one, on its file system, so that the swap is one rename.
    const std::optional<std::string> staging = TempBeside(installed, "update");
    if (!staging) {
        LoggerPrintErrno(errno, "Cannot copy new orvanta");
        return false;
    }
    LoggerPrint("Moving new orvanta from '%s' to '%s'", source.c_str(), installed.c_str());
    std::string where;
    int failed = CopyTree(source, *staging, operations, &where);
    struct stat status {};
    // mkdtemp made the staging folder with mode 0700 and CopyTree sets modes only below it.
    // Without the source's mode, other users could not enter the installed product.
    if (failed == 0 && (stat(source.c_str(), &status) != 0 || chmod(staging->c_str(), status.st_mode & 07777) != 0)) {
        failed = errno;
    }
    if (failed == 0) {
        // Whole on the disk before it takes the installed tree's name.
        const int folder = open(staging->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder == -1 || syncfs(folder) != 0) failed = errno;
        if (folder != -1) close(folder);
    }
    if (failed != 0) {
        LoggerPrintErrno(failed, "Cannot copy new orvanta ('%s')", where.c_str());
        RemoveQuietly(*staging);
        return false;
    }
    // Up to here only the staging folder has changed, so the failures above leave the installed
    // product as it was. The backup name serves as the spare, which is why it had to be cleared
    // first.
    if (const int swapFailed = Swap(*staging, installed, backup, operations)) {
        LoggerPrintErrno(swapFailed, "Cannot move old orvanta");
        RemoveQuietly(*staging);
        return false;
    }
    // The staging name now holds the old tree: it becomes the backup. Were that rename to fail, the old tree would
    // stay under the staging name, which removing the backup then misses; so it goes instead.
    if (fs::exists(fs::symlink_status(*staging)) && rename(staging->c_str(), backup.c_str()) != 0) {
        LoggerPrintErrno(errno, "Cannot move old orvanta to '%s'", backup.c_str());
        // The new tree is already in place, so the result is still true, but no backup exists for
        // UpdateRestore.
        RemoveQuietly(*staging);
    }
    return true;
}

// Needs both trees: with the default exchange, a missing backup or installed tree gives ENOENT,
// which is not retried with renames and returns false.
bool UpdateRestore(const std::string& installed, const std::string& backup, const ReplaceOperations& operations) {
    LoggerPrint("Restoring orvanta from '%s'", backup.c_str());
    const std::optional<std::string> spare = TempBeside(installed, "failed");
    if (!spare) {
        LoggerPrintErrno(errno, "Cannot restore orvanta");
        return false;
    }
    rmdir(spare->c_str());  // a name only, for the two-rename form of the swap
    if (const int error = Swap(backup, installed, *spare, operations)) {
        LoggerPrintErrno(error, "Cannot restore orvanta");
        return false;
    }
    // After the swap this name holds the tree that was just taken out of service, no longer the
    // backup.
    RemoveQuietly(backup);
    return true;
}

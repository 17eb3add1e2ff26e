/*
 * Carries out the setup: a table of steps stops the running service, lays out folders, installs or
 * grows the disk images, writes the configuration and loads the job files. A step gives up by
 * throwing SetupFatal, which threadEntry catches and turns into a log entry, a launch of the
 * install helper and the failed callback. The order matters: the service's processes have ended
 * before an image is touched, folders exist before files go into them, and the installed version
 * is recorded last. Images are made beside their final name and renamed into place once whole.
 */
#include "Frontend/Setup/SetupSteps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include <QUuid>

#include "Common/Archive.h"
#include "Common/Logger.h"
#include "Common/Programs.h"
#include "Common/ProductInfo.h"
#include "Core/Shared/PlistPath.h"
#include "Frontend/Setup/SetupPrograms.h"
#include "Platform/Constants.h"
#include "Platform/FileContent.h"
#include "Platform/ProcessTable.h"

namespace fs = std::filesystem;

namespace {

// 4 GiB, 4 * 1024 * 1024 * 1024 bytes, the size both user images are extended to. It is one more
// than 32 bits can hold, so it has to stay a 64-bit value.
constexpr uint64_t kUserFileSystemSize = 4294967296ULL;
constexpr char kPreferencesFileName[] = "com.Tervalonix.Orvanta.plist";
// Stands for the home folder in the job file templates; installServiceConfig replaces it.
constexpr char kHomePlaceholder[] = "@@HOME@@";
// The service and the helpers it starts: an image is safe to replace only once none of them runs.
const std::vector<const char*> kServiceProcesses = {Qor::kKalProgram, Qor::kBlockDeviceProgram, Qor::kPalProgram,
                                                    Qor::kNetworkProgram, Qor::kSharedFolderProgram};
// How long stopService lets the processes leave by themselves before it sends SIGKILL; the shorter
// time below is the wait after that signal.
constexpr auto kServiceStopTimeout = std::chrono::seconds(30);
constexpr auto kServiceKillTimeout = std::chrono::seconds(10);
// The job files, in the order they are installed.
const char* const kServiceFiles[] = {"com.Tervalonix.Orvanta.Service.plist", "com.Tervalonix.Orvanta.LogRotator.plist",
                                     "com.Tervalonix.Orvanta.UpdaterAgent.plist",
                                     "com.Tervalonix.Orvanta.UninstallAgent.plist"};

// Leaves the current step and, through run, ends in threadEntry. Being noreturn, it lets callers
// go on without a return after a failed check.
[[noreturn]] void Fatal(const std::string& reason) { throw SetupFatal(reason); }

// Takes the error number by value, so callers must read errno before another call can change it.
[[noreturn]] void FatalError(const std::string& reason, int error) { Fatal(reason + ": " + strerror(error)); }

[[noreturn]] void FatalError(const std::string& reason, const std::error_code& error) {
    Fatal(reason + ": " + error.message());
}

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// lstat does not follow symbolic links, so a link whose target is gone still counts as existing.
// Any failure of lstat counts as absent.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The sibling that an image is made in before it takes its name: "Data-partial.sparsefs" beside
// "Data.sparsefs" (the image tool wants the extension).
std::string PartialSibling(const std::string& sparse) {
    const fs::path path(sparse);
    return (path.parent_path() / (path.stem().string() + "-partial" + path.extension().string())).string();
}

// Makes an image under its partial sibling's name and renames it into place once whole, so that a setup ended
// halfway never leaves part of an image under the image's own name. Whatever stood under either name goes first.
void MakeInPlace(const std::string& image, const char* failure, const std::function<void(const std::string&)>& make) {
    const std::string partial = PartialSibling(image);
    std::error_code ignored;
    // untar makes images that are folders, and rename does not replace a folder that has content,
    // so the old one has to go first. Errors are ignored at this point; a full folder left behind
    // makes the rename fail.
    fs::remove_all(image, ignored);
    fs::remove_all(partial, ignored);
    // If this throws, the partial image stays until the next attempt at the same image removes it
    // above.
    make(partial);
    // Both names are in one folder, so the image appears under its own name in a single step
    // instead of by copying.
    if (rename(partial.c_str(), image.c_str()) != 0) FatalError(failure, errno);
}

// The home folder's path as XML character data, for the job files' string values.
std::string XmlEscaped(const std::string& text) {
    std::string escaped;
    // Goes through the source text once, so the ampersands that the replacements bring in are not
    // escaped again.
    for (char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&apos;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

// The environment's HOME goes first; Qor::HomeDir is asked only when it is unset.
std::string HomeForJobs() {
    const char* home = getenv("HOME");
    return home != nullptr ? home : Qor::HomeDir();
}

}  // namespace

// Both sides must reach a tier's limit: 1920x1080 gives 1600x900, while 1920x1000 falls to
// 1280x720 and 1366x768 to 1024x576. All three results are 16:9. The last has no lower limit, so
// unknown or negative sizes end there too.
GuestResolution GuestResolutionForScreen(int screenWidth, int screenHeight) {
    if (screenWidth >= 1920 && screenHeight >= 1080) return {1600, 900};
    if (screenWidth >= 1440 && screenHeight >= 900) return {1280, 720};
    return {1024, 576};
}

// The last two members are built by runtimeProgram, which reads appDir_. Members are initialised
// in the order the class declares them, so appDir_ must be declared ahead of both.
SetupSteps::SetupSteps(Callbacks callbacks, int screenWidth, int screenHeight)
    : callbacks_(std::move(callbacks)),
      screenWidth_(screenWidth),
      screenHeight_(screenHeight),
      appDir_(Qor::StandardizePath(Qor::kAppBundleLink)),
      libDir_(Qor::StandardizePath(Qor::kInstallFolder)),
      trackingPath_(runtimeProgram(Qor::kInstallHelperProgram)),
      fsToolPath_(runtimeProgram(Qor::kBlockDeviceToolProgram)) {}

std::string SetupSteps::runtimeProgram(const char* name) const {
    return appDir_ + "/" + Qor::kTreeRuntimeFolder + "/" + name;
}

// Runs the steps on the calling thread and then calls either completed or failed, where set. An
// exception leaving a thread's function would end the process, so what run throws is caught here
// and kept until the catch blocks are over.
void SetupSteps::threadEntry() {
    std::optional<SetupFatal> failure;
    try {
        run();
    } catch (const SetupFatal& fatal) {
        failure = fatal;
    } catch (const std::exception& other) {  // out of memory, say: as fatal as any step's failure
        failure = SetupFatal(other.what());
    }
    if (!failure) {
        // Called outside the try, so that something thrown by the callback is not taken for a
        // failed step.
        if (callbacks_.completed) callbacks_.completed();
        return;
    }
    failure->log();
    // The result is not checked: the setup has failed already, and the failed callback must follow
    // in any case.
    ProgramLaunch({trackingPath_, "install-failure"});
    if (callbacks_.failed) callbacks_.failed();
}

// The version is read before the first step, so a bundle without one fails while nothing has been
// changed. finishSetup records this same value.
void SetupSteps::run() {
    LoggerPrint("Starting setup thread");
    const std::optional<std::string> version = ProductInfoString(appDir_, Qor::kBundleVersionKey);
    if (!version) Fatal("Cannot read application bundle version at " + Quoted(appDir_));
    version_ = *version;
    LoggerPrint("Setting up orvanta version %s", version_.c_str());

    const std::string images = appDir_ + "/" + Qor::kTreeAndroidFolder;
    const std::string userImages = libDir_ + "/Android";
    // The lambdas capture the local paths by reference, which holds because they all run before
    // this method returns.
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"Preparing Setup", [&] { prepareForSetup(); }},
        {"Cleaning Old Install", [&] { cleanupOldInstall(); }},
        {"Creating Directories", [&] { createDirectories(), createSymlinks(); }},
        {"Perparing Per-User Files", [&] { installPerUserBits(); }},
        {"Preparing Orvanta", [&] { installStandardFileSystem("Root", images, userImages); }},
        {"Preparing Apps", [&] { installStandardFileSystem("Prebundled", images, userImages); }},
        {"Preparing User Data", [&] { updateUserFileSystem("Data", images, userImages, kUserFileSystemSize); }},
        {"Preparing User Storage", [&] { updateUserFileSystem("SDCard", images, userImages, kUserFileSystemSize); }},
        {"Applying Configuration", [&] { installConfiguration(), tweakConfiguration(); }},
        {"Preparing Services", [&] { installServices(); }},
        {"Finishing Up", [&] { finishSetup(); }},
        {"Setup Complete", [] {}},
    };
    // Progress is reported as a step begins, already counting that step: of the 12, the first
    // shows 8.33 percent and the last, which does nothing, 100.
    for (size_t k = 1; k <= steps.size(); ++k) {
        updateProgress(static_cast<double>(k) * 100.0 / static_cast<double>(steps.size()), steps[k - 1].first);
        steps[k - 1].second();
    }
    LoggerPrint("Setup for Orvanta is complete");
}

void SetupSteps::updateProgress(double percent, const std::string& text) {
    if (callbacks_.progress) callbacks_.progress(percent, text);
}

// The programs are stopped before anything on disk changes, and the GUID file exists by the time
// the install helper starts. A helper that cannot be launched ends the setup here.
void SetupSteps::prepareForSetup() {
    LoggerPrint("Preparing for setup");
    LoggerPrint("Using library directory '%s'", libDir_.c_str());
    LoggerPrint("Using application bundle path '%s'", appDir_.c_str());
    LoggerPrint("Using install helper path '%s'", trackingPath_.c_str());
    LoggerPrint("Using block device tool path '%s'", fsToolPath_.c_str());
    for (const char* name : {Qor::kAgentProgram, Qor::kKalProgram, Qor::kUpdaterAgentProgram, Qor::kUpdaterProgram}) {
        killProgByName(name);
    }
    createGuid();
    if (!ProgramLaunch({trackingPath_, "install-begin"})) Fatal("Cannot launch install helper");
}

// The service goes through stopService, which waits for it and its helpers to end; the others are
// sent a SIGTERM.
void SetupSteps::killProgByName(const char* name) {
    LoggerPrint("Killing tasks named '%s'", name);
    if (strcmp(name, Qor::kKalProgram) == 0) {
        stopService();
    } else {
        ProgramsSignal(name, SIGTERM);
    }
}

// Goes from gentle to hard: the control tool's stop, then its kill, then SIGKILL to each process
// by name. It returns only once they have all ended and throws otherwise, since the later steps
// replace images these processes use.
void SetupSteps::stopService() {
    // With no service running the control tool is skipped, but the wait below still covers helpers
    // that an earlier service left.
    if (!ProcessTable::InstanceProcesses(Qor::kKalProgram).empty()) {
        LoggerPrint("Stopping service");
        const std::string control = runtimeProgram(Qor::kControlProgram);
        if (SetupRunProgram({control, "stop"}) != 0) {
            LoggerPrint("Cannot stop service, killing it");
            // The status is not looked at; the wait below decides whether it worked.
            SetupRunProgram({control, "kill"});
        }
    }
    // The helpers of a service that was killed leave within a second of it; until they have, one may still write.
    if (ProgramsWaitToEnd(kServiceProcesses, kServiceStopTimeout)) return;
    LoggerPrint("Service processes still run, killing them");
    for (const char* name : kServiceProcesses) ProgramsSignal(name, SIGKILL);
    if (!ProgramsWaitToEnd(kServiceProcesses, kServiceKillTimeout)) Fatal("Cannot stop service");
}

// Leaves an existing file alone, so the identifier stays the same across repeated setups and
// upgrades. A new one is a random UUID in upper case without braces, 36 characters long.
void SetupSteps::createGuid() {
    const std::string path = Qor::StandardizePath(Qor::kGuidFile);
    if (Exists(path)) return;
    LoggerPrint("Creating user GUID");
    const std::string guid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    LoggerPrint("New user GUID is %s", guid.c_str());
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, Qor::kGuidKey, plist_new_string(guid.c_str()));
    const std::string content = PlistSerialize(root, false);
    plist_free(root);
    if (content.empty()) Fatal("Cannot serialize GUID plist: the property list has no XML form");
    // A fresh home may lack the preferences folder.
    std::error_code ignored;
    fs::create_directories(fs::path(path).parent_path(), ignored);
    // O_EXCL makes this fail if the file has appeared since the check above, so an identifier
    // written meanwhile is not overwritten.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd == -1) FatalError("Cannot create GUID plist", errno);
    const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // Saved at once, because close and unlink may change errno.
    const int error = errno;
    close(fd);
    if (!written) {
        // A partly written file must not stay: the next setup would find it and keep it as the
        // GUID.
        unlink(path.c_str());
        FatalError("Cannot create GUID plist", error);
    }
}

// Has to run before installConfiguration, which replaces the preferences whose Version tells what
// was installed. Without preferences or a Version in them, nothing is cleaned up and the setup
// goes on.
void SetupSteps::cleanupOldInstall() {
    LoggerPrint("Cleaning up old installs");
    bool readFailed = false;
    std::string error;
    plist_t preferences = PlistReadDictionary(Qor::StandardizePath(Qor::kPreferencesFile), &readFailed, &error);
    if (preferences == nullptr) {
        LoggerPrint("Cannot load existing orvanta configuration");
        return;
    }
    const std::optional<std::string> version = PlistStringValue(plist_dict_get_item(preferences, "Version"));
    plist_free(preferences);
    if (!version) {
        LoggerPrint("Cannot get existing orvanta version");
        return;
    }
    LoggerPrint("Upgrading from version %s", version->c_str());
    if (version->starts_with("0.2.1.") || version->starts_with("0.2.2.") || version->starts_with("0.2.3.")) {
        cleanupOldAlpha();
    }
}

// Leftovers that cannot be removed do not stop the setup. It must come before createSymlinks,
// because the Runtime entry it deletes is made anew there as a link.
void SetupSteps::cleanupOldAlpha() {
    LoggerPrint("Removing unnecessary files");
    std::error_code ignored;
    // Unlike remove_all below, remove takes a folder only when it is empty, so one with content
    // stays.
    fs::remove("/Applications/Android Apps", ignored);
    fs::remove_all(Qor::StandardizePath(Qor::kAndroidAppsFolder), ignored);
    for (const char* leftover : {"Android/initrd.img", "Android/kernel.elf", "Icons", "LICENSE.txt", "NOTICE.html",
                                 "Runtime", "Uninstall.app", "Logs"}) {
        fs::remove_all(libDir_ + "/" + leftover, ignored);
    }
}

// The parent comes first, since mkdir creates a single level.
void SetupSteps::createDirectories() {
    createDirectory(libDir_);
    createDirectory(libDir_ + "/Android");
    createDirectory(libDir_ + "/Uninstall");
}

void SetupSteps::createDirectory(const std::string& path) {
    LoggerPrint("Creating directory '%s'", path.c_str());
    // Whatever has this name already is accepted as it is, its mode included.
    if (Exists(path)) return;
    if (mkdir(path.c_str(), 0755) != 0) FatalError("Cannot create directory " + Quoted(path), errno);
}

void SetupSteps::createSymlinks() {
    // The target is relative and so resolves from libDir_, through the AppBundle entry there.
    createSymlink(libDir_ + "/Runtime", std::string("AppBundle/") + Qor::kTreeRuntimeFolder);
}

void SetupSteps::createSymlink(const std::string& path, const std::string& target) {
    LoggerPrint("Creating symbolic link '%s' -> '%s'", path.c_str(), target.c_str());
    std::error_code ignored;
    // A link is removed without touching its target, but a real folder of this name goes with its
    // content. symlink refuses an existing name, so anything that could not be removed leads to
    // the throw below.
    fs::remove_all(path, ignored);
    if (symlink(target.c_str(), path.c_str()) != 0) FatalError("Cannot create symbolic link at " + Quoted(path), errno);
}

// These are copies and not links, so they stay when the bundle's own files are removed.
void SetupSteps::installPerUserBits() {
    LoggerPrint("Installing per-user bits");
    for (const char* name : {Qor::kUninstallAgentProgram, Qor::kUninstallerProgram, Qor::kInstallHelperProgram}) {
        installPath(runtimeProgram(name), libDir_ + "/Uninstall/" + name);
    }
}

void SetupSteps::installPath(const std::string& from, const std::string& to) {
    LoggerPrint("Copying '%s' -> '%s'", from.c_str(), to.c_str());
    std::error_code error;
    // A missing destination is no error for remove_all, so a first install passes. The copy needs
    // the name free, as it fails on a file that exists.
    fs::remove_all(to, error);
    if (error) FatalError("Cannot remove destination file", error);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (error) FatalError("Cannot copy", error);
}

void SetupSteps::installStandardFileSystem(const std::string& name, const std::string& from, const std::string& to) {
    LoggerPrint("Installing standard file system '%s'", name.c_str());
    const std::string flat = to + "/" + name + ".fs";
    const std::string sparse = to + "/" + name + ".sparsefs";
    std::error_code error;
    if (Exists(flat)) {
        LoggerPrint("Removing existing flat file system at '%s'", flat.c_str());
        fs::remove_all(flat, error);
        if (error) FatalError("Cannot remove file", error);
    }
    if (Exists(sparse)) {
        LoggerPrint("Removing existing sparse file system at '%s'", sparse.c_str());
        // A failed removal is fatal here and gets its own message, whereas MakeInPlace, which
        // untar uses later, ignores it.
        fs::remove_all(sparse, error);
        if (error) FatalError("Cannot remove file", error);
    }
    untar(from + "/" + name + ".sparsefs.tar.bz2", sparse);
}

// Keeps the user's data across setups: an existing sparse image stays, a flat one on its own is
// converted, and a fresh image is unpacked only when there is neither. All cases end by extending
// the sparse image.
void SetupSteps::updateUserFileSystem(const std::string& name, const std::string& from, const std::string& to,
                                      uint64_t size) {
    LoggerPrint("Updating user file system '%s'", name.c_str());
    const std::string flat = to + "/" + name + ".fs";
    const std::string sparse = to + "/" + name + ".sparsefs";
    if (Exists(flat)) {
        if (Exists(sparse)) {
            // The sparse image is the newer one (made from the flat one by an earlier setup that stopped before
            // it could remove the flat one, or written since): it is the user's data.
            LoggerPrint("Keeping sparse file system at '%s', leaving flat file system at '%s'", sparse.c_str(),
                        flat.c_str());
        } else {
            LoggerPrint("Converting existing flat file system at '%s'", flat.c_str());
            convertFlatBlockDevice(flat, sparse);
            // The flat image goes only once the sparse one has its final name, so the data is on
            // disk under one of them at every moment.
            if (unlink(flat.c_str()) != 0) FatalError("Cannot remove file", errno);
        }
    }
    // After a conversion the sparse image exists, as a failed one throws, so this is reached only
    // when there was no image at all.
    if (!Exists(sparse)) {
        LoggerPrint("Installing new user file system");
        untar(from + "/" + name + ".sparsefs.tar.bz2", sparse);
    }
    growBlockDevice(sparse, size);
}

// The archive is unpacked into a folder created under the partial name, so a damaged archive
// leaves nothing under the image's own name.
void SetupSteps::untar(const std::string& archive, const std::string& folder) {
    LoggerPrint("Untar '%s' to '%s'", archive.c_str(), folder.c_str());
    MakeInPlace(folder, "Cannot extract tarball", [&](const std::string& partial) {
        if (mkdir(partial.c_str(), 0755) != 0) FatalError("Cannot create directory", errno);
        std::string error;
        if (!ArchiveExtract(archive, partial, &error)) Fatal("Cannot extract tarball: " + error);
    });
}

// Does not remove the flat image; the caller does so after this has returned.
void SetupSteps::convertFlatBlockDevice(const std::string& flat, const std::string& sparse) {
    LoggerPrint("Converting flat file system '%s' to sparse file system '%s'", flat.c_str(), sparse.c_str());
    MakeInPlace(sparse, "Cannot convert from flat to sparse", [&](const std::string& partial) {
        if (SetupRunProgram({fsToolPath_, "flat-to-sparse", flat, partial}) != 0) {
            Fatal("Cannot convert from flat to sparse");
        }
    });
}

void SetupSteps::growBlockDevice(const std::string& image, uint64_t size) {
    LoggerPrint("Growing block device '%s' to %" PRIu64 " bytes", image.c_str(), size);
    if (SetupRunProgram({fsToolPath_, "extend", std::to_string(size), image}) != 0) Fatal("Cannot grow block device");
}

// The new configuration is read whole before the current one is moved away, so an unreadable
// source leaves the user's file where it was.
void SetupSteps::installConfiguration() {
    LoggerPrint("Installing configuration");
    const std::string source = appDir_ + "/" + Qor::kTreeConfigFolder + "/" + kPreferencesFileName;
    const std::string destination = Qor::StandardizePath(Qor::kPreferencesFile);
    LoggerPrint("Copying '%s' to '%s'", source.c_str(), destination.c_str());
    std::string content;
    int error = ReadFileContent(source, &content);
    if (error != 0) FatalError("Cannot copy configuration", error);
    if (Exists(destination)) {
        const std::string previous = Qor::StandardizePath(Qor::kPreviousPreferencesFile);
        if (rename(destination.c_str(), previous.c_str()) == 0) {
            LoggerPrint("Keeping previous configuration as '%s'", previous.c_str());
        } else {
            // Not fatal: the old file is then replaced below without a copy being kept.
            LoggerPrintErrno(errno, "Cannot keep previous configuration as '%s'", previous.c_str());
        }
    }
    error = ReplaceFileContent(destination, content, 0644);
    if (error != 0) FatalError("Cannot copy configuration", error);
}

// Works on the file that installConfiguration has just written, so it must follow it. The list is
// written back in the form it was read in, binary or XML.
void SetupSteps::tweakConfiguration() {
    LoggerPrint("Tweaking configuration");
    const std::string path = Qor::StandardizePath(Qor::kPreferencesFile);
    bool readFailed = false;
    bool binary = false;
    std::string error;
    plist_t preferences = PlistReadDictionary(path, &readFailed, &error, &binary);
    if (readFailed) Fatal("Cannot read configuration file: " + Quoted(path) + " cannot be read");
    if (preferences == nullptr) Fatal("Cannot parse property list: " + error);
    // setGuestResolution may throw, and no destructor frees a plist_t, so it is freed here before
    // the exception goes on to threadEntry.
    try {
        setGuestResolution(preferences);
    } catch (...) {
        plist_free(preferences);
        throw;
    }
    const std::string content = PlistSerialize(preferences, binary);
    plist_free(preferences);
    if (content.empty()) Fatal("Cannot serialize property list: the property list cannot be written");
    const int status = ReplaceFileContent(path, content, 0644);
    if (status != 0) FatalError("Cannot write configuration file", status);
}

// Changes the tree in place: the frame buffer node belongs to preferences and must not be freed
// here, and the new number nodes pass to the tree as well. For a 1920x1080 screen it stores Width
// 1600 and Height 900.
void SetupSteps::setGuestResolution(plist_t preferences) {
    // The "0" is a dictionary key like the names before it, not an index into an array.
    plist_t frameBuffer = getDictionaryNodeByNameList({"Guests", "Android", "FrameBuffer", "0"}, preferences);
    if (frameBuffer == nullptr) Fatal("Cannot find primary frame buffer configuration");
    const GuestResolution guest = GuestResolutionForScreen(screenWidth_, screenHeight_);
    LoggerPrint("Screen size %dx%d, guest size %dx%d", screenWidth_, screenHeight_, guest.width, guest.height);
    plist_dict_set_item(frameBuffer, "Width", plist_new_uint(static_cast<uint64_t>(guest.width)));
    plist_dict_set_item(frameBuffer, "Height", plist_new_uint(static_cast<uint64_t>(guest.height)));
}

// A missing key gives a null node, whose type is not PLIST_DICT either, so both cases are logged
// and return null. The node returned still belongs to the parent.
plist_t SetupSteps::getDictionaryNodeByName(const char* name, plist_t parent) {
    plist_t node = plist_dict_get_item(parent, name);
    if (plist_get_node_type(node) != PLIST_DICT) {
        LoggerPrint("Node '%s' is not a mutable dictionary", name);
        return nullptr;
    }
    return node;
}

// Goes down one level per name and stops at the first that is missing; the log line then names it.
// An empty list gives the parent itself.
plist_t SetupSteps::getDictionaryNodeByNameList(const std::vector<const char*>& names, plist_t parent) {
    plist_t node = parent;
    for (const char* name : names) {
        node = getDictionaryNodeByName(name, node);
        if (node == nullptr) return nullptr;
    }
    return node;
}

void SetupSteps::installServices() {
    LoggerPrint("Installing services");
    const std::string agents = Qor::StandardizePath(Qor::kLaunchAgentsFolder);
    std::error_code error;
    fs::create_directories(agents, error);
    if (error) FatalError("Cannot create launch agents directory", error);
    // Only logged, while failing to create the folder is fatal, because the job files have to go
    // into it.
    if (chmod(agents.c_str(), 0755) != 0) LoggerPrintErrno(errno, "Cannot set permission on launch agents folder");
    for (const char* file : kServiceFiles) installService(file);
}

void SetupSteps::installService(const std::string& fileName) {
    const std::string agents = Qor::StandardizePath(Qor::kLaunchAgentsFolder);
    LoggerPrint("Installing service in %s", agents.c_str());
    const std::string source = appDir_ + "/" + Qor::kTreeConfigFolder + "/" + fileName + ".in";
    const std::string destination = agents + "/" + fileName;
    LoggerPrint("Installing configuration '%s' -> '%s'", source.c_str(), destination.c_str());
    installServiceConfig(source, destination);
    if (chmod(destination.c_str(), 0644) != 0) FatalError("Cannot set permission for service configuration", errno);

    const std::string launchctl = runtimeProgram(Qor::kLaunchctlProgram);
    // The status is ignored, since on a first install there is nothing to unload. On a later one
    // the earlier job is unloaded before the new file is loaded.
    SetupRunProgram({launchctl, "unload", destination});
    LoggerPrint("Installing service defined in '%s'", destination.c_str());
    if (SetupRunProgram({launchctl, "load", "-wF", destination}) != 0) Fatal("Cannot install service");
}

void SetupSteps::installServiceConfig(const std::string& from, const std::string& to) {
    std::string text;
    int error = ReadFileContent(from, &text);
    if (error != 0) FatalError("Cannot read source file", error);
    const std::string home = XmlEscaped(HomeForJobs());
    // Each search begins after the text just put in, so a home path that itself held the
    // placeholder could not make this loop endless. A placeholder found at 10 and replaced by the
    // 7 characters of /home/u makes the next search start at 17.
    for (size_t at = 0; (at = text.find(kHomePlaceholder, at)) != std::string::npos; at += home.size()) {
        text.replace(at, strlen(kHomePlaceholder), home);
    }
    error = ReplaceFileContent(to, text, 0644);
    if (error != 0) FatalError("Cannot write destination file", error);
}

// Writing the version file is the last change, because shouldDoSetup takes it as the sign of a
// finished setup. A first setup that ended earlier leaves no such file, and an interrupted upgrade
// leaves the older version, which differs from the bundle's; either way setup runs again.
void SetupSteps::finishSetup() {
    if (!ProgramLaunch({trackingPath_, "install-success"})) Fatal("Cannot launch install helper");
    const int error = ReplaceFileContent(Qor::StandardizePath(Qor::kInstalledVersionFile), version_, 0644);
    if (error != 0) FatalError("Cannot record installed version information", error);
}

/*
 * Collects a problem report into a folder, packs it and delivers it. The constructor prepares the
 * folder, then getSystemInfo, getProcessInfo and getProductInfo fill it, compress zips it, upload
 * sends the archive or keeps it in the log folder, and the destructor deletes the working files.
 * Collecting is best effort: a failed command or missing file is at most logged and the next step
 * goes on. An empty dirPath_ means there is no working folder, and the collecting steps and
 * compress then return at once.
 */
#include "LogCollector/Report.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "Common/GuestNetwork.h"
#include "Common/HttpsClient.h"
#include "Common/RunningPrograms.h"
#include "Common/Programs.h"
#include "Common/ProductInfo.h"
#include "Common/UserSettings.h"
#include "Core/Shared/PlistPath.h"
#include "LogCollector/CollectorLog.h"
#include "LogCollector/ReportCommand.h"
#include "LogCollector/ReportUpload.h"
#include "Platform/Constants.h"
#include "Platform/FileContent.h"

namespace fs = std::filesystem;

namespace {

// A system program by its name, from the system's own folders only: nothing in the environment chooses what runs.
std::string SystemProgram(const char* name) {
    for (const char* folder : {"/usr/bin", "/usr/sbin", "/bin", "/sbin"}) {
        const std::string path = std::string(folder) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    // Found nowhere, the name still gets a full path, so starting it fails like any other command.
    // getProcessInfo tests this result with access to see whether lsof is installed.
    return std::string("/usr/bin/") + name;
}

std::string Home(const char* path) { return Qor::StandardizePath(path); }

QString ReadGuid() {
    bool readFailed = false;
    std::string error;
    plist_t list = PlistReadDictionary(Qor::StandardizePath(Qor::kGuidFile), &readFailed, &error);
    // A missing or unreadable file, a missing key and a value that isn't a string all give
    // "UNKNOWN", so the user agent in upload always has an id part.
    if (list == nullptr) return QStringLiteral("UNKNOWN");
    const std::optional<std::string> guid = PlistStringValue(plist_dict_get_item(list, Qor::kGuidKey));
    // The string above owns its characters, so the list can be freed before it is used.
    plist_free(list);
    return guid ? QString::fromStdString(*guid) : QStringLiteral("UNKNOWN");
}

// Each label is asked for separately in getProductInfo and gets an output file of its own name.
const char* const kJobLabels[] = {Qor::kServiceJobLabel, Qor::kLogRotatorJobLabel, Qor::kUpdaterAgentJobLabel,
                                  Qor::kUninstallAgentJobLabel};

// The programs whose lines in the journal belong to the report.
const char* const kProductPrograms[] = {
    Qor::kKalProgram,           Qor::kPalProgram,           Qor::kBlockDeviceProgram, Qor::kNetworkProgram,
    Qor::kSharedFolderProgram,  Qor::kControlProgram,       Qor::kLogRotatorProgram,  Qor::kFrontendProgram,
    Qor::kAgentProgram,         Qor::kUpdaterAgentProgram,  Qor::kUpdaterProgram,     Qor::kInstallHelperProgram,
    Qor::kUninstallAgentProgram, Qor::kFeedbackToolProgram, Qor::kLaunchctlProgram};

}  // namespace

// The version and the id are read before the folder is tried, because upload needs them even when
// there is no folder.
Report::Report(const QString& email, const QString& feedback) : email_(email), feedback_(feedback) {
    CollectorLog("Preparing to create feedback report");
    version_ = QString::fromStdString(
        ProductInfoString(Qor::ProductTree(), Qor::kBundleVersionKey).value_or(std::string("UNKNOWN")));
    guid_ = ReadGuid();
    // Never the shared temporary folder: another user could have put links there under these names.
    const int error = Qor::MakeCachesFolder(&tmpDir_);
    if (error != 0) {
        CollectorLog("Cannot use the caches folder %s: %s", Qor::StandardizePath(Qor::kCachesFolder).c_str(),
                     strerror(error));
        // The early return leaves dirPath_, zipPath_ and localHost_ empty, and the other methods
        // take that as the sign to do nothing.
        tmpDir_.clear();
        return;
    }
    dirPath_ = tmpDir_ + "/" + kSupportFolderName;
    zipPath_ = tmpDir_ + "/" + kSupportArchiveName;
    CollectorLog("Using directory path: %s", dirPath_.c_str());
    CollectorLog("Using archive path: %s", zipPath_.c_str());
    // A negative port means that no host port could be found for the guest's debug port; the
    // guest's own number is then tried on the host.
    const int port = GuestNetworkGetHostPort(0, Qor::kGuestDebugPort);
    if (port < 0) {
        CollectorLog("Cannot resolve host port for ADB, using %d", Qor::kGuestDebugPort);
        localHost_ = "localhost:" + std::to_string(Qor::kGuestDebugPort);
    } else {
        CollectorLog("Using host port %d for ADB", port);
        localHost_ = "localhost:" + std::to_string(port);
    }
    // Leftovers of an earlier run must go first. zip adds to an archive that already exists, so an
    // old one would bring its old entries into this report.
    std::error_code ignored;
    fs::remove_all(dirPath_, ignored);
    fs::remove(zipPath_, ignored);
    fs::create_directory(dirPath_, ignored);
}

// Runs on every way out, after upload. An archive to be kept has been moved or copied by then, so
// removing zipPath_ can't lose it, and a file that has already gone is no error here.
Report::~Report() {
    CollectorLog("Cleaning up");
    std::error_code ignored;
    if (!dirPath_.empty()) fs::remove_all(dirPath_, ignored);
    if (!zipPath_.empty()) fs::remove(zipPath_, ignored);
}

// The program's path becomes the first element of argv. An empty outputName passes on an empty
// path in place of a file in the report folder. No result is returned: a failure or a timeout only
// leaves a line in the log, with a general text when failure is null.
void Report::runCommand(const std::string& program, const std::vector<std::string>& arguments,
                        const std::string& outputName, const char* failure) {
    if (dirPath_.empty()) return;
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ReportCommand command(argv, outputName.empty() ? std::string() : output(outputName));
    if (command.run(kCommandLimit) != ReportCommand::Outcome::Succeeded) {
        // The temporary string behind c_str() lives until the end of the whole statement, so the
        // pointer is valid during the call.
        CollectorLog("%s", failure != nullptr ? failure : ("Cannot run '" + program + "' command").c_str());
    }
}

// Kept apart from runCommand because a guest that doesn't answer is an ordinary case: these
// commands have their own time limit, and running into it is logged in its own words.
void Report::runAdbCommand(const std::vector<std::string>& arguments, const std::string& outputName) {
    if (dirPath_.empty()) return;
    std::vector<std::string> argv = {Home(Qor::kAdbProgram)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ReportCommand command(argv, outputName.empty() ? std::string() : output(outputName));
    switch (command.run(kGuestCommandLimit)) {
        case ReportCommand::Outcome::Succeeded: break;
        case ReportCommand::Outcome::TimedOut: CollectorLog("ADB command timed out"); break;
        default: CollectorLog("Cannot run ADB command");
    }
}

void Report::copyItem(const std::string& from, const std::string& name) {
    if (dirPath_.empty()) return;
    const std::string to = output(name);
    std::error_code error;
    // symlink_status looks at the link itself, so only a real folder is copied as a tree. Links
    // inside that tree are stored as links, which keeps the copy from wandering out of it or going
    // round in circles.
    if (fs::is_directory(fs::symlink_status(from, error))) {
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
        return;
    }
    // Read and written rather than copied: files of /proc and /sys tell no size.
    std::string content;
    // An item that isn't there is left out of the report without a message. The copy can be read
    // and written by its owner only, whatever the source allowed.
    if (ReadFileContent(from, &content) == 0) ReplaceFileContent(to, content, 0600);
}

void Report::getSystemInfo() {
    CollectorLog("Capturing system information");
    if (dirPath_.empty()) return;
    // Has to come first: the open below doesn't create the file, it appends to the one that
    // uname's output has made.
    runCommand(SystemProgram("uname"), {"-a"}, "SystemInfo.txt", "Cannot capture system info");
    const int fd = open(output("SystemInfo.txt").c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        CollectorLog("Cannot open system info output file");
    } else {
        for (const char* path : {"/etc/os-release", "/proc/cpuinfo", "/proc/meminfo", "/sys/class/dmi/id/sys_vendor",
                                 "/sys/class/dmi/id/product_name", "/sys/class/dmi/id/product_version",
                                 "/sys/class/dmi/id/board_vendor", "/sys/class/dmi/id/board_name",
                                 "/sys/class/dmi/id/bios_vendor", "/sys/class/dmi/id/bios_version"}) {
            std::string content;
            // Not every machine has all of these, so a missing one is skipped without a section.
            // The heading written below tells the reader where each part begins.
            if (ReadFileContent(path, &content) != 0) continue;
            const std::string section = std::string("\n==> ") + path + " <==\n" + content;
            // A failed write would most likely fail again for the rest, so the loop ends; the
            // descriptor is closed below either way.
            if (write(fd, section.data(), section.size()) < 0) break;
        }
        close(fd);
    }
    runCommand(SystemProgram("sysctl"), {"-a"}, "sysctl.txt", nullptr);
    runCommand(SystemProgram("ss"), {"-an"}, "netstat.txt", nullptr);
    runCommand(SystemProgram("ip"), {"route"}, "route.txt", nullptr);
    copyItem("/etc/resolv.conf", "resolv.txt");
    copyItem("/proc/vmstat", "vm_stat.txt");
    runCommand(SystemProgram("ls"), {"-la", Home(Qor::kLibraryFolder)}, "Folder-Library.txt", nullptr);
    runCommand(SystemProgram("ls"), {"-la", Home(Qor::kLaunchAgentsFolder)}, "Folder-LaunchAgents.txt", nullptr);
}

void Report::getProcessInfo() {
    CollectorLog("Capturing process information");
    if (dirPath_.empty()) return;
    struct Listing {
        std::vector<std::string> argv;
        const char* file;
        const char* failure;
    };
    std::vector<Listing> listings = {
        {{SystemProgram("ps"), "-Al"}, "Process-List.txt", "Cannot capture process listing"},
        {{SystemProgram("ps"), "-eLf"}, "Process-Threads.txt", "Cannot capture process threads"},
    };
    // lsof is often not installed. Leaving it out here avoids a failure message on such systems.
    if (access(SystemProgram("lsof").c_str(), X_OK) == 0) {
        listings.push_back({{SystemProgram("lsof"), "-nP"}, "Process-Files.txt", "Cannot capture process files"});
    }
    // The three run side by side: each is a snapshot, and lsof alone can take a while.
    std::vector<std::unique_ptr<ReportCommand>> commands;
    for (const Listing& listing : listings) {
        // commands and listings grow in step, so index i means the same listing in both when the
        // results are logged.
        commands.push_back(std::make_unique<ReportCommand>(listing.argv, output(listing.file)));
        commands.back()->start();
    }
    // All have been started by now, so waiting for them in turn takes about as long as the slowest
    // and not the sum.
    for (size_t i = 0; i < commands.size(); ++i) {
        // lsof answers non-zero whenever one file cannot be looked at; only no listing at all is a failure.
        const ReportCommand::Outcome outcome = commands[i]->wait(kCommandLimit);
        if (outcome != ReportCommand::Outcome::Succeeded) CollectorLog("%s", listings[i].failure);
    }
}

// Has to run before getProductInfo copies the log folder, or the tables would miss the report. A
// program that isn't running costs no time; with both running this takes about four seconds.
void Report::signalHelpers() {
    // The helpers write their tables to the core log on this signal; they are given a moment to do so.
    for (const char* name : {Qor::kSharedFolderProgram, Qor::kNetworkProgram}) {
        const bool signalled = !ProgramsSignal(name, Qor::kSigInfo).empty();
        if (signalled) std::this_thread::sleep_for(std::chrono::seconds(2));
    }
}

void Report::writeRedirects() {
    // Lines "file:content" of every redirect file of the running instance, read directly.
    const std::string folder = Qor::InstancePrivateDir();
    std::vector<std::string> files;
    std::error_code error;
    // If the folder can't be read the loop has no rounds, and the report gets an empty file.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("network-redirect-", 0) == 0 && entry.is_regular_file(error)) files.push_back(entry.path());
    }
    // Directory order is arbitrary; sorting makes two reports easy to compare.
    std::sort(files.begin(), files.end());
    std::string text;
    for (const std::string& file : files) {
        std::string content;
        if (ReadFileContent(file, &content) != 0) continue;
        size_t start = 0;
        // An empty line inside a file is kept, but a final newline adds no extra one. For "a\n\nb"
        // the pieces are [0,1), [2,2) and [3,4); the last finds no newline, so end becomes 4 and
        // start 5, which ends the loop.
        while (start < content.size()) {
            size_t end = content.find('\n', start);
            if (end == std::string::npos) end = content.size();
            text += file + ":" + content.substr(start, end - start) + "\n";
            start = end + 1;
        }
    }
    ReplaceFileContent(output("Network-Redirects.txt"), text, 0600);
}

void Report::copyCrashReports() {
    const std::string folder = Home(Qor::kDiagnosticReportsFolder);
    const std::string target = output("DiagnosticReports");
    std::error_code error;
    // Made before the source is listed, so the report has this folder even when there are no crash
    // reports.
    fs::create_directory(target, error);
    fs::directory_iterator entries(folder, error);
    if (error) {
        CollectorLog("Cannot list diagnostic reports directory: %s", error.message().c_str());
        return;
    }
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("Qor-", 0) != 0) continue;
        fs::path source = entry.path();
        // A link is replaced by its target, because compress stores links as links and the report
        // would otherwise arrive without the content. The copy keeps the link's own name.
        if (entry.is_symlink(error)) source = fs::read_symlink(entry.path(), error);
        // A relative link target counts from the folder the link is in, not from the current
        // directory.
        if (source.is_relative()) source = fs::path(folder) / source;
        CollectorLog("Copying path '%s'", source.c_str());
        // Each report has its own error code, so one that can't be copied doesn't end the loop.
        std::error_code copyError;
        fs::copy(source, fs::path(target) / name, fs::copy_options::recursive, copyError);
        if (copyError) CollectorLog("Cannot copy crash report %s: %s", name.c_str(), copyError.message().c_str());
    }
}

// The order matters in two places: the helpers are signalled before the logs are copied, and adb
// connects before the guest commands. The dirPath_ test here also covers writeRedirects and
// copyCrashReports, which don't test it themselves.
void Report::getProductInfo() {
    CollectorLog("Capturing product information");
    CollectorLog("Using instance directory %s", Qor::InstancePrivateDir().c_str());
    if (dirPath_.empty()) return;
    copyItem(Home(Qor::kPreferencesFile), "com.Tervalonix.Orvanta.plist");
    copyItem(Home(Qor::kGuidFile), "com.Tervalonix.Orvanta.Guid.plist");
    const std::string launchctl = Home(Qor::kRuntimeFolder) + "/" + Qor::kLaunchctlProgram;
    for (const char* label : kJobLabels) runCommand(launchctl, {"list", label}, std::string(label) + ".txt", nullptr);
    runCommand(SystemProgram("ls"), {"-lR", Home(Qor::kInstallFolder)}, "Folder-Orvanta.txt", nullptr);
    runCommand(SystemProgram("ls"), {"-lR", Home(Qor::kRuntimeFolder) + "/"}, "Folder-Runtime.txt", nullptr);
    signalHelpers();
    copyItem(Home(Qor::kLogFolder), "Logs");

    // Connecting makes the guest known to adb under this address. The calls after it name the
    // address with -s, so another attached device can't be picked by mistake.
    runAdbCommand({"connect", localHost_}, "");
    runAdbCommand({"-s", localHost_, "shell", "dumpstate"}, "DumpState.txt");
    runAdbCommand({"-s", localHost_, "pull", "/mnt/sdcard/arm-logs", output("arm-logs")}, "");
    // With no host configured, both network checks in the guest are skipped.
    const std::string reachable = UserSettingsService(kServiceReachabilityHost).toStdString();
    if (!reachable.empty()) {
        runAdbCommand({"-s", localHost_, "shell", "nslookup", reachable}, "Guest-nslookup.txt");
        runAdbCommand({"-s", localHost_, "shell", "wget", "-O", "/dev/null", "http://" + reachable + "/"},
                      "Guest-wget.txt");
    }
    // Given several files, grep puts the file name before each line, so every value is listed with
    // the /proc folder it came from.
    runAdbCommand({"-s", localHost_, "shell", "grep", ".*", "/proc/*/hostpid"}, "Process-Mapping.txt");

    writeRedirects();
    // The product's own lines of the system journal, when the user may read it.
    std::vector<std::string> journal = {"--no-pager", "-q", "-o", "short-iso"};
    // journalctl takes -t repeatedly and shows lines that match any of the names.
    for (const char* program : kProductPrograms) {
        journal.push_back("-t");
        journal.push_back(program);
    }
    runCommand(SystemProgram("journalctl"), journal, "system.log", nullptr);
    // The system's install log: what the package manager installed, removed and upgraded, when the user may read it.
    copyItem("/var/log/dpkg.log", "install.log");
    copyItem("/var/log/apt/history.log", "apt-history.log");
    copyCrashReports();
}

// A failure is only logged. upload finds out for itself whether there is an archive it can open.
void Report::compress() {
    CollectorLog("Creating support archive");
    if (dirPath_.empty()) return;
    // Links are stored as links: the archive holds the collection, never what a link points to.
    ReportCommand zip({SystemProgram("zip"), "-q", "-r", "-y", kSupportArchiveName, kSupportFolderName}, "", tmpDir_);
    if (zip.run(kCommandLimit) != ReportCommand::Outcome::Succeeded) CollectorLog("Cannot create support archive");
}

// The first of two requests: the configured server answers with the address that the report is
// then posted to. Any failure gives an empty string, which upload takes as a failed delivery.
// Status 0 means that no HTTP answer came at all, and then reply.error holds the reason.
QString Report::fetchSubmitUrl() {
    HttpsRequest request;
    request.url = QUrl(UserSettingsService(kServiceReportServer) + QStringLiteral("/uploaddebuglogs"));
    request.caFile = UserSettingsService(kServiceCAFile);
    const HttpsReply reply = HttpsSend(request);
    if (reply.status == 0) {
        CollectorLog("Cannot request submission URL: %s", reply.error.toUtf8().constData());
        return {};
    }
    if (reply.status != 200) {
        CollectorLog("Submission URL request failed with code %d", reply.status);
        return {};
    }
    return SubmitUrlFromReply(reply.body).toString();
}

// Saves the archive from the destructor. keptPath_ is non-empty afterwards only if a file was
// really kept, and the window relies on that when it names the place to the user.
void Report::keepArchive() {
    if (zipPath_.empty() || !fs::exists(zipPath_)) return;
    char stamp[32];
    const time_t now = time(nullptr);
    tm local {};
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", localtime_r(&now, &local));
    const std::string folder = Home(Qor::kLogFolder);
    std::error_code error;
    fs::create_directories(folder, error);
    keptPath_ = folder + "/Qor-Support-Files-" + stamp + ".zip";
    // A rename can't cross file systems, so a copy is tried when it fails. The original then stays
    // behind and is removed by the destructor.
    fs::rename(zipPath_, keptPath_, error);
    if (error) {
        // Cleared so that the check below judges the copy and not the failed rename.
        error.clear();
        fs::copy_file(zipPath_, keptPath_, fs::copy_options::overwrite_existing, error);
    }
    if (error) {
        CollectorLog("Cannot keep the support archive: %s", error.message().c_str());
        keptPath_.clear();
    } else {
        CollectorLog("Support archive kept at %s", keptPath_.c_str());
    }
}

// Gives Saved only when no server is configured, and Sent only for status 200. Every other end is
// Failed, even if the archive could be kept.
Report::Delivery Report::upload() {
    CollectorLog("Sending feedback report to Tervalonix");
    if (UserSettingsService(kServiceReportServer).isEmpty()) {
        CollectorLog("No report server is set");
        keepArchive();
        return Delivery::Saved;
    }
    // The process id makes the boundary differ between runs. MultipartBody receives it and
    // supplies the matching Content-Type, so the header and the body agree.
    const QByteArray boundary = QByteArray("---foo-----") + QByteArray::number(getpid()) + "-----foo---";
    const QString url = fetchSubmitUrl();
    if (url.isEmpty()) {
        keepArchive();
        return Delivery::Failed;
    }
    const QByteArray agent = "Tervalonix/" + version_.toUtf8() + "/" + guid_.toUtf8();
    CollectorLog("Using agent: %s", agent.constData());
    MultipartBody body(boundary, email_, feedback_, QString::fromStdString(zipPath_));
    // Nothing is posted when the body can't be opened, and keptPath_ stays empty.
    if (!body.open(QIODevice::ReadOnly)) {
        CollectorLog("Cannot open zip file: %s", body.errorString().toUtf8().constData());
        return Delivery::Failed;
    }
    HttpsRequest request;
    request.method = "POST";
    request.url = QUrl(url);
    request.headers = {{"User-Agent", agent}, {"Content-Type", body.contentType()}};
    // The request holds only a pointer, so body has to stay alive and open until HttpsSend
    // returns.
    request.body = &body;
    request.caFile = UserSettingsService(kServiceCAFile);
    const HttpsReply reply = HttpsSend(request);
    // The body is closed before keepArchive moves the file it was opened on.
    body.close();
    if (reply.status == 0) {
        CollectorLog("Cannot send HTTP request: %s", reply.error.toUtf8().constData());
    } else if (reply.status != 200) {
        CollectorLog("HTTP request failed with code %d", reply.status);
    } else {
        CollectorLog("Successfully sent feedback report");
        return Delivery::Sent;
    }
    // Reached both when no answer came and when the server refused, so that the user still has the
    // report.
    keepArchive();
    return Delivery::Failed;
}

// Qor-UpdaterAgent: asks the update server whether the installed version has an update, downloads and verifies
// it, and hands it to the updater. One run at a time (the lock file); exit status 0 on every path that is not fatal.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <QBuffer>
#include <QCoreApplication>
#include <QNetworkAccessManager>

#include "Common/Config.h"
#include "Common/HttpMessage.h"
#include "Common/Logger.h"
#include "Common/ProductInfo.h"
#include "Common/Programs.h"
#include "Common/UserSettings.h"
#include "Platform/Constants.h"
#include "Updater/UpdateFetch.h"
#include "Updater/UpdateInstall.h"
#include "Updater/UpdateLock.h"
#include "Updater/UpdateVerify.h"

namespace {

// The version document is a line of text; anything longer is not one.
constexpr int64_t kMaxSpecBytes = 64 * 1024;

// Both files lie in the caches folder. main fills this in once, so the lock taken, the payload
// verified and the file handed to the updater cannot drift apart.
struct Paths {
    std::string lock;
    std::string payload;
};

QString CaFile() { return UserSettingsService(kServiceCAFile); }

// Asks for the document named after the installed version. A failed fetch, a status other than 200
// and a malformed text all give false, so main treats them alike as no update; url and digest are
// written only on success.
bool CheckForUpdates(QNetworkAccessManager& manager, const QString& version, QString* url, QString* digest) {
    const QString server = UserSettingsService(kServiceUpdateServer);
    // The version is one path segment whatever it holds ("/", "?", "#", "%" included).
    const QUrl query(server + QStringLiteral("/updates/") + QString::fromLatin1(QUrl::toPercentEncoding(version)) +
                         QStringLiteral(".txt"),
                     QUrl::StrictMode);
    LoggerPrint("Querying for updates at %s", query.toEncoded().constData());
    QBuffer body;
    body.open(QIODevice::WriteOnly);
    FetchOptions options;
    options.maxBytes = kMaxSpecBytes;
    options.caFile = CaFile();
    const FetchResult result = UpdateFetch(manager, query, &body, options);
    if (!result.error.isEmpty()) {
        LoggerPrintCFError(result.error.toUtf8().constData(), "Cannot get update URL");
        return false;
    }
    if (result.status != 200) {
        LoggerPrint("Cannot get update URL: %s", HttpReasonPhrase(result.status));
        return false;
    }
    // Trimmed before it is split, since a trailing newline would otherwise become part of the
    // digest: "a;b\n" gives the URL "a" and the digest "b". An empty document splits into one part
    // and is refused, as is a text with a second semicolon.
    const QString text = QString::fromUtf8(body.data()).trimmed();
    const QStringList parts = text.split(QLatin1Char(';'));
    if (parts.size() != 2) {
        LoggerPrint("Got invalid update spec %s", text.toUtf8().constData());
        return false;
    }
    *url = parts[0];
    *digest = parts[1];
    return true;
}

// True means that the file at paths.payload has passed its check, either as a payload kept from an
// earlier run or as a fresh download. The caller may start the updater only then.
bool FetchUpdate(QNetworkAccessManager& manager, const QString& url, const QString& digest, const Paths& paths,
                 const std::string& keys) {
    LoggerPrint("Using local file path %s", paths.payload.c_str());
    const std::string sha1 = digest.toStdString();
    if (access(paths.payload.c_str(), F_OK) == 0) {
        // A kept payload is checked again in full, against the signature that goes with the URL named now.
        LoggerPrint("Validating existing local update file");
        FetchOptions signature;
        signature.maxBytes = kPayloadSignatureMaxBytes;
        signature.caFile = CaFile();
        // The signature is fetched before the check, and a failed fetch skips the check. Both
        // failures end the same way: the kept payload is removed and the code falls through to a
        // full download.
        if (UpdateDownload(manager, url + QStringLiteral(".sig"), PayloadSignaturePath(paths.payload), signature) &&
            PayloadVerify(paths.payload, sha1, keys)) {
            return true;
        }
        LoggerPrint("Removing existing local update file due to invalid digest");
        UpdateRemove(paths.payload);
    }
    LoggerPrint("Fetching fresh update payload from %s", url.toUtf8().constData());
    return UpdateFetchPayload(manager, url, sha1, paths.payload, keys, CaFile());
}

// Failures here are only logged, as nothing is returned to main. The call lasts until the updater
// has ended, so main still holds the lock while the payload is being used.
void StartUpdate(const std::string& runtimeDir, const Paths& paths) {
    const std::string updater = Qor::StandardizePath(runtimeDir + "/" + Qor::kUpdaterProgram);
    LoggerPrint("Using updater path %s", updater.c_str());
    // Checked ahead of the run so that the log gives the system's reason, such as a missing file
    // or no execute permission.
    if (access(updater.c_str(), X_OK) != 0) {
        LoggerPrintErrno(errno, "Cannot start updater");
        return;
    }
    const int status = ProgramRun({updater, kUpdaterLocalMode, paths.payload});
    if (status == -1) {
        LoggerPrint("Cannot start updater, or it was ended by a signal");
    } else {
        LoggerPrint("Updater ended with status %d", status);
    }
}

// Whether this user may replace the tree: a tree installed for everyone is updated by its package manager.
bool TreeWritable(const std::string& tree) {
    // Replacing a folder changes entries in the folder that holds it, so write permission is
    // needed on both.
    const std::string parent = std::filesystem::path(tree).parent_path().string();
    return access(tree.c_str(), W_OK) == 0 && access(parent.c_str(), W_OK) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    Qor::IgnoreInfoSignal();
    QCoreApplication application(argc, argv);
    LoggerInit(Qor::kUpdaterLogName);
    LoggerPrint("Checking for updates");
    ConfigInit();
    UserSettingsInit();

    // Both settings are required and are read before the lock is taken, so a fatal exit here
    // leaves no lock behind.
    const QString runtimeDir = ConfigGetString(ConfigGetDictionary(), "RuntimeDir", QString());
    if (runtimeDir.isEmpty()) LoggerDie("Cannot get runtime directory");
    const QString version = ConfigGetString(ConfigGetDictionary(), "Version", QString());
    if (version.isEmpty()) LoggerDie("Cannot get product version");

    std::string caches;
    if (const int error = Qor::MakeCachesFolder(&caches)) LoggerDieErrno(error, "Cannot make caches folder");
    const Paths paths = {caches + "/" + Qor::kUpdateLockName, caches + "/" + Qor::kUpdatePayloadName};

    // Taken before any download because every run uses the same payload path. Finding it held is a
    // normal outcome, hence status 0.
    const int lock = UpdateLockAcquire(paths.lock);
    if (lock == -1) {
        LoggerPrint("Updater agent is already running");
        return 0;
    }

    const std::string tree = Qor::ProductTree();
    QString url, digest;
    QNetworkAccessManager manager;
    // The local checks come first, so the server is not asked when the tree could not be replaced
    // anyway. No branch returns early: each one reaches the release of the lock below.
    if (tree.empty()) {
        LoggerPrint("Cannot find the product tree of %s", argv[0]);
    } else if (!TreeWritable(tree)) {
        LoggerPrint("Product tree %s cannot be replaced by this user: not updating", tree.c_str());
    } else if (!CheckForUpdates(manager, version, &url, &digest)) {
        LoggerPrint("No updates are available");
    } else {
        LoggerPrint("Fetching update:");
        LoggerPrint("    URL    %s", url.toUtf8().constData());
        LoggerPrint("    Digest %s", digest.toUtf8().constData());
        // The keys come from the installed tree, not from anything the server sent in this run.
        const std::string keys = tree + "/" + Qor::kTreeConfigFolder + "/" + Qor::kTreeUpdateKeysFile;
        if (FetchUpdate(manager, url, digest, paths, keys)) {
            StartUpdate(runtimeDir.toStdString(), paths);
        } else {
            LoggerPrint("Cannot fetch update payload");
        }
    }
    UpdateLockRelease(paths.lock, lock);
    return 0;
}

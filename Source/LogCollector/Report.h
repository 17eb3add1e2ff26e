#pragma once
// One problem report: collects system, process and product information and the guest's diagnostics into a folder
// of the user's private caches folder, packs it into a zip archive and sends it to the report server. Created and
// destroyed on the collector's worker thread (which must be a Qt thread: the upload runs a local event loop); its
// destruction removes the folder and the archive. No step's failure stops the others: each is one log line.

#include <string>

#include <QString>

class Report {
public:
    Report(const QString& email, const QString& feedback);
    ~Report();
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;

    void getSystemInfo();
    void getProcessInfo();
    void getProductInfo();
    void compress();

    enum class Delivery {
        Sent,    // the server took the report (200)
        Failed,  // it could not be sent: the archive is kept in the log folder
        Saved,   // no report server is set: the archive is kept in the log folder
    };
    Delivery upload();

    // Where the archive was kept (Failed, Saved).
    const std::string& keptPath() const { return keptPath_; }

    const std::string& dirPath() const { return dirPath_; }
    const std::string& zipPath() const { return zipPath_; }

private:
    void runCommand(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& outputName, const char* failure);
    void runAdbCommand(const std::vector<std::string>& arguments, const std::string& outputName);
    void copyItem(const std::string& from, const std::string& name);
    void copyCrashReports();
    void writeRedirects();
    void signalHelpers();
    QString fetchSubmitUrl();
    void keepArchive();
    std::string output(const std::string& name) const { return dirPath_ + "/" + name; }

    QString email_;
    QString feedback_;
    QString version_;
    QString guid_;
    std::string tmpDir_;
    std::string dirPath_;
    std::string zipPath_;
    std::string localHost_;
    std::string keptPath_;
};

// The collection's folder and archive names, inside the caches folder.
inline constexpr char kSupportFolderName[] = "Qor-Support-Files";
inline constexpr char kSupportArchiveName[] = "Qor-Support-Files.zip";

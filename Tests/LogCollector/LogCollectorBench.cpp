// The collector's archive and upload of a large log folder next to zip -r plus curl -F of the same folder to the
// same loopback HTTPS server (werkzeug's form parser) in the same run, and the collector's peak memory at two
// sizes of the folder: the archive is streamed, so the peak must not grow with it.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <QCoreApplication>

#include "Common/UserSettings.h"
#include "LogCollector/CollectorLog.h"
#include "LogCollector/Report.h"
#include "Tests/Support/BenchOptions.h"
#include "Tests/Support/HttpsPeer.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

// Log-like text: lines with times, levels and numbers, so that compressing it is real work.
void WriteLogs(const std::string& folder, long mib) {
    std::filesystem::create_directories(folder);
    // With a fixed seed, two calls for the same size write the same text, so the collector and its
    // peer compress equal input.
    std::mt19937 mt(7);
    auto generator = [&mt] { return static_cast<unsigned>(mt()); };
    std::string block;
    const char* const levels[] = {"INFO", "WARN", "DEBUG", "ERROR"};
    long written = 0;
    // The total passes the wanted size by less than one line. At 500 MiB the 16 MiB limit per file
    // gives 32 files, Core.0.log to Core.31.log.
    for (int file = 0; written < mib * 1024 * 1024; ++file) {
        std::ofstream out(folder + "/Core." + std::to_string(file) + ".log", std::ios::binary);
        for (long inFile = 0; inFile < 16L * 1024 * 1024 && written < mib * 1024 * 1024;) {
            char line[160];
            // The longest possible line is 75 characters, so snprintf never truncates and length
            // is the number of bytes really in the buffer.
            const int length = snprintf(line, sizeof line, "2026-12-17 12:%02u:%02u.%03u Qor-Kal[%u:%u] %s block %u at 0x%08x\n",
                                        generator() % 60, generator() % 60, generator() % 1000, 1000 + generator() % 50,
                                        generator() % 9000, levels[generator() % 4], generator() % 100000, generator());
            out.write(line, length);
            inFile += length;
            written += length;
        }
    }
}

long PeakMiB() {
    const std::string peak = ProcessStatusField(getpid(), "VmHWM");  // "123456 kB"
    // stol stops at the space before the unit: "123456 kB" gives 123456, which is 120 MiB after
    // the division. A missing field gives -1.
    return peak.empty() ? -1 : std::stol(peak) / 1024;
}

void ResetPeak() {
    const int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
        // On Linux, writing 5 sets VmHWM back to the current resident size. Without it a later,
        // smaller run would still show the peak of an earlier, larger one.
        if (write(fd, "5", 1) < 0) perror("clear_refs");
        close(fd);
    }
}

struct Run {
    double seconds = 0;
    long peakMiB = 0;
    bool sent = false;
};

Run Collector(long mib) {
    Run run;
    Report report("bench@example.org", "benchmark");
    WriteLogs(report.dirPath() + "/Logs", mib);
    // The reset comes after the logs are written, so neither the peak nor the time below includes
    // making them.
    ResetPeak();
    run.seconds = SecondsOf([&] {
        report.compress();
        run.sent = report.upload() == Report::Delivery::Sent;
    });
    run.peakMiB = PeakMiB();
    return run;
}

double Peer(long mib, const HttpsPeer& peer) {
    const std::string folder = peer.folder() + "/peer";
    WriteLogs(folder + "/Qor-Support-Files/Logs", mib);
    RunResult curl;
    const double seconds = SecondsOf([&] {
        // The folder follows the script as $0, so its path needs no quoting inside the script.
        // Changing into it makes the archive's paths start at Qor-Support-Files.
        RunProgram({"/usr/bin/sh", "-c", "cd \"$0\" && exec /usr/bin/zip -q -r -y peer.zip Qor-Support-Files", folder});
        // The response body is thrown away and -w prints the status code, so curl.out is exactly
        // "200" after a successful upload.
        curl = RunProgram({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", HttpsPeer::CaFile(),
                           "-F", "culture=en-US", "-F", "email=bench@example.org", "-F", "desc=benchmark", "-F",
                           "file=@" + folder + "/peer.zip;type=application/zip", peer.url() + "/upload"});
    });
    if (curl.out != "200") fprintf(stderr, "curl: %s %s\n", curl.out.c_str(), curl.err.c_str());
    // The archive was written inside this folder, so it goes together with the logs.
    RemoveTree(folder);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    long mib = 500;
    bool smoke = false;
    ParseBenchArguments(argc, argv, "LogCollectorBench",
                        "the collector's archive and upload against zip -r plus curl -F, and its peak memory",
                        {{"--mib", "size of the log folder in MiB", &mib, nullptr, 4}, {"--smoke", "8 MiB, once", nullptr, &smoke}});
    // The smoke size wins over a size given with --mib.
    if (smoke) mib = 8;
    QCoreApplication application(argc, argv);
    CollectorLogInit();
    const Sandbox sandbox;
    // The first path answers with the address of /upload on the same server, the path that curl
    // posts to directly.
    HttpsPeer peer({"--answer", "/uploaddebuglogs=200:\"https://127.0.0.1:{port}/upload\""});
    // The peer has to be running by now, because its address goes into the settings, and the
    // settings have to be written before UserSettingsInit.
    WritePlist(sandbox.home() + "/Library/Preferences/com.Tervalonix.Orvanta.User.plist",
               "{'Services': {'ReportServer': " + PythonLiteral(peer.url()) +
                   ", 'CAFile': " + PythonLiteral(HttpsPeer::CaFile()) + "}}");
    UserSettingsInit();

    const double peerSeconds = Peer(mib, peer);
    const Run full = Collector(mib);
    // A ratio of 1.3 means the collector took 13 s where zip and curl took 10 s. The target is
    // only printed and does not affect the exit status.
    printf("archive and upload of %ld MiB: collector %.2f s, zip -r + curl -F %.2f s, ratio %.2f (target 1.3 or less)%s\n",
           mib, full.seconds, peerSeconds, full.seconds / peerSeconds, full.sent ? "" : " [NOT SENT]");
    // At the default size this run has 125 MiB of logs against 500 MiB, so a peak that followed
    // the folder size would differ clearly between the two.
    const Run quarter = Collector(mib / 4);
    printf("collector peak memory: %ld MiB at %ld MiB, %ld MiB at %ld MiB\n", full.peakMiB, mib, quarter.peakMiB,
           mib / 4);
    // Only a failed delivery in either collector run makes the benchmark fail; times and peaks are
    // for the reader to judge.
    return full.sent && quarter.sent ? 0 : 1;
}

#pragma once
// Qor-Kal as a process: configuration written by Python's plistlib in a sandbox, the test guest kernel (or a
// crafted image) as its guest, the real helpers from the runtime directory, and the shared log as the record of what
// it did.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Platform/Constants.h"
#include "Tests/Support/TestSupport.h"

namespace KalRig {

using namespace TestSupport;

inline constexpr uint32_t kGuestMemory = 64 << 20;
inline constexpr char kInitrdContent[] = "QOR-INITRD-CONTENT";

class KalService : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox_.writeGuid("GUID-1");
        initrd_ = sandbox_.root() + "/initrd";
        WriteFile(initrd_, kInitrdContent);
    }

    // No network rules and no shared folders, and no block units unless androidSettings_ names some: the helpers
    // start with nothing to serve.
    void configure(const std::string& kernel, const std::string& scenario, uint32_t memory = kGuestMemory,
                   const std::string& runtimeDir = QOR_RUNTIME_DIR) {
        sandbox_.writePreferences(TestGuestPreferences(
            {.kernel = kernel,
             .initrd = initrd_,
             .bootParameters = "qor.scenario=" + scenario + " guid=%USERGUID% again=%USERGUID%",
             .runtimeDir = runtimeDir,
             .memory = memory,
             .moreAndroidItems = androidSettings_,
             .version = "9.8.7"}));
    }

    Child start(const std::vector<std::string>& arguments = {},
                const std::map<std::string, std::string>& environment = {}) {
        std::vector<std::string> argv = {RuntimeProgram(Qor::kKalProgram)};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        SpawnOptions options;
        options.captureStdout = false;
        options.captureStderr = false;
        options.environment = environment;
        return Spawn(argv, options);
    }

    // Runs a service that is expected to end by itself; returns its exit code.
    int runToEnd() {
        Child kal = start();
        const int code = ExitCode(WaitExit(kal));
        Dispose(kal);
        return code;
    }

    bool logShows(const std::string& text) { return WaitForFileText(sandbox_.coreLog(), text); }
    std::string log() { return ReadFile(sandbox_.coreLog()); }

    // The first log line that contains text, or "".
    std::string logLine(const std::string& text) {
        const std::vector<std::string> lines = LinesContaining(log(), text);
        return lines.empty() ? "" : lines.front();
    }

    Sandbox sandbox_;
    std::string initrd_;
    std::string androidSettings_;  // more items of the Guests/Android dictionary, in Python
};

// Each text appears in the log after the previous one.
inline void ExpectInOrder(const std::string& log, const std::vector<std::string>& texts) {
    size_t position = 0;
    for (const std::string& text : texts) {
        const size_t found = log.find(text, position);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << text << "\n" << log;
        position = found + text.size();
    }
}

inline std::string LastLine(const std::string& log) {
    const size_t end = log.find_last_not_of('\n');
    const size_t start = log.rfind('\n', end);
    return log.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// The process and thread id of a log line's prefix ("Program(  pid:  tid): ...").
inline std::pair<pid_t, pid_t> LineIds(const std::string& line) {
    std::smatch match;
    if (!std::regex_search(line, match, std::regex(R"(\(\s*(\d+):\s*(\d+)\): )"))) return {-1, -1};
    return {static_cast<pid_t>(std::stol(match[1])), static_cast<pid_t>(std::stol(match[2]))};
}

// The pid that "Got PID %u" reported after "Spawning <description> helper process", or -1.
inline pid_t HelperPid(const std::string& log, const std::string& description) {
    size_t at = log.find("Spawning " + description + " helper process");
    if (at != std::string::npos) at = log.find("Got PID ", at);
    return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(log.substr(at + 8)));
}

}  // namespace KalRig

#pragma once
// What Qor-InstallHelper sends: the web-analytics tracking query of one event and the statistics server's form
// bodies, with the machine facts they carry. Kept apart from the program so that the encodings can be checked
// against their published definitions.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace InstallStatistics {

inline constexpr char kVersion[] = "0.3.6.102";
inline constexpr char kError[] = "ERROR";

struct Event {
    const char* command;
    const char* category;  // analytics
    const char* action;    // analytics
    const char* type;      // install_type
    const char* status;    // install_status
    bool systemInfo;       // the machine's profile goes first
};
// The event of a command word; null for any other word.
const Event* FindEvent(std::string_view command);

// The analytics service's domain hash, in 32-bit unsigned arithmetic over the UTF-8 bytes from the last to the first.
uint32_t DomainHash(std::string_view text);

// "__utma=...;+__utmz=..." for the domain at the time now (seconds), with the random number r.
std::string Cookie(std::string_view domain, long long now, int r);

// Escapes what a URL cannot carry (controls, space, '"', '%', '<', '>', '\', '^', '`', '{', '|', '}' and bytes past
// ASCII) and leaves the reserved characters as they are.
std::string UrlEscape(std::string_view text);

// Base64 of the UTF-8 bytes, without line breaks, made safe for a form body: '+', '/' and '=' percent-encoded.
std::string FormBase64(std::string_view text);

// key=value pairs joined with '&'.
using Pairs = std::vector<std::pair<std::string, std::string>>;
std::string JoinPairs(const Pairs& pairs);

struct AnalyticsInput {
    std::string statisticsServer;  // utmhn and the cookie's domain
    std::string account;
    std::string locale;
    std::string screen;   // "%dx%d"
    std::string osName;   // utmfl
    long long now = 0;
    std::function<int()> random;
};
// The tracking query of the event (escaped, without the leading '?').
std::string AnalyticsQuery(const AnalyticsInput& input, const Event& event);

// "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/... Safari/<version>".
std::string AnalyticsUserAgent();

// The machine's facts, each "ERROR" when it cannot be had.
std::string ProcessorBrand();      // /proc/cpuinfo "model name"
std::string PhysicalCoreCount();   // distinct (physical id, core id) pairs of /proc/cpuinfo
std::string GraphicsModels();      // PCI display controllers, named through pci.ids when present
std::string KernelRelease();       // uname's release
std::string OsPrettyName();        // PRETTY_NAME of os-release
std::string MachineModel();        // DMI vendor and product
std::string MemoryMiB();           // MemTotal in MiB

// "en_US" as "en-us".
std::string Culture(std::string_view locale);

}  // namespace InstallStatistics

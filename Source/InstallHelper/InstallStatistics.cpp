/*
 * Builds the text that an install or uninstall event reports: an escaped tracking query, form-body
 * encodings and short machine facts. A command word is looked up with FindEvent, and the Event it
 * yields goes to AnalyticsQuery, which makes the cookie, fills the pairs, escapes their values
 * once and joins them. The fact functions read /proc, /sys, uname and os-release anew on every
 * call and share no state. They don't report failure separately: a fact that can't be read comes
 * back as the string kError, so a caller can put the result straight into a form.
 */
#include "InstallHelper/InstallStatistics.h"

#include <openssl/evp.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <set>
#include <sstream>

#include "Platform/FileContent.h"

namespace InstallStatistics {

namespace {

// One row per command word, in the field order of Event. Only install-success has systemInfo set.
const Event kEvents[] = {
    {"install-begin", "Install", "Started", "install", "started", false},
    {"install-success", "Install", "Completed", "install", "completed", true},
    {"install-failure", "Install", "Failed", "install", "failed", false},
    {"uninstall-begin", "UnInstall", "Started", "uninstall", "started", false},
    {"uninstall-success", "UnInstall", "Completed", "uninstall", "completed", false},
};

// Text of nothing but whitespace leaves begin equal to end and gives an empty string. The casts
// matter because isspace is undefined for negative char values, which UTF-8 bytes can be.
std::string Trim(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return std::string(text.substr(begin, end - begin));
}

// A file that can't be read looks the same as an empty one, so callers test only for emptiness.
std::string Read(const std::string& path) {
    std::string content;
    return ReadFileContent(path, &content) == 0 ? content : std::string();
}

// The "key : value" lines of /proc/cpuinfo, one map per processor.
std::vector<std::map<std::string, std::string>> CpuInfo() {
    std::vector<std::map<std::string, std::string>> processors;
    std::istringstream lines(Read("/proc/cpuinfo"));
    std::string line;
    bool open = false;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        // A line without a colon ends the current processor. The next map is opened only by the
        // next "key : value" line, so several blank lines in a row, or one at the end, add no
        // empty processor.
        if (colon == std::string::npos) {
            open = false;
            continue;
        }
        if (!open) processors.emplace_back();
        open = true;
        // The split is at the first colon, so a value may hold colons itself. Trimming removes the
        // tabs before the colon: "core id\t\t: 3" is stored as "core id" to "3".
        processors.back()[Trim(std::string_view(line).substr(0, colon))] = Trim(std::string_view(line).substr(colon + 1));
    }
    return processors;
}

// Vendor and device names of the PCI ids file: "vvvv" and "vvvv:dddd" to names.
std::map<std::string, std::string> PciNames(const std::set<std::string>& wanted) {
    std::map<std::string, std::string> names;
    std::string content;
    for (const char* path : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
        if (ReadFileContent(path, &content) == 0) break;
        // Drops whatever a failed read may have left, so that the parse below sees one whole file
        // or nothing.
        content.clear();
    }
    std::istringstream lines(content);
    std::string line;
    std::string vendor;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("C ", 0) == 0) break;  // the class list that ends the file
        // Vendor lines start in the first column, device lines after one tab, subsystem lines
        // after two. A device line doesn't name its vendor, so the last vendor seen is carried
        // along: "8086  Name" followed by "\t1234  Model" gives the id "8086:1234". Subsystem
        // lines match neither branch and are passed over.
        if (line[0] != '\t') {
            vendor = line.substr(0, 4);
            if (wanted.count(vendor) != 0) names[vendor] = Trim(std::string_view(line).substr(4));
        } else if (line.size() > 5 && line[1] != '\t') {
            const std::string id = vendor + ":" + line.substr(1, 4);
            if (wanted.count(id) != 0) names[id] = Trim(std::string_view(line).substr(5));
        }
    }
    return names;
}

// Turns sysfs text such as "0x8086\n" into "8086", the form in which the ids file writes its
// numbers. An unreadable file gives an empty string.
std::string HexId(const std::string& path) {
    std::string text = Trim(Read(path));
    if (text.rfind("0x", 0) == 0) text = text.substr(2);
    return text;
}

}  // namespace

// The pointer leads into the static table, so it stays valid for the whole run and must not be
// freed.
const Event* FindEvent(std::string_view command) {
    for (const Event& event : kEvents) {
        if (command == event.command) return &event;
    }
    return nullptr;
}

// Each step keeps 28 bits of the shifted hash, adds the byte at two positions and folds bits 21 to
// 27 back into the low end. For "ab", 'b' gives 98 + (98 << 14) = 1605730; 'a' then makes
// 104356065, whose upper bits are 49, and the XOR with 49 gives 104356048. Empty text hashes to 0.
uint32_t DomainHash(std::string_view text) {
    uint32_t hash = 0;
    for (size_t i = text.size(); i-- > 0;) {
        const uint32_t c = static_cast<unsigned char>(text[i]);
        hash = ((hash << 6) & 0x0FFFFFFFu) + c + (c << 14);
        const uint32_t g = hash & 0x0FE00000u;
        if (g != 0) hash ^= g >> 21;
    }
    return hash;
}

// Both parts carry the same hash and time, and the three equal times in the first describe a
// single visit. The result is still unescaped: AnalyticsQuery turns its '|' into %7C, while the
// '+' after ';' passes through unchanged.
std::string Cookie(std::string_view domain, long long now, int r) {
    const uint32_t h = DomainHash(domain);
    char a[128];
    snprintf(a, sizeof a, "%u.%d.%lld.%lld.%lld.%d", h, r, now, now, now, 2);
    char z[64];
    snprintf(z, sizeof z, "%u.%lld.1.1", h, now);
    return std::string("__utma=") + a + ";+__utmz=" + z + ".utmcsr=(direct)|utmccn=(direct)|utmcmd=(none)";
}

// Apply it once per value: '%' is itself escaped, so a second pass would turn "%20" into "%2520".
// Bytes are escaped singly, so a two-byte UTF-8 letter becomes two groups, as "é" becomes
// "%C3%A9".
std::string UrlEscape(std::string_view text) {
    static const std::string_view kUnsafe = " \"%<>\\^`{|}";
    std::string out;
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x21 || byte > 0x7E || kUnsafe.find(ch) != std::string_view::npos) {
            char escaped[4];
            snprintf(escaped, sizeof escaped, "%%%02X", byte);
            out += escaped;
        } else {
            out += ch;
        }
    }
    return out;
}

std::string FormBase64(std::string_view text) {
    // Every three bytes, or part of three, become four characters, and EVP_EncodeBlock also writes
    // a closing NUL, hence the extra byte. One input byte needs 4 * 1 + 1 = 5. The resize below
    // drops the NUL again, and a negative length counts as zero.
    std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    encoded.resize(static_cast<size_t>(std::max(length, 0)));
    // In a form body '+' reads as a space and '/' and '=' are delimiters of their own kind.
    std::string out;
    for (const char ch : encoded) {
        switch (ch) {
            case '+': out += "%2B"; break;
            case '/': out += "%2F"; break;
            case '=': out += "%3D"; break;
            default: out += ch;
        }
    }
    return out;
}

// Keys and values go in as they are, so they must already be encoded for the place they are sent
// to.
std::string JoinPairs(const Pairs& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out += '&';
        out += key + "=" + value;
    }
    return out;
}

std::string AnalyticsQuery(const AnalyticsInput& input, const Event& event) {
    // input.random must be set, since calling an empty std::function throws. Three separate
    // statements fix the order in which its numbers are used: first utmn, then utmhid, then the
    // cookie.
    const std::string random1 = std::to_string(input.random());
    const std::string random2 = std::to_string(input.random());
    const std::string cookie = Cookie(input.statisticsServer, input.now, input.random());
    const Pairs pairs = {
        {"utmwv", "5.2.4"},
        {"utmn", random1},
        {"utmhn", input.statisticsServer},
        {"utmcs", "UTF-8"},
        {"utmul", input.locale},
        {"utmsr", input.screen},
        {"utmsc", "Tervalonix"},
        {"utmje", "0"},
        {"utmfl", input.osName},
        {"utmdt", "Installer"},
        {"utmhid", random2},
        {"utmr", "-"},
        {"utmp", "/Installer"},
        {"utmac", input.account},
        {"utmcc", cookie},
        {"utmt", "event"},
        {"utme", std::string("5(") + kVersion + "*" + event.category + "*" + event.action + ")(1)"},
    };
    Pairs escaped;
    // Escaping happens here, after the cookie and the utme value have been put together, so no
    // part is escaped twice. The keys are plain ASCII and need none.
    for (const auto& [key, value] : pairs) escaped.emplace_back(key, UrlEscape(value));
    return JoinPairs(escaped);
}

std::string AnalyticsUserAgent() {
    return std::string("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/534.56.5 (KHTML, like Gecko) Version/5.1.6 Safari/") +
           kVersion;
}

// The first processor with a non-empty name speaks for the machine. The name is cut to 160 bytes;
// a shorter one stays whole.
std::string ProcessorBrand() {
    for (const auto& processor : CpuInfo()) {
        const auto found = processor.find("model name");
        if (found != processor.end() && !found->second.empty()) return found->second.substr(0, 160);
    }
    return kError;
}

// Hardware threads of one core share a pair, so the set counts them once: eight processors with
// two threads per core give "4". The package belongs in the key because core ids repeat from one
// package to the next.
std::string PhysicalCoreCount() {
    std::set<std::pair<std::string, std::string>> cores;
    for (const auto& processor : CpuInfo()) {
        const auto package = processor.find("physical id");
        const auto core = processor.find("core id");
        if (package != processor.end() && core != processor.end()) cores.emplace(package->second, core->second);
    }
    return cores.empty() ? kError : std::to_string(cores.size());
}

std::string GraphicsModels() {
    const std::string root = "/sys/bus/pci/devices";
    std::vector<std::string> devices;
    if (DIR* folder = opendir(root.c_str())) {
        while (const dirent* entry = readdir(folder)) {
            if (entry->d_name[0] == '.') continue;
            // Class 0x03xxxx: display controllers (VGA, 3D, other).
            if (HexId(root + "/" + entry->d_name + "/class").rfind("03", 0) == 0) devices.emplace_back(entry->d_name);
        }
        closedir(folder);
    }
    // readdir promises no order; sorting by device address keeps the list the same from run to
    // run.
    std::sort(devices.begin(), devices.end());
    std::vector<std::pair<std::string, std::string>> ids;
    // All ids are gathered first so that the long ids file is read through only once.
    std::set<std::string> wanted;
    for (const std::string& device : devices) {
        const std::string vendor = HexId(root + "/" + device + "/vendor");
        const std::string model = HexId(root + "/" + device + "/device");
        ids.emplace_back(vendor, model);
        wanted.insert(vendor);
        wanted.insert(vendor + ":" + model);
    }
    const std::map<std::string, std::string> names = PciNames(wanted);
    std::string joined;
    for (const auto& [vendor, model] : ids) {
        const auto vendorName = names.find(vendor);
        const auto modelName = names.find(vendor + ":" + model);
        // Both names must be known, otherwise the numbers stand in, as in "PCI 8086:1234". Two
        // equal cards are listed twice because ids is a plain list.
        std::string name = vendorName != names.end() && modelName != names.end()
                               ? vendorName->second + " " + modelName->second
                               : "PCI " + vendor + ":" + model;
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    return joined.empty() ? kError : joined;
}

std::string KernelRelease() {
    utsname name {};
    return uname(&name) == 0 ? name.release : kError;
}

// The first readable file decides. If it has no PRETTY_NAME line the answer is kError, and the
// second file isn't consulted.
std::string OsPrettyName() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::string content;
        if (ReadFileContent(path, &content) != 0) continue;
        std::istringstream lines(content);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
            std::string value = Trim(std::string_view(line).substr(12));
            // Quotes come off only as a matching pair, and the size check keeps a lone quote from
            // counting as both ends.
            if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
                value = value.substr(1, value.size() - 2);
            }
            return value.empty() ? kError : value;
        }
        return kError;
    }
    return kError;
}

std::string MachineModel() {
    const std::string vendor = Trim(Read("/sys/class/dmi/id/sys_vendor"));
    const std::string product = Trim(Read("/sys/class/dmi/id/product_name"));
    if (vendor.empty() && product.empty()) return kError;
    // The outer Trim removes the joining space when only one of the two is known.
    return Trim(vendor + " " + product);
}

std::string MemoryMiB() {
    std::istringstream lines(Read("/proc/meminfo"));
    std::string line;
    while (std::getline(lines, line)) {
        long long kib = 0;
        // The blank in the format matches any run of spaces. The division drops the fraction:
        // 8000000 kB gives "7812".
        if (sscanf(line.c_str(), "MemTotal: %lld kB", &kib) == 1) return std::to_string(kib / 1024);
    }
    return kError;
}

// Works byte by byte and leaves an encoding suffix in place: "pt_BR.UTF-8" becomes "pt-br.utf-8".
std::string Culture(std::string_view locale) {
    std::string out(locale);
    for (char& ch : out) ch = ch == '_' ? '-' : static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return out;
}

}  // namespace InstallStatistics

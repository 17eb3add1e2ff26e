/*
 * Reads a sectioned text file and drives the derived class through its hooks. ReadSections fetches
 * raw lines, and ReadLine trims each one, shows it to SeeLine and passes it to StartSection or
 * ParseRule. The first refusal ends the read, and rules accepted before it have already reached
 * the derived class.
 */
#include "Frontend/InputMapper/Native/SectionReader.h"

#include <cstdio>
#include <memory>

#include "Frontend/InputMapper/Native/Log.h"
#include "Frontend/InputMapper/Native/StringUtils.h"

namespace InputMapping {

namespace {

enum class Next { kLine, kEnd, kError };

// The next line without its line feed; kEnd after the last one.
Next NextLine(FILE* file, std::string& line) {
    line.clear();
    int c;
    while ((c = getc(file)) != EOF) {
        if (c == '\n') return Next::kLine;
        // Reached only when a further character follows 255 others, so a line of exactly 255
        // passes.
        if (line.size() == SectionReader::kMaxLineLength) return Next::kError;
        line.push_back(static_cast<char>(c));
    }
    if (ferror(file)) return Next::kError;
    return line.empty() ? Next::kEnd : Next::kLine;
}

}  // namespace

bool SectionReader::ReadSections(const std::string& path, const char* kind) {
    const std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "r"), fclose);
    if (!file) {
        Log("Cannot open %s %s", kind, path.c_str());
        return false;
    }
    // A reader may be used again, and a section left from the previous file must not adopt this
    // file's first rules.
    mInSection = false;
    std::string line;
    for (;;) {
        switch (NextLine(file.get(), line)) {
            case Next::kEnd: return true;
            case Next::kError: Log("Cannot read line from %s", kind); return false;
            case Next::kLine: break;
        }
        if (!ReadLine(line)) {
            Log("Cannot process line: %s", line.c_str());
            return false;
        }
    }
}

bool SectionReader::ReadLine(const std::string& line) {
    const std::string trimmed = StringUtils::Trim(line);
    SeeLine(trimmed);
    if (trimmed.empty()) return true;
    if (trimmed[0] == '[') {
        // Also refuses a lone "[", which guarantees the two characters that the substr below takes
        // off. "[]" passes with an empty name, left for StartSection to judge.
        if (trimmed.back() != ']') {
            Log("Invalid section specifier: %s", trimmed.c_str());
            return false;
        }
        const std::string name = trimmed.substr(1, trimmed.size() - 2);
        mInSection = StartSection(StringUtils::TrimLeft(StringUtils::TrimRight(name)));
        return mInSection;
    }
    if (!mInSection) {
        Log("No section specifier for rule '%s'", trimmed.c_str());
        return false;
    }
    return ParseRule(trimmed);
}

}  // namespace InputMapping

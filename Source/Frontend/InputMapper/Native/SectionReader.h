#pragma once
// The form that mapping files and the game-pad database share: lines of at most 255 characters (the line feed not
// counted), "#" comments, blank lines, "[name]" section headers and the rules of the section above them, with
// blanks and tabs around each ignored. A file is accepted whole or not at all: reading stops at the first line that
// the reader or its owner refuses, and any other failure to read is a refusal too.

#include <cstddef>
#include <string>

namespace InputMapping {

class SectionReader {
public:
    static constexpr size_t kMaxLineLength = 255;

    virtual ~SectionReader() = default;

protected:
    // Reads the file at path; kind names it in the log ("Cannot open <kind> <path>", "Cannot read line from
    // <kind>"). True when every line was accepted.
    bool ReadSections(const std::string& path, const char* kind);

    // Every line, trimmed, before it is looked at.
    virtual void SeeLine(const std::string& /*line*/) {}
    // A section header; name is the text between the brackets without the blanks around it.
    virtual bool StartSection(const std::string& name) = 0;
    // A rule (trimmed) of the section that the last header started; a rule before any section is refused here.
    virtual bool ParseRule(const std::string& rule) = 0;

private:
    bool ReadLine(const std::string& line);

    bool mInSection = false;
};

}  // namespace InputMapping

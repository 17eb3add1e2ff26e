/*
 * Cuts rule lines into pieces. Trim cleans a whole line; then Token and TakeAssignment eat it from
 * the front, with the caller's string as the cursor. From "A = Q", Token returns "A" and
 * TakeAssignment leaves "Q".
 */
#include "Frontend/InputMapper/Native/StringUtils.h"

#include "Frontend/InputMapper/Native/Log.h"

namespace InputMapping::StringUtils {

namespace {
const char kBlanks[] = " \t";
// Includes the carriage return, which stays on the line when a file has CR LF endings.
const char kTrailing[] = " \t\r\n";
}  // namespace

std::string TrimLeft(const std::string& text) {
    const size_t first = text.find_first_not_of(kBlanks);
    return first == std::string::npos ? std::string() : text.substr(first);
}

std::string TrimRight(const std::string& text) {
    const size_t last = text.find_last_not_of(kTrailing);
    return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

std::string TrimComment(const std::string& text) { return text.substr(0, text.find('#')); }

// The comment goes first so that blanks standing before the "#" become trailing and are removed
// too.
std::string Trim(const std::string& text) { return TrimLeft(TrimRight(TrimComment(text))); }

std::string Token(std::string& rest) {
    rest = TrimLeft(rest);
    const size_t end = rest.find_first_of(kBlanks);
    if (end == std::string::npos) {
        std::string token = rest;
        rest.clear();
        return token;
    }
    std::string token = rest.substr(0, end);
    rest = TrimLeft(rest.substr(end));
    return token;
}

bool TakeAssignment(std::string& rest, const std::string& rule) {
    // The sign needs blanks around it: "A=Q" is a single token. The token is consumed even on
    // failure.
    if (Token(rest) != "=") {
        Log("Rule missing assignment operator: %s", rule.c_str());
        return false;
    }
    return true;
}

}  // namespace InputMapping::StringUtils

#pragma once
// The text helpers of the mapping-file and game-pad database grammar: "#" starts a comment anywhere on a line, and
// tokens are separated by blanks and tabs.

#include <string>

namespace InputMapping::StringUtils {

// Removes leading blanks and tabs.
std::string TrimLeft(const std::string& text);
// Removes trailing blanks, tabs, carriage returns and line feeds.
std::string TrimRight(const std::string& text);
// Cuts the text at its first "#".
std::string TrimComment(const std::string& text);
// TrimComment, then TrimRight, then TrimLeft.
std::string Trim(const std::string& text);
// Takes the next token out of rest: the text up to the first blank or tab after any leading ones. rest keeps what
// follows, without its leading blanks and tabs.
std::string Token(std::string& rest);
// Every rule is "name = value": takes the "=" token out of rest, or logs "Rule missing assignment operator" with
// the rule and fails.
bool TakeAssignment(std::string& rest, const std::string& rule);

}  // namespace InputMapping::StringUtils

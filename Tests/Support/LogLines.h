#pragma once
// What the tests of the two log forms (Core/Shared/Logger.h, Common/Logger.h) write, and what each form makes of it.

#include <set>
#include <string>
#include <utility>

namespace TestSupport {

// The regular expression of a line's prefix, its ": " included, for the program name.
std::string LogPrefix(const std::string& program);

// One line of each kind: plain, with an errno text, with an error object, with a line feed inside, with a carriage
// return before a line feed, an overlong text, an overlong error text, and a plain line after them.
void WriteLineForms();
// Checks what WriteLineForms left in content (nothing else), in the core form or in the application form.
void ExpectLineForms(const std::string& content, const std::string& prefix, bool coreForm);

// Lines "T<thread> L<index> <letters> END" whose letters repeat the thread's own to a length from 1 to spread that
// varies per line, so that a torn or interleaved line cannot pass for a whole one. The spreads keep them whole in
// each form (the application form cuts its text at 511 bytes).
inline constexpr int kCoreFormSpread = 700;
inline constexpr int kApplicationFormSpread = 450;
void WriteNumberedLines(int thread, int count, int spread);
// Checks that every line of content is one whole numbered line, and adds each line's (thread, index) to seen.
void ExpectNumberedLines(const std::string& content, const std::string& prefix, int spread,
                         std::set<std::pair<int, int>>* seen);

}  // namespace TestSupport

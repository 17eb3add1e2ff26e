/*
 * Hands out a text file line by line, owning the FILE from constructor to destructor. IsOpen must
 * be true before Next is called, since Next reads mFile without a null check.
 */
#include "Frontend/InputMapper/Native/LineReader.h"

namespace InputMapper {

LineReader::LineReader(const std::string& path) : mFile(fopen(path.c_str(), "r")) {}

LineReader::~LineReader() {
    if (mFile != nullptr) fclose(mFile);
}

LineReader::Result LineReader::Next(std::string& line) {
    line.clear();
    int c;
    while ((c = getc(mFile)) != EOF) {
        if (c == '\n') return Result::kLine;
        if (line.size() == kMaxLineLength) return Result::kError;
        line.push_back(static_cast<char>(c));
    }
    if (ferror(mFile)) return Result::kError;
    // A last line without a line feed still counts as a line.
    return line.empty() ? Result::kEnd : Result::kLine;
}

}  // namespace InputMapper

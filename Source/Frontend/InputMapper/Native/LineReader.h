#pragma once
// Reads the lines of a mapping file or game-pad database. Both formats allow at most 255 characters on a line
// (its line feed not counted); a longer line is a read error, as is any other failure to read.

#include <cstdio>
#include <string>

namespace InputMapper {

class LineReader {
public:
    static constexpr size_t kMaxLineLength = 255;

    enum class Result { kLine, kEnd, kError };

    explicit LineReader(const std::string& path);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool IsOpen() const { return mFile != nullptr; }
    // The next line without its line feed; kEnd after the last one.
    Result Next(std::string& line);

private:
    FILE* mFile;
};

}  // namespace InputMapper

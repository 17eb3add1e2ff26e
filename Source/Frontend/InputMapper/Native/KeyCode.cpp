/*
 * Fills two static tables, one from key names and one from characters to scan codes, and answers
 * lookups from them. The character table also carries the need for Shift in the top bit of each
 * code, which FromChar strips and NeedsShift tests. Init must have run first, as lookups in empty
 * tables find no key.
 */
#include "Frontend/InputMapper/Native/KeyCode.h"

namespace InputMapping {

std::map<std::string, uint32_t> KeyCode::sNameMap;
std::map<unsigned char, uint32_t> KeyCode::sCharMap;

namespace {

// Rows of the main block whose keys have consecutive set-1 codes.
struct KeyRow {
    const char* characters;
    uint32_t firstCode;
};

// A key's code is the row's first code plus its position: D is third in its row, so 0x1E + 2 =
// 0x20.
const KeyRow kLetterRows[] = {{"QWERTYUIOP", 0x10}, {"ASDFGHJKL", 0x1E}, {"ZXCVBNM", 0x2C}};
const char kDigits[] = "1234567890";  // 0x02 to 0x0B
const char kShiftedDigits[] = "!@#$%^&*()";
const char kPunctuation[] = "-=[]\\;',./";
const char kShiftedPunctuation[] = "_+{}|:\"<>?";
// Runs parallel to kPunctuation and kShiftedPunctuation: one index is one key in all three, so an
// entry must be added to each at the same place.
const uint32_t kPunctuationCodes[] = {0x0C, 0x0D, 0x1A, 0x1B, 0x2B, 0x27, 0x28, 0x33, 0x34, 0x35};

// Correct for 'A' to 'Z' alone, which is all that kLetterRows holds.
unsigned char Lower(char c) { return static_cast<unsigned char>(c - 'A' + 'a'); }

}  // namespace

void KeyCode::Init() {
    InitNameMap();
    InitCharMap();
}

void KeyCode::InitNameMap() {
    sNameMap.clear();
    for (uint32_t i = 0; kDigits[i] != '\0'; ++i) sNameMap[std::string(1, kDigits[i])] = 0x02 + i;
    for (const KeyRow& row : kLetterRows) {
        for (uint32_t i = 0; row.characters[i] != '\0'; ++i) {
            sNameMap[std::string(1, row.characters[i])] = row.firstCode + i;
        }
    }
    sNameMap["Space"] = 0x39;
    sNameMap["Enter"] = 0x1C;
    sNameMap["Up"] = 0xE048;
    sNameMap["Down"] = 0xE050;
    sNameMap["Left"] = 0xE04B;
    sNameMap["Right"] = 0xE04D;
}

void KeyCode::InitCharMap() {
    sCharMap.clear();
    for (uint32_t i = 0; kDigits[i] != '\0'; ++i) {
        sCharMap[static_cast<unsigned char>(kDigits[i])] = 0x02 + i;
        // The digit and its shifted sign share a key: '!' at index 0 is stored as 0x80000002, '1'
        // as 0x02.
        sCharMap[static_cast<unsigned char>(kShiftedDigits[i])] = kShiftFlag | (0x02 + i);
    }
    for (const KeyRow& row : kLetterRows) {
        for (uint32_t i = 0; row.characters[i] != '\0'; ++i) {
            sCharMap[Lower(row.characters[i])] = row.firstCode + i;
            sCharMap[static_cast<unsigned char>(row.characters[i])] = kShiftFlag | (row.firstCode + i);
        }
    }
    for (uint32_t i = 0; kPunctuation[i] != '\0'; ++i) {
        sCharMap[static_cast<unsigned char>(kPunctuation[i])] = kPunctuationCodes[i];
        sCharMap[static_cast<unsigned char>(kShiftedPunctuation[i])] = kShiftFlag | kPunctuationCodes[i];
    }
    sCharMap[' '] = 0x39;
    sCharMap['\n'] = 0x1C;
    sCharMap[kShiftCharacter] = 0x2A;
    sCharMap[kBackspaceCharacter] = 0x0E;
}

uint32_t KeyCode::FromName(const std::string& name) {
    const auto found = sNameMap.find(name);
    return found != sNameMap.end() ? found->second : kNoScanCode;
}

uint32_t KeyCode::FromChar(unsigned char character) {
    const auto found = sCharMap.find(character);
    // The flag must be cleared here, or callers would get a code that no key has. They learn about
    // Shift from NeedsShift, which answers false for an unknown character.
    return found != sCharMap.end() ? found->second & ~kShiftFlag : kNoScanCode;
}

bool KeyCode::NeedsShift(unsigned char character) {
    const auto found = sCharMap.find(character);
    return found != sCharMap.end() && (found->second & kShiftFlag) != 0;
}

}  // namespace InputMapping

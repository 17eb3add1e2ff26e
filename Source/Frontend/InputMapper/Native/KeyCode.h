#pragma once
// Guest keyboard scan codes (PS/2 set 1; keys with the 0xE0 prefix held as 0xE0xx) for the key names of mapping
// files and for the characters a remote phone types, as a US English keyboard produces them.

#include <cstdint>
#include <map>
#include <string>

namespace InputMapping {

// "No key": -1 in an unsigned scan code.
inline constexpr uint32_t kNoScanCode = 0xFFFFFFFFu;

class KeyCode {
public:
    // Builds both tables; done once at start-up, before any lookup.
    static void Init();

    // Key names compare exactly: "Q" has a code, "q" has none.
    static uint32_t FromName(const std::string& name);
    static uint32_t FromChar(unsigned char character);
    static bool NeedsShift(unsigned char character);

    // Character 1 stands for the Shift key and character 2 for Backspace in the character table.
    static constexpr unsigned char kShiftCharacter = 1;
    static constexpr unsigned char kBackspaceCharacter = 2;

private:
    static void InitNameMap();
    static void InitCharMap();

    static constexpr uint32_t kShiftFlag = 0x80000000u;

    static std::map<std::string, uint32_t> sNameMap;
    static std::map<unsigned char, uint32_t> sCharMap;
};

}  // namespace InputMapping

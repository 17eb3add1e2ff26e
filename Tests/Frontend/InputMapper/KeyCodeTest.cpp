// Key names and characters against libxkbcommon's "us" layout: each must give the evdev key code (for keys without
// the 0xE0 prefix the same number as the set-1 make code) that the layout types it with, and the same need for
// Shift.

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <map>
#include <string>

#include "Frontend/InputMapper/Native/KeyCode.h"

using InputMapping::KeyCode;
using InputMapping::kNoScanCode;

namespace {

// The main-block key and Shift state that type something on a US keyboard: the lowest key code wins, so the
// main block is preferred over the keypad, and a key typed without Shift over the same key with it.
struct Stroke {
    uint32_t evdev;
    bool shift;
};

class UsLayout {
public:
    UsLayout() {
        context_ = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
        const xkb_rule_names names = {"evdev", "pc105", "us", "", ""};
        keymap_ = context_ != nullptr ? xkb_keymap_new_from_names(context_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS)
                                      : nullptr;
        if (keymap_ == nullptr) return;
        const xkb_mod_index_t shift = xkb_keymap_mod_get_index(keymap_, XKB_MOD_NAME_SHIFT);
        for (int shifted = 0; shifted < 2; ++shifted) {
            xkb_state* state = xkb_state_new(keymap_);
            xkb_state_update_mask(state, shifted ? 1u << shift : 0, 0, 0, 0, 0, 0);
            for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap_); key <= xkb_keymap_max_keycode(keymap_); ++key) {
                const xkb_keysym_t symbol = xkb_state_key_get_one_sym(state, key);
                if (symbol == XKB_KEY_NoSymbol) continue;
                // xkbcommon numbers keys as evdev codes + 8.
                const Stroke stroke = {key - 8, shifted != 0};
                Remember(symbols_[symbol], stroke);
                const uint32_t character = xkb_state_key_get_utf32(state, key);
                if (character != 0) Remember(characters_[character], stroke);
            }
            xkb_state_unref(state);
        }
    }
    ~UsLayout() {
        xkb_keymap_unref(keymap_);
        xkb_context_unref(context_);
    }

    bool loaded() const { return keymap_ != nullptr; }
    const Stroke* ForSymbol(xkb_keysym_t symbol) const { return Find(symbols_, symbol); }
    const Stroke* ForCharacter(uint32_t character) const { return Find(characters_, character); }
    // The keysym that a key gives without modifiers.
    std::string SymbolName(uint32_t evdev) const {
        xkb_state* state = xkb_state_new(keymap_);
        char name[64] = "";
        xkb_keysym_get_name(xkb_state_key_get_one_sym(state, evdev + 8), name, sizeof name);
        xkb_state_unref(state);
        return name;
    }

private:
    static void Remember(Stroke& known, const Stroke& stroke) {
        if (known.evdev == 0 || stroke.evdev < known.evdev) known = stroke;
    }
    template <typename Key>
    static const Stroke* Find(const std::map<Key, Stroke>& map, Key key) {
        const auto found = map.find(key);
        return found != map.end() ? &found->second : nullptr;
    }

    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    std::map<xkb_keysym_t, Stroke> symbols_;
    std::map<uint32_t, Stroke> characters_;
};

class KeyCodeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { KeyCode::Init(); }
    void SetUp() override {
        if (!layout_.loaded()) GTEST_SKIP() << "libxkbcommon cannot compile the us layout (xkb-data missing)";
    }
    UsLayout layout_;
};

}  // namespace

TEST_F(KeyCodeTest, KeyNamesAreTheUsLayoutsKeys) {
    std::map<std::string, xkb_keysym_t> names = {{"Space", XKB_KEY_space}, {"Enter", XKB_KEY_Return}};
    for (char c = '0'; c <= '9'; ++c) names[std::string(1, c)] = XKB_KEY_0 + (c - '0');
    for (char c = 'A'; c <= 'Z'; ++c) names[std::string(1, c)] = XKB_KEY_a + (c - 'A');
    for (const auto& [name, symbol] : names) {
        SCOPED_TRACE(name);
        const Stroke* stroke = layout_.ForSymbol(symbol);
        ASSERT_NE(stroke, nullptr);
        EXPECT_FALSE(stroke->shift);
        EXPECT_EQ(KeyCode::FromName(name), stroke->evdev);
    }
}

TEST_F(KeyCodeTest, ArrowNamesAreTheGreyTwinsOfTheKeypadArrows) {
    // In set 1 the grey arrows are the keypad's arrow keys with the 0xE0 prefix: the low byte is the evdev code of
    // the keypad key that the layout gives the matching keypad arrow.
    const struct {
        const char* name;
        const char* keypadSymbol;
    } arrows[] = {{"Up", "KP_Up"}, {"Down", "KP_Down"}, {"Left", "KP_Left"}, {"Right", "KP_Right"}};
    for (const auto& arrow : arrows) {
        SCOPED_TRACE(arrow.name);
        const uint32_t code = KeyCode::FromName(arrow.name);
        EXPECT_EQ(code >> 8, 0xE0u);
        EXPECT_EQ(layout_.SymbolName(code & 0xFF), arrow.keypadSymbol);
    }
}

TEST_F(KeyCodeTest, CharactersAreTypedAsOnTheUsLayout) {
    int checked = 0;
    for (unsigned c = 0; c < 256; ++c) {
        const uint32_t code = KeyCode::FromChar(static_cast<unsigned char>(c));
        if (code == kNoScanCode) continue;
        SCOPED_TRACE(testing::Message() << "character " << c);
        // The control characters of the table stand for keys: line feed for Return, 1 for Shift, 2 for Backspace.
        const Stroke* stroke = c == '\n' ? layout_.ForSymbol(XKB_KEY_Return)
                               : c == KeyCode::kShiftCharacter ? layout_.ForSymbol(XKB_KEY_Shift_L)
                               : c == KeyCode::kBackspaceCharacter ? layout_.ForSymbol(XKB_KEY_BackSpace)
                                                                    : layout_.ForCharacter(c);
        ASSERT_NE(stroke, nullptr);
        EXPECT_EQ(code, stroke->evdev);
        EXPECT_EQ(KeyCode::NeedsShift(static_cast<unsigned char>(c)), stroke->shift);
        ++checked;
    }
    // Every printable ASCII character but the grave accent and the tilde, and the four control characters.
    EXPECT_EQ(checked, 96);
}

TEST_F(KeyCodeTest, NamesAndCharactersWithoutKeys) {
    for (const char* name : {"q", "space", "SPACE", "F1", "Shift", "", "AB"}) {
        EXPECT_EQ(KeyCode::FromName(name), kNoScanCode) << name;
    }
    for (const unsigned char c : std::initializer_list<unsigned char>{'`', '~', '\t', '\r', '\0', 0xFF}) {
        EXPECT_EQ(KeyCode::FromChar(c), kNoScanCode) << int(c);
        EXPECT_FALSE(KeyCode::NeedsShift(c)) << int(c);
    }
}

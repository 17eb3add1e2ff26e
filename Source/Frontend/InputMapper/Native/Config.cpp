#include "Frontend/InputMapper/Native/Config.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>

#include "Frontend/InputMapper/Native/GamePad.h"
#include "Frontend/InputMapper/Native/KeyCode.h"
#include "Frontend/InputMapper/Native/Log.h"
#include "Frontend/InputMapper/Native/StringUtils.h"

namespace InputMapping {

using StringUtils::TakeAssignment;
using StringUtils::Token;

std::string Config::sLocale;

namespace {

// Each piece of the mode text after the mode name is cut at this many characters.
constexpr size_t kModePieceLength = 255;

const char kStringsPrefix[] = "strings.";
constexpr size_t kStringsPrefixLength = sizeof kStringsPrefix - 1;

std::string FormatPiece(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatPiece(const char* format, ...) {
    char buffer[kModePieceLength + 1];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// Screen points and areas are written in whole percent of the display.
float FromPercent(int value) { return static_cast<float>(value) / 100; }

}  // namespace

std::unique_ptr<Config> Config::Load(const std::string& path) {
    std::unique_ptr<Config> config(new Config);
    if (!Parser(path, *config).Parse()) return nullptr;
    return config;
}

std::unique_ptr<Config> Config::LoadEmpty() { return std::unique_ptr<Config>(new Config); }

void Config::SetLocale(const std::string& locale) {
    sLocale = Parser::NormalizeString(locale);
    Log("Using normalized locale %s", sLocale.c_str());
}

const Action* Config::LookupActionForKey(uint32_t scanCode) const {
    const auto found = mKeyActions.find(scanCode);
    return found != mKeyActions.end() ? found->second.get() : nullptr;
}

uint32_t Config::LookupKeyForPelloravinButton(unsigned button) const {
    const auto found = mPelloravinKeys.find(button);
    return found != mPelloravinKeys.end() ? found->second : kNoScanCode;
}

uint32_t Config::LookupKeyForGamePadInput(int32_t input) const {
    const auto found = mGamePadInputs.find(input);
    return found != mGamePadInputs.end() ? found->second : kNoScanCode;
}

std::vector<const Action*> Config::GetActions() const {
    std::vector<const Action*> actions;
    for (const auto& [code, action] : mKeyActions) actions.push_back(action.get());
    return actions;
}

std::string Config::GetLocalizedString(const std::string& key) const {
    auto found = mSelectedLocaleStrings.find(key);
    if (found != mSelectedLocaleStrings.end()) return found->second;
    found = mDefaultStrings.find(key);
    if (found != mDefaultStrings.end()) return found->second;
    return key;
}

std::string Config::GetMode() const {
    std::string mode = mModeName;
    for (const auto& [button, code] : mPelloravinKeys) {
        const auto label = mPelloravinLabels.find(button);
        const std::string text = GetLocalizedString(label != mPelloravinLabels.end() ? label->second : "");
        mode += FormatPiece("|%c=%s", static_cast<char>(button), text.c_str());
    }
    if (mArea1.set) {
        mode += FormatPiece("|Area1=(%.2f,%.2f,%.2f,%.2f) %s", mArea1.x, mArea1.y, mArea1.width, mArea1.height,
                            GetLocalizedString(mArea1.label).c_str());
    }
    if (mArea2.set) {
        mode += FormatPiece("|Area2=(%.2f,%.2f,%.2f,%.2f) %s", mArea2.x, mArea2.y, mArea2.width, mArea2.height,
                            GetLocalizedString(mArea2.label).c_str());
    }
    if (!mTiltGuidance.empty()) mode += FormatPiece("|Tilt=%s", GetLocalizedString(mTiltGuidance).c_str());
    if (!mSwipeTapGuidance.empty()) {
        mode += FormatPiece("|SwipeTap=%s", GetLocalizedString(mSwipeTapGuidance).c_str());
    }
    return mode;
}

Config::Parser::Parser(const std::string& path, Config& config) : mPath(path), mConfig(config) {}

std::string Config::Parser::NormalizeString(const std::string& text) {
    std::string normalized;
    for (char c : text) {
        normalized += c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return normalized;
}

bool Config::Parser::Parse() { return ReadSections(mPath, "configuration file"); }

void Config::Parser::SeeLine(const std::string& line) { Log("Processing line: '%s'", line.c_str()); }

bool Config::Parser::ParseRule(const std::string& rule) {
    switch (mSection) {
        case kKeys: return ParseKeysRule(rule);
        case kGamePad: return ParseGamePadRule(rule);
        case kPelloravin: return ParsePelloravinRule(rule);
        case kStrings: return ParseStringsRule(rule, true);
        case kSelectedLocaleStrings: return ParseStringsRule(rule, false);
        default: return ParseIgnoreRule(rule);
    }
}

bool Config::Parser::StartSection(const std::string& written) {
    const std::string name = NormalizeString(written);
    const struct {
        const char* name;
        Section kind;
    } kSections[] = {{"origin", kOrigin},   {"keys", kKeys},         {"guidance", kGuidance},
                     {"gamepad", kGamePad}, {"pelloravin", kPelloravin}, {"strings", kStrings}};
    int kind = kNone;
    for (const auto& section : kSections) {
        if (name == section.name) {
            kind = section.kind;
            break;
        }
    }
    if (kind == kNone && !sLocale.empty() && name == kStringsPrefix + sLocale) kind = kSelectedLocaleStrings;
    if (kind == kNone && name.compare(0, kStringsPrefixLength, kStringsPrefix) == 0) kind = kOtherLocaleStrings;
    if (kind == kNone) {
        Log("Invalid section name: %s", written.c_str());
        return false;
    }
    Log("Started [%s] section", name.c_str());
    mSection = kind;
    return true;
}

namespace {

bool NoTrailingJunk(const std::string& rest) {
    if (!rest.empty()) {
        Log("Cannot parse trailing junk: %s", rest.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool Config::Parser::ParseIgnoreRule(const std::string&) { return true; }

bool Config::Parser::ParseKeysRule(const std::string& rule) {
    std::string rest = rule;
    const uint32_t key = KeyCode::FromName(Token(rest));
    if (key == kNoScanCode) {
        Log("Rule with invalid key: %s", rule.c_str());
        return false;
    }
    if (!TakeAssignment(rest, rule)) return false;
    const std::string action = Token(rest);
    std::unique_ptr<Action> parsed;
    if (action == "Key") {
        parsed = ParseKeyAction(rest);
    } else if (action == "Tap") {
        parsed = ParseTapAction(rest);
    } else if (action == "Swipe") {
        parsed = ParseSwipeAction(rest);
    } else if (action == "Tilt") {
        parsed = ParseTiltAction(rest);
    } else {
        Log("Rule with invalid action: %s", rule.c_str());
        return false;
    }
    if (!parsed) return false;
    mConfig.mKeyActions[key] = std::move(parsed);
    return true;
}

std::unique_ptr<Action> Config::Parser::ParseKeyAction(const std::string& arguments) {
    // Reserved: a key that stands for another key is not supported, so the rule fails.
    Log("%s(%s)", "ParseKeyAction", arguments.c_str());
    return nullptr;
}

std::unique_ptr<Action> Config::Parser::ParseTapAction(const std::string& arguments) {
    Log("%s(%s)", "ParseTapAction", arguments.c_str());
    Point point = {0.5f, 0.5f};
    std::string rest = arguments;
    if (!rest.empty()) {
        if (!ParsePoint(Token(rest), point)) {
            Log("Cannot parse point: %s", arguments.c_str());
            return nullptr;
        }
        if (!NoTrailingJunk(rest)) return nullptr;
    }
    return std::make_unique<TapAction>(point.x, point.y);
}

std::unique_ptr<Action> Config::Parser::ParseSwipeAction(const std::string& arguments) {
    Log("%s(%s)", "ParseSwipeAction", arguments.c_str());
    std::string rest = arguments;
    const int32_t direction = ParseDirection(Token(rest));
    if (direction == 0) return nullptr;
    Point point = {0.5f, 0.5f};
    if (!rest.empty()) {
        const std::string token = Token(rest);
        if (!ParsePoint(token, point)) {
            Log("Cannot parse point: %s", token.c_str());
            return nullptr;
        }
        if (!NoTrailingJunk(rest)) return nullptr;
    }
    return std::make_unique<SwipeAction>(point.x, point.y, direction);
}

std::unique_ptr<Action> Config::Parser::ParseTiltAction(const std::string& arguments) {
    Log("%s(%s)", "ParseTiltAction", arguments.c_str());
    std::string rest = arguments;
    const std::string type = Token(rest);
    if (type == "Absolute") return ParseAbsoluteTiltAction(rest);
    if (type == "Relative") return ParseRelativeTiltAction(rest);
    Log("Cannot parse tilt type: %s", type.c_str());
    return nullptr;
}

std::unique_ptr<Action> Config::Parser::ParseAbsoluteTiltAction(const std::string& arguments) {
    Log("%s(%s)", "ParseAbsoluteTiltAction", arguments.c_str());
    std::string rest = arguments;
    const std::string token = Token(rest);
    Point vector;
    if (!ParseTiltVector(token, vector)) return nullptr;
    bool returns = false;
    if (!rest.empty()) {
        const std::string trait = Token(rest);
        if (trait != "Return") {
            Log("Cannot parse tilt trait: %s", trait.c_str());
            return nullptr;
        }
        returns = true;
    }
    if (!NoTrailingJunk(rest)) return nullptr;
    return std::make_unique<AbsoluteTiltAction>(vector.x, vector.y, returns);
}

std::unique_ptr<Action> Config::Parser::ParseRelativeTiltAction(const std::string& arguments) {
    Log("%s(%s)", "ParseRelativeTiltAction", arguments.c_str());
    std::string rest = arguments;
    const std::string token = Token(rest);
    Point vector;
    if (!ParseTiltVector(token, vector)) return nullptr;
    if (!NoTrailingJunk(rest)) return nullptr;
    return std::make_unique<RelativeTiltAction>(vector.x, vector.y);
}

bool Config::Parser::ParsePoint(const std::string& text, Point& point) {
    int x = 0;
    int y = 0;
    if (sscanf(text.c_str(), "(%d,%d)", &x, &y) != 2) return false;
    if (x < 0 || x > 100 || y < 0 || y > 100) return false;
    point = {FromPercent(x), FromPercent(y)};
    return true;
}

int32_t Config::Parser::ParseDirection(const std::string& text) {
    if (text == "Up") return INPUT_MAPPER_DIRECTION_UP;
    if (text == "Down") return INPUT_MAPPER_DIRECTION_DOWN;
    if (text == "Left") return INPUT_MAPPER_DIRECTION_LEFT;
    if (text == "Right") return INPUT_MAPPER_DIRECTION_RIGHT;
    Log("Cannot parse direction: %s", text.c_str());
    return 0;
}

bool Config::Parser::ParseTiltVector(const std::string& text, Point& vector) {
    int a = 0;
    int b = 0;
    if (sscanf(text.c_str(), "(%d,%d)", &a, &b) != 2) {
        Log("Cannot parse tilt vector: %s", text.c_str());
        return false;
    }
    vector = {static_cast<float>(a % 360), static_cast<float>(b % 360)};
    return true;
}

bool Config::Parser::ParseGamePadRule(const std::string& rule) {
    if (rule.compare(0, 5, "Tilt_") == 0) return ParseGamePadTiltRule(rule);
    return ParseGamePadInputRule(rule);
}

bool Config::Parser::ParseGamePadTiltRule(const std::string& rule) {
    std::string rest = rule;
    const std::string name = Token(rest);
    if (!TakeAssignment(rest, rule)) return false;
    const std::string value = Token(rest);
    if (!rest.empty()) {
        Log("Rule has trailing junk: %s", rule.c_str());
        return false;
    }
    int degrees = 0;
    if (sscanf(value.c_str(), "%d", &degrees) != 1) {
        Log("Cannot parse angle: %s", value.c_str());
        return false;
    }
    if (name == "Tilt_RollZero") {
        GamePad::SetTiltZero(true, degrees);
    } else if (name == "Tilt_PitchZero") {
        GamePad::SetTiltZero(false, degrees);
    } else if (name == "Tilt_RollMax") {
        GamePad::SetTiltMax(true, degrees);
    } else if (name == "Tilt_PitchMax") {
        GamePad::SetTiltMax(false, degrees);
    } else {
        Log("Cannot handle GamePad tilt rule: %s", rule.c_str());
        return false;
    }
    return true;
}

bool Config::Parser::ParseGamePadInputRule(const std::string& rule) {
    std::string rest = rule;
    const int32_t input = GamePad::GetInputFromName(Token(rest));
    if (input == -1) {
        Log("Cannot parse input for line: %s", rule.c_str());
        return false;
    }
    if (!TakeAssignment(rest, rule)) return false;
    const std::string value = Token(rest);
    if (value == "Tilt") {
        if (input != GamePad::kInputLeftStick) {
            Log("Cannot apply Tilt action to input: %s", rule.c_str());
            return false;
        }
        mConfig.mLeftStickAsTilt = true;
        return true;
    }
    const uint32_t key = KeyCode::FromName(value);
    if (key == kNoScanCode) {
        Log("Rule with invalid key: %s", rule.c_str());
        return false;
    }
    mConfig.mGamePadInputs[input] = key;
    return true;
}

bool Config::Parser::ParsePelloravinRule(const std::string& rule) {
    std::string value = rule;
    const std::string name = Token(value);
    if (!TakeAssignment(value, rule)) return false;
    if (name == "Mode") return ParsePelloravinMode(value);
    if (name == "Tilt") return ParsePelloravinTiltGuidance(value);
    if (name == "SwipeTap") return ParsePelloravinSwipeTapGuidance(value);
    if (name == "Area1") return ParsePelloravinArea(1, value);
    if (name == "Area2") return ParsePelloravinArea(2, value);
    return ParsePelloravinButton(name, value);
}

bool Config::Parser::ParsePelloravinMode(const std::string& value) {
    std::string rest = value;
    const std::string mode = Token(rest);
    if (!NoTrailingJunk(rest)) return false;
    mConfig.mModeName = mode;
    return true;
}

bool Config::Parser::ParsePelloravinTiltGuidance(const std::string& value) {
    mConfig.mTiltGuidance = value;
    return true;
}

bool Config::Parser::ParsePelloravinSwipeTapGuidance(const std::string& value) {
    mConfig.mSwipeTapGuidance = value;
    return true;
}

bool Config::Parser::ParsePelloravinArea(int area, const std::string& value) {
    std::string label = value;
    const std::string token = Token(label);
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    if (sscanf(token.c_str(), "(%d,%d,%d,%d)", &x, &y, &width, &height) != 4) {
        Log("Cannot parse area: %s", token.c_str());
        return false;
    }
    // Sums in 64 bits: the numbers come from the file and may be as large as an int holds.
    const bool inside = x >= 0 && x <= 100 && y >= 0 && y <= 100 && width > 0 && height > 0 &&
                        int64_t{x} + width <= 100 && int64_t{y} + height <= 100;
    if (!inside) {
        Log("Bad area definition: %s", token.c_str());
        return false;
    }
    Area& target = area == 1 ? mConfig.mArea1 : mConfig.mArea2;
    target = {true, FromPercent(x), FromPercent(y), FromPercent(width), FromPercent(height), label};
    return true;
}

bool Config::Parser::ParsePelloravinButton(const std::string& button, const std::string& value) {
    unsigned id = 0;
    if (button.size() == 1 && button[0] >= 'A' && button[0] <= 'H') {
        id = static_cast<unsigned char>(button[0]);
    } else if (button == "Up") {
        id = 'u';
    } else if (button == "Down") {
        id = 'd';
    } else if (button == "Left") {
        id = 'l';
    } else if (button == "Right") {
        id = 'r';
    } else {
        Log("Bad Pelloravin button %s", button.c_str());
        return false;
    }
    std::string label = value;
    const std::string key = Token(label);
    if (key.empty()) {
        Log("Bad Pelloravin button rule: %s", button.c_str());
        return false;
    }
    // A key name the table does not know leaves the button without a key: pressing it does nothing.
    mConfig.mPelloravinKeys[id] = KeyCode::FromName(key);
    mConfig.mPelloravinLabels[id] = label;
    return true;
}

bool Config::Parser::ParseStringsRule(const std::string& rule, bool defaultTable) {
    std::string text = rule;
    const std::string key = Token(text);
    if (!TakeAssignment(text, rule)) return false;
    if (defaultTable) {
        Log("Adding %s -> %s to default locale map", key.c_str(), text.c_str());
        mConfig.mDefaultStrings[key] = text;
    } else {
        Log("Adding %s -> %s to selected locale map", key.c_str(), text.c_str());
        mConfig.mSelectedLocaleStrings[key] = text;
    }
    return true;
}

}  // namespace InputMapping

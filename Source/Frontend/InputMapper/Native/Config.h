#pragma once
// One parsed mapping file: which host keys become which actions, which keys a game pad's controls and a remote
// phone's buttons press, the phone's screen areas and guidance texts, and the texts of the labels in the user's
// language. A file is accepted whole or not at all: its first bad line rejects it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Frontend/InputMapper/Native/Action.h"
#include "Frontend/InputMapper/Native/SectionReader.h"

namespace InputMapping {

class Config {
public:
    struct Area {
        bool set = false;
        float x = 0;  // fractions 0..1 of the display
        float y = 0;
        float width = 0;
        float height = 0;
        std::string label;
    };

    class Parser;

    // The configuration of the file at path, or none when the file is rejected.
    static std::unique_ptr<Config> Load(const std::string& path);
    // Nothing mapped.
    static std::unique_ptr<Config> LoadEmpty();
    // Selects the strings section "strings.<locale>" (compared normalised) for files parsed from now on.
    static void SetLocale(const std::string& locale);

    // None when the scan code has no action.
    const Action* LookupActionForKey(uint32_t scanCode) const;
    // kNoScanCode when the button or input has no rule.
    uint32_t LookupKeyForPelloravinButton(unsigned button) const;
    uint32_t LookupKeyForGamePadInput(int32_t input) const;
    bool IsGamePadLeftStickMappedToTilt() const { return mLeftStickAsTilt; }
    // In ascending scan-code order.
    std::vector<const Action*> GetActions() const;
    std::string GetLocalizedString(const std::string& key) const;
    // The mode name followed by the remote buttons, areas and guidance texts, for the remote phones.
    std::string GetMode() const;

private:
    Config() = default;

    std::map<std::string, std::string> mDefaultStrings;
    std::map<std::string, std::string> mSelectedLocaleStrings;
    std::map<uint32_t, std::unique_ptr<Action>> mKeyActions;
    std::map<unsigned, uint32_t> mPelloravinKeys;
    std::map<unsigned, std::string> mPelloravinLabels;
    std::string mModeName = "Default";
    std::string mTiltGuidance;
    std::string mSwipeTapGuidance;
    Area mArea1;
    Area mArea2;
    std::map<int32_t, uint32_t> mGamePadInputs;
    bool mLeftStickAsTilt = false;

    static std::string sLocale;
};

class Config::Parser : private SectionReader {
public:
    Parser(const std::string& path, Config& config);

    // True when the whole file was accepted.
    bool Parse();

    // Lower case, with every "-" made "_", so that names ignore case and treat "-" and "_" alike.
    static std::string NormalizeString(const std::string& text);

private:
    enum Section {
        kNone = 0,
        kOrigin = 1,
        kKeys = 2,
        kGuidance = 3,
        kGamePad = 4,
        kPelloravin = 5,
        kOtherLocaleStrings = 6,
        kStrings = 7,
        kSelectedLocaleStrings = 8,
    };

    void SeeLine(const std::string& line) override;
    bool StartSection(const std::string& name) override;
    bool ParseRule(const std::string& rule) override;
    bool ParseKeysRule(const std::string& rule);
    bool ParseGamePadRule(const std::string& rule);
    bool ParsePelloravinRule(const std::string& rule);
    // Origin and guidance sections and other locales' strings: every rule is accepted and nothing is kept.
    bool ParseIgnoreRule(const std::string& rule);
    bool ParseStringsRule(const std::string& rule, bool defaultTable);

    std::unique_ptr<Action> ParseKeyAction(const std::string& arguments);
    std::unique_ptr<Action> ParseTapAction(const std::string& arguments);
    std::unique_ptr<Action> ParseSwipeAction(const std::string& arguments);
    std::unique_ptr<Action> ParseTiltAction(const std::string& arguments);
    std::unique_ptr<Action> ParseAbsoluteTiltAction(const std::string& arguments);
    std::unique_ptr<Action> ParseRelativeTiltAction(const std::string& arguments);
    static bool ParsePoint(const std::string& text, Point& point);
    static int32_t ParseDirection(const std::string& text);
    static bool ParseTiltVector(const std::string& text, Point& vector);

    bool ParseGamePadTiltRule(const std::string& rule);
    bool ParseGamePadInputRule(const std::string& rule);

    bool ParsePelloravinMode(const std::string& value);
    bool ParsePelloravinTiltGuidance(const std::string& value);
    bool ParsePelloravinSwipeTapGuidance(const std::string& value);
    bool ParsePelloravinArea(int area, const std::string& value);
    bool ParsePelloravinButton(const std::string& button, const std::string& value);

    std::string mPath;
    Config& mConfig;
    int mSection = kNone;
};

}  // namespace InputMapping

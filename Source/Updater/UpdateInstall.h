#pragma once
// Installing a downloaded update: the payload is a tar archive holding one folder, "tervalonix-orvanta", which is a
// whole product tree. Attaching checks the payload's signature itself (the updater may be run by hand with any
// file), extracts it into a fresh private folder of the caches folder (which stands for a mounted disk image) and
// checks what it holds; replacing copies the new tree beside the installed one and swaps the two at once, so that
// the installed tree is always either the old one or the whole new one.

#include <functional>
#include <string>

// The updater's two modes: install a payload, or open a web page where the user gets the update.
inline constexpr char kUpdaterLocalMode[] = "local";
inline constexpr char kUpdaterRemoteMode[] = "remote";

// The folder a payload holds.
inline constexpr char kUpdateTreeName[] = "tervalonix-orvanta";

struct AttachedUpdate {
    std::string mountPoint;  // the private folder it was extracted into
    std::string tree;        // mountPoint + "/tervalonix-orvanta"
    std::string version;     // its CFBundleVersion
};

// Checks payload's signature ("<payload>.sig") with keysFile, extracts it and requires the one folder
// "tervalonix-orvanta" holding an executable Runtime/Qor-Frontend and an Info.plist whose CFBundleVersion is newer
// than installedVersion. False, with the reason logged and nothing left behind, otherwise.
bool UpdateAttach(const std::string& payload, const std::string& keysFile, const std::string& installedVersion,
                  AttachedUpdate* attached);
// Removes the folder attaching made.
void UpdateDetach(const std::string& mountPoint);

// Whether version a is newer than version b: dot-separated parts compared in turn, as numbers when both are
// numbers, else as text; a missing part counts as 0 ("1.2" equals "1.2.0").
bool VersionNewer(const std::string& a, const std::string& b);

// The file operations of a replacement, which tests replace to fail at a chosen point. Each answers 0 or an errno
// value.
struct ReplaceOperations {
    std::function<int(const std::string& from, const std::string& to)> copyFile;
    std::function<int(const std::string& a, const std::string& b)> exchange;  // swaps two paths at once
};
ReplaceOperations DefaultReplaceOperations();

// Puts the tree at source in the place of the installed tree, the installed one becoming backup (anything at backup
// before goes first). On failure the installed tree is as it was and nothing of the new one is left.
bool UpdateReplace(const std::string& installed, const std::string& source, const std::string& backup,
                   const ReplaceOperations& operations = DefaultReplaceOperations());

// Puts backup back in the place of installed (after the new tree failed to start); the new tree goes.
bool UpdateRestore(const std::string& installed, const std::string& backup,
                   const ReplaceOperations& operations = DefaultReplaceOperations());

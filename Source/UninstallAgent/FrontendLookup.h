#pragma once
// Whether the product's front-end is still known to the system. It is while its desktop entry
// ("com.Tervalonix.Orvanta.Frontend.desktop" in the applications folder of $XDG_DATA_HOME or of one of
// $XDG_DATA_DIRS, as the desktop finds it) names a program that is there, or while the per-user link
// "~/Library/Tervalonix Orvanta/AppBundle" names a tree that is there. It is gone only when both are missing for
// certain: a look-up that fails for another reason than a missing file (no permission, an I/O error) says nothing.

#include <string>

struct FrontendLookup {
    enum Result { kFound, kGone, kUnknown } result = kUnknown;
    std::string path;    // kFound: the front-end's program or tree; kUnknown: what could not be looked at
    int error = 0;       // kUnknown: why
};

FrontendLookup FrontendLookUp();

// The program a desktop entry runs: its TryExec, else the first word of its Exec (quotes and escapes undone), in the
// [Desktop Entry] group; empty when it names none.
std::string DesktopEntryProgram(const std::string& content);

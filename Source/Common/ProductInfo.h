#pragma once
// The product tree's Info.plist: the version and identity of the product the tree holds.

#include <optional>
#include <string>

// The string under key (CFBundleVersion, CFBundleIdentifier, ...) of "<tree>/Info.plist"; nothing when the file
// cannot be read or parsed or has no string under that key.
std::optional<std::string> ProductInfoString(const std::string& tree, const char* key);

#pragma once
// The agent as a login item: the XDG autostart entry "com.Tervalonix.Orvanta.Agent.desktop" in the user's
// autostart folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart), which desktops start at login.

#include <string>

inline constexpr char kAgentAutostartEntry[] = "com.Tervalonix.Orvanta.Agent.desktop";

// The path of the entry.
std::string LoginItemPath();

// Makes the entry start program, exactly one entry, written whole or not at all. An entry the user has disabled
// (Hidden=true) stays as it is: that is the user's choice. False, with the reason logged, when it cannot be written.
bool LoginItemInstall(const std::string& program);

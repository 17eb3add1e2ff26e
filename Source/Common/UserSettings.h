#pragma once
// The user's own settings, "~/Library/Preferences/com.Tervalonix.Orvanta.User.plist": what the user chose, which the
// first-run setup keeps (it replaces the preferences at every run, never this file). A property list, XML or
// binary, whose keys are all optional:
//   SendStatistics   Boolean: the user agreed that install statistics are sent (off when absent)
//   Services         dictionary of the outside servers' settings below, each overriding the same key of the
//                    preferences' Services node
// Loaded once by UserSettingsInit on the main thread and read-only afterwards.

#include <string>

#include <QString>

// Keys of the Services dictionaries.
inline constexpr char kServiceStatisticsServer[] = "StatisticsServer";    // https://host of install statistics
inline constexpr char kServiceAnalyticsServer[] = "AnalyticsServer";      // https://host of the tracking image
inline constexpr char kServiceAnalyticsAccount[] = "AnalyticsAccount";    // web-analytics account identifier
inline constexpr char kServiceUpdateServer[] = "UpdateServer";            // https://host of update documents
inline constexpr char kServiceReportServer[] = "ReportServer";            // https://host taking problem reports
inline constexpr char kServiceReachabilityHost[] = "ReachabilityHost";    // public web host of the network check
inline constexpr char kServiceHelpSite[] = "HelpSite";                    // address of the help pages
inline constexpr char kServiceCAFile[] = "CAFile";  // PEM file of the authorities the servers' certificates must
                                                    // chain to ("~" allowed); empty: the system's

// Loads the file. A missing file means the defaults; one that cannot be read or parsed is logged and means the
// defaults too.
void UserSettingsInit();

bool UserSettingsSendStatistics();

// The user's Services value for key when it is a string, else the preferences' (ConfigGetNode("Services"); when
// the configuration was not loaded before UserSettingsInit, the preferences file's, read quietly), else empty. The CA file comes back as a standardised path.
QString UserSettingsService(const char* key);

// Stores the user's choice, keeping every other key of the file (and its format). The file is never replaced when
// it exists but cannot be read or parsed: false with the reason, as when it cannot be written.
bool UserSettingsStoreSendStatistics(bool send, std::string* error);

#pragma once
// Calls to the guest's agent, for every caller (the connection state machine, the console, the window, the menu-bar
// agent): an asynchronous HTTP GET to 127.0.0.1 on the host port that forwards guest TCP port 9999 (the network
// helper's redirect file), reduced by ConnectionDelegate to success (status 200, the reply text), failure (another
// status) or error. Every call logs the caller's lines, so each caller keeps its own texts.
//
// Call on the thread that runs the application's event loop (the main thread): the blocks run there, on a later
// turn of the loop, and a call that shows no progress for its time-out ends in an error, which bounds the calls in
// flight. Nothing is retried.

#include <chrono>
#include <initializer_list>

#include <QString>

#include "Common/ConnectionDelegate.h"

// The agent's paths (and the front-end and agent commands it answers).
inline constexpr char kGuestAgentPing[] = "/ping";
inline constexpr char kGuestAgentSetTimeZone[] = "/settz";
inline constexpr char kGuestAgentSetFrontendAddress[] = "/setwindowsfrontendaddr";
inline constexpr char kGuestAgentSetAgentAddress[] = "/setwindowsagentaddr";
inline constexpr char kGuestAgentPowerRun[] = "/powerrun";
inline constexpr char kGuestAgentHome[] = "/home";
inline constexpr char kGuestAgentRunEx[] = "/runex";
inline constexpr char kGuestAgentControllerFlush[] = "/controller_flush";
inline constexpr char kGuestAgentControllerAttach[] = "/controller_attach";
inline constexpr char kGuestAgentControllerDetach[] = "/controller_detach";
inline constexpr char kGuestAgentControllerGuidancePressed[] = "/controller_guidance_pressed";
inline constexpr char kGuestAgentControllerGuidanceReleased[] = "/controller_guidance_released";

// A query: "key=value" pieces joined by "&". Keys and values are percent-encoded as UTF-8 (everything but letters,
// digits, "-", ".", "_", "~" and ":"), so "&", "=", "#", "%", "+", "/", spaces and control characters in a value
// arrive as given. A value of several parts keeps its separator literal ("package=<package>/<activity>").
class GuestAgentQuery {
public:
    GuestAgentQuery() = default;
    GuestAgentQuery& add(const QString& key, const QString& value);
    GuestAgentQuery& add(const QString& key, std::initializer_list<QString> parts, char separator);
    // A value that is already in the form the agent expects, such as /settz's "GMT%2D03:00:00", whose sign is
    // escaped though a "-" need not be.
    GuestAgentQuery& addEncoded(const QString& key, const QByteArray& encodedValue);
    // The encoded query without its "?"; empty for no pieces.
    const QByteArray& encoded() const { return mEncoded; }

private:
    void addKey(const QString& key);
    QByteArray mEncoded;
};

// The caller's log lines; a null line is not logged.
struct GuestAgentLines {
    const char* success = nullptr;       // "%s": the reply text
    const char* failure = nullptr;       // "%s": the status's reason phrase ("Not Found")
    const char* error = nullptr;         // logged with the error's description after it
    const char* noConnection = nullptr;  // the request could not be started
    const char* noRedirect = "No network redirect rule for guest port 9999";
};

struct GuestAgentBlocks {
    ConnectionDelegate::SuccessBlock success;
    ConnectionDelegate::FailureBlock failure;
    ConnectionDelegate::ErrorBlock error;
};

// Starts GET <path>?<query> (no "?" for an empty query). False, and no block runs, when there is no forward for
// guest port 9999 (noRedirect is logged) or the request cannot be started (noConnection). The blocks run after their
// log line.
bool GuestAgentGet(const char* path, const GuestAgentQuery& query, const GuestAgentLines& lines,
                   GuestAgentBlocks blocks, std::chrono::milliseconds timeout = ConnectionDelegate::kTimeout);

#pragma once
// "tervalonix:" URLs, which ask the console to start an Android activity: the scheme, then "Android", the package
// name and the activity name separated by single spaces, percent escapes (UTF-8) allowed anywhere
// ("tervalonix:Android%20com.example.game%20com.example.game.Main").
//
// A front-end started with a URL while another front-end of the user runs hands the URL over to it through a stream
// socket at Qor::FrontendRendezvousPath("Url") (mode 0600; the peers check each other's user) and ends. The running
// front-end listens there from its start on.

#include <functional>
#include <memory>

#include <QString>

struct AppLaunchUrl {
    enum Kind {
        kLaunch,             // package and activity are set
        kUnsupportedUrl,     // another scheme: "Got unsupported URL: %s" with the whole URL
        kInvalidLaunch,      // fewer than three parts: "Got invalid app launch URL: %s" with the text after the scheme
        kUnsupportedLaunch,  // first part not "Android": "Got unsupported app launch URL: %s", likewise
    } kind;
    QString package;
    QString activity;
    QString shown;  // the text its log line shows
};

AppLaunchUrl ParseAppLaunchUrl(const QString& url);

// Hands url over to the running front-end: kHandedOver once it has taken it, kNoFrontend when none listens (start
// normally), kFailed (logged) when one listens but did not take it.
enum class UrlHandOver { kHandedOver, kNoFrontend, kFailed };
UrlHandOver HandUrlOver(const QString& url);

// The running front-end's end: accepts URLs of its own user on the main thread's event loop and hands each to
// received. The socket goes when the object goes, unless another front-end has put its own in its place.
class UrlReceiver {
public:
    explicit UrlReceiver(std::function<void(const QString& url)> received);
    ~UrlReceiver();
    UrlReceiver(const UrlReceiver&) = delete;
    UrlReceiver& operator=(const UrlReceiver&) = delete;

    // False (logged) when the socket cannot be made.
    bool listen();

private:
    struct State;
    std::unique_ptr<State> mState;
};

#pragma once
// The loopback command protocol: a table of command paths served by an HttpTextListener. A client sends one HTTP
// request per connection to 127.0.0.1 (the guest: 10.0.2.2) on the announced port; the path names the command, the
// query carries its parameters, a body (with Content-Length) its text. The reply is the command's text with status
// 200; an unknown path answers "0". The handlers run on the listener's own thread (Common/HttpListener.h), one at a
// time: whatever they touch must be safe from there. The table is complete before listen and fixed from then on.

#include "Common/HttpTextListener.h"

class CommandProcessor {
public:
    using Handler = std::function<QString(const HttpParameters& params, const std::optional<QString>& text)>;

    CommandProcessor();

    // Serves path ("/topActivityInfo") with handler, replacing an earlier one; before listen.
    void addPath(const QString& path, Handler handler);
    // Listens on the first free port from 10000 to 10999; false when none is free.
    bool listen();
    int port() const;

    QString handleRequestForPath(const QString& path, const HttpParameters& params, const std::optional<QString>& text);

private:
    // Before the listener, so that it outlives the listener's thread, which reads it.
    QMap<QString, Handler> mHandlers;
    HttpTextListener mListener;
};

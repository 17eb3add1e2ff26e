#pragma once
// The loopback command protocol: a table of command paths served by an HttpTextListener. A client sends one HTTP
// request per connection to 127.0.0.1 (the guest: 10.0.2.2) on the announced port; the path names the command, the
// query carries its parameters, a body (with Content-Length) its text. The reply is the command's text with status
// 200; an unknown path answers "0".

#include "Common/HttpTextListener.h"

class CommandProcessor {
public:
    using Handler = std::function<QString(const HttpParameters& params, const std::optional<QString>& text)>;

    CommandProcessor();

    // Serves path ("/topActivityInfo") with handler from now on, replacing an earlier one.
    void addPath(const QString& path, Handler handler);
    // Listens on the first free port from 10000 to 10999; false when none is free.
    bool listen();
    int port() const;

    QString handleRequestForPath(const QString& path, const HttpParameters& params, const std::optional<QString>& text);

private:
    HttpTextListener mListener;
    QMap<QString, Handler> mHandlers;
};

#pragma once
// An HttpListener whose handler works on text: the request's path, parameters and body (UTF-8; nothing without a
// Content-Length field or when the body is not UTF-8) in, the reply text out. Every reply has status 200; a null
// reply gives an empty body.

#include "Common/HttpListener.h"

class HttpTextListener : public HttpListener {
public:
    using TextHandler =
        std::function<QString(const QString& path, const HttpParameters& params, const std::optional<QString>& text)>;

    explicit HttpTextListener(TextHandler handler, int port = 0);
};

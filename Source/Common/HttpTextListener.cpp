/*
 * Adapts a text handler to the byte-based listener: the lambda given to the base class decodes the
 * body, calls the handler and encodes its reply as UTF-8.
 */
#include "Common/HttpTextListener.h"

#include "Common/HttpMessage.h"

HttpTextListener::HttpTextListener(TextHandler handler, int port)
    : HttpListener(
          [handler = std::move(handler)](const HttpListenerRequest& request, HttpListenerResponse& response) {
              const std::optional<QString> text = request.body() ? HttpDecodeUtf8(*request.body()) : std::nullopt;
              const QString reply = handler(request.path(), request.params(), text);
              response.setCode(200);
              response.setBody(reply.toUtf8());
          },
          port) {}

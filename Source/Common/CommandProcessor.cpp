/*
 * Requests reach handleRequestForPath through the callback given to the listener, and the handler
 * registered under exactly that path produces the reply.
 */
#include "Common/CommandProcessor.h"

// The callback captures this, so the object must stay at the address where it was constructed.
CommandProcessor::CommandProcessor()
    : mListener([this](const QString& path, const HttpParameters& params, const std::optional<QString>& text) {
          return handleRequestForPath(path, params, text);
      }) {}

void CommandProcessor::addPath(const QString& path, Handler handler) { mHandlers.insert(path, std::move(handler)); }

bool CommandProcessor::listen() { return mListener.listen(); }

int CommandProcessor::port() const { return mListener.port(); }

QString CommandProcessor::handleRequestForPath(const QString& path, const HttpParameters& params,
                                               const std::optional<QString>& text) {
    const auto handler = mHandlers.constFind(path);
    if (handler == mHandlers.constEnd()) return QStringLiteral("0");
    return (*handler)(params, text);
}

#include "Frontend/Console/FrontendCommandProcessor.h"

#include <QUrl>

#include "Common/Logger.h"
#include "Frontend/Console/InputMapperGlue.h"

namespace {

// Text for a log line: everything but letters, digits, "-", ".", "_" and "~" percent-encoded, so a line feed cannot
// cut the line and nothing can pass for something else.
QByteArray Escaped(const QString& text) { return QUrl::toPercentEncoding(text); }

QString Value(const HttpParameters& params, const char* key) {
    const auto found = params.constFind(QString::fromLatin1(key));
    return found != params.constEnd() && found->has_value() ? **found : QString();
}

}  // namespace

FrontendCommandProcessor::FrontendCommandProcessor() {
    mCommandProcessor.addPath("/switchorientation", [this](const HttpParameters& params,
                                                           const std::optional<QString>&) {
        const QString value = Value(params, "orientation");
        LoggerPrintLimited("%s -> %s", "SetOrientation",
                           Escaped(value.isNull() ? QStringLiteral("0") : value).constData());
        if (mOrientationHandler) mOrientationHandler(value.toInt());
        return QStringLiteral("ok");
    });
    mCommandProcessor.addPath("/topActivityInfo", [this](const HttpParameters&, const std::optional<QString>& text) {
        // The body is a form: its values come unescaped.
        const HttpParameters params = HttpListenerRequest::parseParameters(text ? *text : QString());
        const QString package = Value(params, "packageName");
        const QString activity = Value(params, "activityName");
        LoggerPrintLimited("Top package %s, activity %s", Escaped(package).constData(), Escaped(activity).constData());
        // The input mapper takes a package name only; it logs any other text and keeps the default mapping.
        if (mInputMapper != nullptr) mInputMapper->setPackage(package);
        return QStringLiteral("ok");
    });
}

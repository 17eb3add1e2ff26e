/*
 * Hashes a text through OpenSSL and compares the hexadecimal result with the digest compiled into
 * the build.
 */
#include "Frontend/Console/ConsoleAccess.h"

#include <openssl/evp.h>

#include <QByteArray>

QString ConsoleAccessDigest(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.constData(), static_cast<size_t>(bytes.size()), digest, &length, EVP_sha1(), nullptr) != 1) {
        return {};
    }
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), length).toHex().toUpper());
}

bool ConsoleAccessMatches(const QString& text, const QString& expectedDigest) {
    // The empty checks keep a failed hash, which also gives an empty string, from matching a build
    // that has no digest configured.
    if (expectedDigest.isEmpty()) return false;
    const QString digest = ConsoleAccessDigest(text);
    return !digest.isEmpty() && digest == expectedDigest;
}

QString ConsoleAccessExpectedDigest() { return QStringLiteral(QOR_CONSOLE_ACCESS_DIGEST); }

#pragma once
// Console access: the guest's text-console keys and the renderer-view keys are unlocked when the frame-buffer
// setting "EnableConsoleAccess" is a text whose SHA-1 digest, written as 40 upper-case hexadecimal digits, equals
// the digest the build was configured with (QOR_CONSOLE_ACCESS_DIGEST). A build configured without one unlocks
// nothing: no key ships with the product.

#include <QString>

// The SHA-1 digest of the text's UTF-8 bytes as 40 upper-case hexadecimal digits.
QString ConsoleAccessDigest(const QString& text);

// Whether text unlocks access against expectedDigest (compared case-sensitively); never for an empty digest.
bool ConsoleAccessMatches(const QString& text, const QString& expectedDigest);

// The digest this build expects; empty when none was configured.
QString ConsoleAccessExpectedDigest();

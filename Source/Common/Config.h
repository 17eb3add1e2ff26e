#pragma once
// The settings of a program with a user interface: the user's preferences property list and the user identifier,
// loaded once by ConfigInit on the main thread before any reader, and read-only afterwards. A node is a dictionary
// of the preferences, reached by a "/"-separated path of keys; every getter takes the caller's default for what is
// missing.

#include <plist/plist.h>

#include <QString>

// A dictionary of the loaded preferences (libplist node, owned by the configuration); null stands for "no node".
using ConfigNode = plist_t;

// Loads the preferences and the identifier file; a file that cannot be read or parsed ends the process through
// LoggerDie.
void ConfigInit();

ConfigNode ConfigGetDictionary();
// The dictionary reached by path from the root (null path: the root); null when a step is missing or names
// something that is no dictionary. Numbered entries are keys like any other ("Guests/Android/FrameBuffer/0").
ConfigNode ConfigGetNode(const char* path);
// The text stored under key: a string as it stands, a number or Boolean as its text ("1" for true). The default
// when the node is null, the key is absent or its value has no text form (dictionary, array, data, date).
QString ConfigGetString(ConfigNode node, const char* key, const QString& defaultValue);
// The integer stored under key: a number (reals are cut toward zero, Booleans give 1 or 0) or a string read as a
// decimal integer ("42", " -7x" gives -7, text that is no number 0). The default when the node is null, the key is
// absent or its value is neither number nor string.
int ConfigGetInt(ConfigNode node, const char* key, int defaultValue);
// The user identifier ("UserGuid" of the identifier file); a null string when it is absent or no string.
QString ConfigGetGuid();

#pragma once
// Reading the numbers the service leaves in its private directory (pid file, port redirect files).

#include <optional>
#include <string>

// The decimal integer at the start of the file (leading white space and a sign allowed, as "%d" reads it). Nothing
// when the private directory is not this user's own (0700, owned, no link), when the file is a symbolic link or
// cannot be read, or when it holds no number.
std::optional<int> InstanceFileReadInteger(const std::string& path);

#pragma once
// Whole files read and written: reads that survive interrupted calls, and files replaced in one step (a reader sees
// the old content or the new one, never a part, and a crash leaves one of the two).

#include <sys/types.h>

#include <string>
#include <string_view>

// 0 and the file's whole content, or the errno value of opening or reading it (ENOENT: there is no such file).
int ReadFileContent(const std::string& path, std::string* content);

// Writes content into a temporary file beside path (mode as given), flushes it to the disk and renames it over
// path. 0, or the errno value of the step that failed (the temporary file is gone then). The temporary file is new,
// under a name nobody can guess (mkstemp), so this is safe in a folder that other users can write; what is at path
// is replaced, never opened (a link there is replaced, not followed). In a sticky folder such as /tmp, another user's
// entry at path cannot be replaced: EPERM.
int ReplaceFileContent(const std::string& path, std::string_view content, mode_t mode);

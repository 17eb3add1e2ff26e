#pragma once
// The front-end's launch checks as plain functions: whether this computer may run the system at all, and the
// per-user links it keeps pointing at the running product tree.

#include <optional>
#include <string>

// The three early models of the first platform, which were 32-bit only.
bool IsDeviceModelUnsupported(const char* model);
// The first platform's system rule: versions before 10.6 are not supported (compared as (major, minor)).
bool IsDeviceOSUnsupported(int major, int minor);
// The Linux rule: the service needs kernel 5.10 or later.
bool IsKernelUnsupported(int major, int minor);

struct KernelVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;  // numbers that cannot be read count as 0
};
// "6.1.0-18-amd64" is 6.1.0.
KernelVersion ParseKernelRelease(const std::string& release);

// Why this computer is not supported, or nothing: the model from the DMI product-name file (a computer without one,
// as many virtual machines, passes) and the kernel release (uname).
std::optional<std::string> DeviceUnsupportedReason(const std::string& productNameFile, const std::string& kernelRelease);
// The same for this computer.
std::optional<std::string> DeviceUnsupportedReason();

// Makes link (in folder, created when missing) name target: a link that already does is left alone; anything else at
// its place (a link elsewhere, a file, an empty folder) is replaced, with line logged as "line '<link>' -> '<target>'".
// A folder with content is never removed: it is moved aside whole to an unused name beside it ("<link>.moved-" and
// six characters, logged), and the link takes its place. False (logged) when the link cannot be made.
bool UpdateSymlink(const std::string& folder, const std::string& link, const std::string& target, const char* line);

// The front-end's pid file: "<pid>\n", replaced in one step (never written through a link, never opening what another
// user planted in /tmp). Removed only while it is a file of this user that still holds this process's id (a later
// front-end may have replaced it).
void WritePidFile(const std::string& path);
void RemovePidFile(const std::string& path);

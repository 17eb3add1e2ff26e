// Preloaded into the setup's programs: the image tool stops for good at its second write into a sparse image's
// Store (in the middle of converting a flat image) after writing "paused" into the file that QOR_TEST_PAUSE_TOOL
// names, so
// that a test can end the setup exactly there. Every other program runs as it would.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
    using Write = ssize_t (*)(int, const void*, size_t);
    static const Write next = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    static int storeWrites = 0;
    const char* marker = getenv("QOR_TEST_PAUSE_TOOL");
    if (marker != nullptr && strcmp(program_invocation_short_name, "Qor-BlockDeviceTool") == 0) {
        char target[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
        if (length > 6 && std::string(target, static_cast<size_t>(length)).ends_with("/Store") && ++storeWrites == 2) {
            const int fdMarker = open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            next(fdMarker, "paused\n", 7);
            close(fdMarker);
            for (;;) pause();
        }
    }
    return next(fd, buffer, count);
}

#pragma once
// The first-run setup's work, without any window: the twelve steps that give a user everything beyond the product
// tree (the per-user folder with its links and uninstall tools, the guest disk images, the preferences, the user
// identifier, the four jobs and the record of the installed version), and the clean-ups after older versions.
//
// The steps run one after the other on a thread of their own (threadEntry). Every failure is fatal to the setup: it
// throws SetupFatal, which threadEntry catches. What the steps read of the product tree, they read through the
// per-user link "~/Library/Tervalonix Orvanta/AppBundle", which the front-end keeps naming its own tree.
//
// The per-user layout, below "~/Library/Tervalonix Orvanta" (step):
//   Runtime                    link to "AppBundle/Runtime" (3)
//   Android/                   Root.sparsefs, Prebundled.sparsefs replaced (5, 6); Data.sparsefs, SDCard.sparsefs
//                              kept and grown to 4294967296 bytes (7, 8)
//   Uninstall/                 copies of Qor-UninstallAgent, "Clear Tervalonix User Data", Qor-InstallHelper (4)
//   InstalledVersion.txt       the tree's CFBundleVersion, no line end (11)
// and outside it: the preferences (9: the tree's default preferences with the guest display sized for the screen;
// the file they replace kept as "com.Tervalonix.Orvanta.plist.previous"), the user identifier file (1, made once),
// the four job files in "~/Library/LaunchAgents" (10). The user settings file is never touched.

#include <plist/plist.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Common/FatalFailure.h"

// A fatal failure of a step. Its reason is the step's message, completed with the path or the error where the
// step names one.
using SetupFatal = FatalFailure;

// The guest display size for a screen: 1600x900 from 1920x1080 up, 1280x720 from 1440x900 up, else 1024x576.
struct GuestResolution {
    int width;
    int height;
};
GuestResolution GuestResolutionForScreen(int screenWidth, int screenHeight);

class SetupSteps {
public:
    // Called on the setup thread: progress before each step (percentage, text), then completed or failed.
    struct Callbacks {
        std::function<void(double percent, const std::string& text)> progress;
        std::function<void()> completed;
        std::function<void()> failed;
    };

    // The screen's size decides the guest display's (0 by 0 without a screen). The paths below come from the
    // home folder and the per-user link.
    SetupSteps(Callbacks callbacks, int screenWidth, int screenHeight);

    // The setup thread's body: run, then completed; after a fatal failure its log lines, the install helper with
    // "install-failure" (neither waited for nor checked) and failed.
    void threadEntry();
    // The twelve steps; throws SetupFatal.
    void run();

    void prepareForSetup();
    void cleanupOldInstall();
    void cleanupOldAlpha();
    void createDirectories();
    void createSymlinks();
    void installPerUserBits();
    void installStandardFileSystem(const std::string& name, const std::string& from, const std::string& to);
    void updateUserFileSystem(const std::string& name, const std::string& from, const std::string& to, uint64_t size);
    void installConfiguration();
    void tweakConfiguration();
    void installServices();
    void finishSetup();

    void createDirectory(const std::string& path);
    void createSymlink(const std::string& path, const std::string& target);
    void installPath(const std::string& from, const std::string& to);
    // Extracts the archive into a sibling of folder and renames it into place once whole, so that an interrupted
    // setup never leaves a partial image under the image's own name.
    void untar(const std::string& archive, const std::string& folder);
    // Converts into a sibling of sparse and renames it into place once whole.
    void convertFlatBlockDevice(const std::string& flat, const std::string& sparse);
    void growBlockDevice(const std::string& image, uint64_t size);
    void installService(const std::string& fileName);
    void installServiceConfig(const std::string& from, const std::string& to);
    // SIGTERM to this instance's processes of that name. For the service: Qor-Control stop (kill when that fails),
    // and the wait until the service and its helpers are gone, so that no image is still being written.
    void killProgByName(const char* name);
    void setGuestResolution(plist_t preferences);
    // The dictionary under name in parent; null (with a log line) when it is missing or no dictionary.
    plist_t getDictionaryNodeByName(const char* name, plist_t parent);
    plist_t getDictionaryNodeByNameList(const std::vector<const char*>& names, plist_t parent);
    void updateProgress(double percent, const std::string& text);

    const std::string& appDir() const { return appDir_; }
    const std::string& libDir() const { return libDir_; }
    const std::string& trackingPath() const { return trackingPath_; }
    const std::string& fsToolPath() const { return fsToolPath_; }

private:
    void stopService();
    void createGuid();
    std::string runtimeProgram(const char* name) const;

    Callbacks callbacks_;
    int screenWidth_;
    int screenHeight_;
    std::string appDir_;
    std::string libDir_;
    std::string trackingPath_;
    std::string fsToolPath_;
    std::string version_;
};

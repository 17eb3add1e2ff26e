#pragma once
// Every fixed path and name of the system, and the few platform facts they depend on (home folder, login name,
// the signal that asks for a state dump). Per-user paths are written as users see them ("~/Library/...");
// StandardizePath turns them into absolute paths under $HOME.
//
// The rendezvous points in /tmp (private directory, bus socket, renderer socket, front-end files) take their root
// from RendezvousRoot(): "/tmp" in the product, or the directory named by QOR_TEST_RENDEZVOUS_ROOT, so that tests
// can run side by side and next to a running service.

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Qor {

// Linux has no SIGINFO; SIGPWR takes its role ("write your state to the log"). Its default action terminates the
// process, so every program ignores it unless it handles it.
inline constexpr int kSigInfo = SIGPWR;

// The first line of every main that does not handle the state-dump signal: its default action would end the
// program (SIGINFO's was to do nothing).
inline void IgnoreInfoSignal() { signal(kSigInfo, SIG_IGN); }

// Environment variable that moves the /tmp rendezvous points (tests only).
inline constexpr char kTestRendezvousRootVariable[] = "QOR_TEST_RENDEZVOUS_ROOT";

// Per-user folders and files.
inline constexpr char kLogFolder[] = "~/Library/Logs/Tervalonix Orvanta";
inline constexpr char kCoreLogName[] = "Core.log";
// Log names of the programs with a user interface ("<log folder>/<name>.log").
inline constexpr char kFrontendLogName[] = "FrontendApp";
inline constexpr char kSetupLogName[] = "Setup";
inline constexpr char kAgentLogName[] = "Agent";
inline constexpr char kUpdaterLogName[] = "Updater";
inline constexpr char kUninstallLogName[] = "Uninstall";
inline constexpr char kDiagnosticReportsFolder[] = "~/Library/Logs/DiagnosticReports";
inline constexpr char kPreferencesFile[] = "~/Library/Preferences/com.Tervalonix.Orvanta.plist";
inline constexpr char kGuidFile[] = "~/Library/Preferences/com.Tervalonix.Orvanta.Guid.plist";
inline constexpr char kGuidKey[] = "UserGuid";
// What the user chose (statistics, outside servers); setup never replaces it, unlike the preferences.
inline constexpr char kUserSettingsFile[] = "~/Library/Preferences/com.Tervalonix.Orvanta.User.plist";
// The preferences a setup replaced, kept once.
inline constexpr char kPreviousPreferencesFile[] = "~/Library/Preferences/com.Tervalonix.Orvanta.plist.previous";
inline constexpr char kLibraryFolder[] = "~/Library";
inline constexpr char kInstallFolder[] = "~/Library/Tervalonix Orvanta";
inline constexpr char kAppBundleLink[] = "~/Library/Tervalonix Orvanta/AppBundle";
// The user's own mapping files, looked up before the shipped ones (which an installation keeps read-only).
inline constexpr char kUserInputMapperFolder[] = "~/Library/Tervalonix Orvanta/InputMapper";
inline constexpr char kInstalledVersionFile[] = "~/Library/Tervalonix Orvanta/InstalledVersion.txt";
inline constexpr char kRuntimeFolder[] = "~/Library/Tervalonix Orvanta/Runtime";
inline constexpr char kAdbProgram[] = "~/Library/Tervalonix Orvanta/Runtime/Qor-Adb";
inline constexpr char kFeedbackTool[] = "~/Library/Tervalonix Orvanta/Runtime/Qor-LogCollector";
inline constexpr char kUninstallFolder[] = "~/Library/Tervalonix Orvanta/Uninstall";
inline constexpr char kUninstallerApp[] = "~/Library/Tervalonix Orvanta/Uninstall/Clear Tervalonix User Data";
inline constexpr char kLaunchAgentsFolder[] = "~/Library/LaunchAgents";
inline constexpr char kInternetPlugInsFolder[] = "~/Library/Internet Plug-ins";
inline constexpr char kInstallDetectorPlugIn[] =
    "~/Library/Internet Plug-ins/Tervalonix Install Detector.plugin";
inline constexpr char kAndroidAppsFolder[] = "~/Applications/Android Apps";
// Per-user temporary files (downloads, problem reports): private to the user, see MakeCachesFolder.
inline constexpr char kCachesFolder[] = "~/Library/Caches/Tervalonix Orvanta";
// In the caches folder: the update lock (the working update agent's pid; the menu-bar agent shows the update while
// that process lives) and the downloaded update payload, with its signature beside it ("<payload>.sig").
inline constexpr char kUpdateLockName[] = "Qor-UpdaterAgent.lock";
inline constexpr char kUpdatePayloadName[] = "Qor-UpdaterAgent-Payload.tar";

// The product tree: where an install puts the programs and the files they ship with ("<prefix>/lib/
// tervalonix-orvanta"), and the build tree alike. Its programs lie in its Runtime folder.
inline constexpr char kTreeInfoFile[] = "Info.plist";  // CFBundleVersion, CFBundleIdentifier, ...
inline constexpr char kTreeRuntimeFolder[] = "Runtime";
inline constexpr char kTreeAndroidFolder[] = "Android";          // guest kernel, initial RAM disk, image archives
inline constexpr char kTreeConfigFolder[] = "Config";            // default preferences, job-file templates
inline constexpr char kTreeUpdateKeysFile[] = "UpdateKeys.pem";  // in Config: the keys that sign updates
inline constexpr char kTreeInputMapperFolder[] = "InputMapper";  // mapping files, game-pad database
inline constexpr char kTreeResourcesFolder[] = "Resources";      // agreement text, icons
inline constexpr char kBundleVersionKey[] = "CFBundleVersion";
// The front-end's identity: its bundle identifier names its desktop entry ("<id>.desktop" in the applications
// folder of an XDG data directory), which also handles the "tervalonix:" scheme.
inline constexpr char kFrontendBundleId[] = "com.Tervalonix.Orvanta.Frontend";
inline constexpr char kFrontendDesktopEntry[] = "com.Tervalonix.Orvanta.Frontend.desktop";

// Job labels (the service and the periodic agents).
inline constexpr char kServiceJobLabel[] = "com.Tervalonix.Orvanta.Service";
inline constexpr char kUpdaterAgentJobLabel[] = "com.Tervalonix.Orvanta.UpdaterAgent";
inline constexpr char kLogRotatorJobLabel[] = "com.Tervalonix.Orvanta.LogRotator";
inline constexpr char kUninstallAgentJobLabel[] = "com.Tervalonix.Orvanta.UninstallAgent";

// Programs of the runtime directory.
inline constexpr char kKalProgram[] = "Qor-Kal";
inline constexpr char kPalProgram[] = "Qor-Pal";
inline constexpr char kBlockDeviceProgram[] = "Qor-BlockDevice";
inline constexpr char kNetworkProgram[] = "Qor-Network";
inline constexpr char kSharedFolderProgram[] = "Qor-SharedFolder";
inline constexpr char kControlProgram[] = "Qor-Control";
inline constexpr char kBlockDeviceToolProgram[] = "Qor-BlockDeviceTool";
inline constexpr char kLogRotatorProgram[] = "Qor-LogRotator";
inline constexpr char kFrontendProgram[] = "Qor-Frontend";
inline constexpr char kAgentProgram[] = "Qor-Agent";
inline constexpr char kUpdaterAgentProgram[] = "Qor-UpdaterAgent";
inline constexpr char kUpdaterProgram[] = "Qor-Updater";
inline constexpr char kInstallHelperProgram[] = "Qor-InstallHelper";
inline constexpr char kUninstallAgentProgram[] = "Qor-UninstallAgent";
// The user-data uninstaller, which the uninstall agent starts once the product is gone.
inline constexpr char kUninstallerProgram[] = "Clear Tervalonix User Data";
// The feedback tool: the log collector.
inline constexpr char kFeedbackToolProgram[] = "Qor-LogCollector";
// The browser plug-in that lets web pages see the installation.
inline constexpr char kInstallDetectorObject[] = "Qor-InstallDetector.so";
// The job layer's command, which stands where launchctl stands: "load [-w] [-F] FILE", "unload FILE",
// "start LABEL", "stop LABEL", "list [LABEL]".
inline constexpr char kLaunchctlProgram[] = "Qor-Launchctl";

// Names inside the service's private directory.
inline constexpr char kPidFileName[] = "pid";

// The device helpers' names on the bus: each binds its socket at DeviceHelperSocketPath(name).
inline constexpr char kBlockDeviceClient[] = "BlockDevice";
inline constexpr char kNetworkClient[] = "Network";
inline constexpr char kSharedFolderClient[] = "SharedFolder";
inline constexpr const char* kDeviceHelperClients[] = {kBlockDeviceClient, kNetworkClient, kSharedFolderClient};

// The front-end's sockets, FrontendRendezvousPath(purpose): the console's, the input mapper's and each guest
// device's bus sockets, and the one that takes links from a second start.
inline constexpr char kFrontendConsoleSocket[] = "Console";
inline constexpr char kFrontendInputMapperSocket[] = "InputMapper";
inline constexpr char kFrontendAudioSocket[] = "Audio";
inline constexpr char kFrontendCameraSocket[] = "Camera";
inline constexpr char kFrontendSensorSocket[] = "Sensor";
inline constexpr char kFrontendUrlSocket[] = "Url";
inline constexpr const char* kFrontendSockets[] = {kFrontendConsoleSocket, kFrontendInputMapperSocket,
                                                   kFrontendAudioSocket,   kFrontendCameraSocket,
                                                   kFrontendSensorSocket,  kFrontendUrlSocket};

// A Unix socket's path holds at most this many bytes: sun_path has 108, the last for the NUL that ends the path. A
// longer path can be neither bound nor connected, and a cut one would name another file.
inline constexpr size_t kSocketPathLimit = 107;

// The guest network as the host sees it: the guest reaches the host's loopback interface at this address, and the
// network helper forwards these guest ports to host ports (redirect files).
inline constexpr char kGuestHostAddress[] = "10.0.2.2";
inline constexpr int kGuestAgentPort = 9999;       // the guest's agent (HTTP)
inline constexpr int kGuestMediaLinkPort = 9900;   // the media link advertised to remote devices
inline constexpr int kGuestDebugPort = 5555;       // the guest debugging tool

// Home folder: $HOME when it is an absolute path, else the password database's entry.
std::string HomeDir();

// Name of the effective user (getlogin() fails without a terminal; the password database does not), kept once
// found; its uid in digits when the database has no name for it.
std::string LoginName();

// A path as the system uses it: a leading "~" or "~/" becomes the home folder, "//" and "/./" collapse, ".." is
// resolved lexically in absolute paths and a trailing "/" goes.
std::string StandardizePath(std::string_view path);

// The two per-user locations joined: "<log folder>/<name>", standardised.
std::string LogFilePath(std::string_view fileName);

// Creates the caches folder when missing (its parents as needed) and makes sure that it is a directory of the
// effective user, not a symbolic link, that only the user can reach (a folder of the user with a wider mode is
// narrowed to 0700). 0 and the folder's path, or the errno value (EPERM: another user owns it; ENOTDIR: something
// else stands there).
int MakeCachesFolder(std::string* path);

// The product tree of a program at the given path: the folder above the folder that holds it, when that folder is
// named Runtime; else empty.
std::string ProductTreeOf(std::string_view executable);
// The product tree of the running program (/proc/self/exe); empty when it does not run from one.
std::string ProductTree();

// Root of the /tmp rendezvous points: "/tmp" unless the test setting names another directory.
std::string RendezvousRoot();

// "/tmp/Qor-Instance-%s-Private" (login name).
std::string InstancePrivateDir();
// "/tmp/Qor-Instance-%s-Socket" (login name): the host message bus.
std::string InstanceSocketPath();
// "/tmp/Qor-Instance-%s-Private/pid".
std::string InstancePidFile();
// "/tmp/Qor-Instance-%s-Private/device-helper-%s" (login name, client name).
std::string DeviceHelperSocketPath(std::string_view clientName);
// "/tmp/Qor-Instance-%s-Private/network-redirect-%s-%d" (login name, protocol, guest port).
std::string NetworkRedirectFile(std::string_view protocol, int guestPort);
// "/tmp/Qor-Jobs-%s" (login name): the job layer's loaded and running jobs.
std::string JobsDir();
// "/tmp/vrx-pga-server": the renderer's command socket.
std::string RendererSocketPath();
// "/tmp/Qor-Frontend-%s-Pid" (login name).
std::string FrontendPidFile();
// "/tmp/Qor-Frontend-%s-%s" (login name, purpose), e.g. "InputMapper".
std::string FrontendRendezvousPath(std::string_view purpose);

// The launcher's bootstrap names, sockets in the private directory: the one it says hello over,
// "com.tervalonix.Qor.ProcessKal-%u" (the service's pid), and one per fork request, "...-%u-%08x" (pid, cookie).
std::string LauncherHelloName(pid_t servicePid);
std::string LauncherForkReplyName(pid_t servicePid, uint32_t cookie);

// Every socket path a program will bind or connect, as the program computes it (a name that varies while it runs
// counts at its longest), so that a path that cannot fit stops the start instead of a step in the middle:
// - the service: the bus, the launcher's names, and the sockets of the helpers it starts;
// - the launcher (the service's pid): the names it and its children look up;
// - a device helper (its client name): its own socket and the bus;
// - the front-end: its own sockets, the bus and the renderer's socket.
std::vector<std::string> ServiceSocketPaths(pid_t servicePid);
std::vector<std::string> LauncherSocketPaths(pid_t servicePid);
std::vector<std::string> DeviceHelperSocketPaths(std::string_view clientName);
std::vector<std::string> FrontendSocketPaths();
// Empty when every path fits kSocketPathLimit; else the line the program stops with, naming the first path that
// does not fit and the limit.
std::string SocketPathsTooLong(const std::vector<std::string>& paths);

}  // namespace Qor

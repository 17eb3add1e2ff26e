// Prints what the guest devices cost next to GStreamer's and PulseAudio's own tools measured in the same run, with
// the real service, the test guest kernel's drivers (counting only) and the devices in the console's stand-in:
// - camera frames per second that reach the guest from a videotestsrc running flat out, at 640x480 and 1280x720,
//   next to gst-launch-1.0 pushing the same caps into fakesink (target: at least 0.5 of it at 640x480);
// - the front-end's CPU time per minute while the guest plays a tone and records through a PulseAudio daemon of its
//   own, next to paplay and parec moving the same audio through the same daemon at the same time (target: at most
//   3 times theirs at their default depth; also printed next to them at 12 ms and at the front-end's depth).
// "--quick" shortens every run (a smoke run for the test suite).

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Frontend/Sdl/SdlRuntime.h"
#include "Tests/Frontend/Devices/DevicesRig.h"
#include "Tests/Support/BenchOptions.h"

using namespace DevicesRig;

extern char** environ;

namespace {

double Seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

[[noreturn]] void Fail(const std::string& what) {
    fprintf(stderr, "DevicesBench: %s\n", what.c_str());
    exit(1);
}

// CPU seconds (user and system) that a running process or thread has used, from its stat file.
double StatCpu(const std::string& path) {
    std::ifstream stat(path);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ProcessCpu(pid_t pid) { return StatCpu("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds of each of a process's threads by name (threads of one name added up), to the nanosecond that the
// scheduler counts (the stat file's clock ticks are too coarse for a thread's share of a short run).
std::map<std::string, double> ThreadCpu(pid_t pid) {
    std::map<std::string, double> threads;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::string name = ReadFile(task.path().string() + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        unsigned long long running = 0;
        sscanf(ReadFile(task.path().string() + "/schedstat").c_str(), "%llu", &running);
        threads[name] += static_cast<double>(running) / 1e9;
    }
    return threads;
}

// A child started with extra environment, whose CPU time wait4 reports when it ends.
pid_t SpawnWith(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra, int output) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    for (const auto& [name, value] : extra) environment.push_back(name + "=" + value);
    std::vector<char*> args, envs;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    for (const std::string& env : environment) envs.push_back(const_cast<char*>(env.c_str()));
    args.push_back(nullptr);
    envs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envs.data()) != 0) Fail("cannot run " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

double WaitCpu(pid_t pid) {
    int status = 0;
    rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid) Fail("cannot wait for a peer");
    return Seconds(std::chrono::seconds(usage.ru_utime.tv_sec) + std::chrono::microseconds(usage.ru_utime.tv_usec) +
                   std::chrono::seconds(usage.ru_stime.tv_sec) + std::chrono::microseconds(usage.ru_stime.tv_usec));
}

// Frames per second of gst-launch-1.0 pushing the caps into fakesink, over the time it reports itself from playing
// to the end of the stream, so that its start-up (the plugin registry, the pipeline) is left out.
double PeerCameraRate(const std::string& caps, int frames) {
    const RunResult peer = RunProgram({"/usr/bin/gst-launch-1.0", "videotestsrc",
                                       "num-buffers=" + std::to_string(frames), "!", caps, "!", "fakesink"});
    if (peer.status != 0) Fail("gst-launch-1.0 failed: " + peer.err);
    const size_t ended = peer.out.find("Execution ended after ");
    unsigned hours = 0, minutes = 0;
    double seconds = 0;
    if (ended == std::string::npos ||
        sscanf(peer.out.c_str() + ended, "Execution ended after %u:%u:%lf", &hours, &minutes, &seconds) != 3) {
        Fail("gst-launch-1.0 did not say how long it ran: " + peer.out);
    }
    return frames / (hours * 3600.0 + minutes * 60.0 + seconds);
}

// Frames per second that reach the guest while it captures at the size.
double CameraRate(GuestLink& guest, uint32_t width, uint32_t height, double seconds) {
    guest.command(GUEST_DEVICE_CAMERA_START, 0, 0, width, height);
    if (!guest.countersReach([](const GUEST_DEVICE_COUNTERS& c) { return c.cameraFrames > 0; })) {
        Fail("no camera frame reached the guest");
    }
    const uint32_t before = guest.counters().cameraFrames;
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const GUEST_DEVICE_COUNTERS after = guest.counters();
    const double elapsed = Seconds(Clock::now() - start);
    guest.command(GUEST_DEVICE_CAMERA_STOP);
    if (after.cameraBadFrames != 0) Fail("the guest got broken frames");
    return (after.cameraFrames - before) / elapsed;
}

// The two measured in turns, so that a busy machine's changing load falls on both alike; the medians compared.
void Camera(GuestLink& guest, uint32_t width, uint32_t height, double seconds, int peerFrames, int runs) {
    const std::string caps =
        "video/x-raw,format=YUY2,width=" + std::to_string(width) + ",height=" + std::to_string(height);
    std::vector<double> ours, theirs;
    for (int run = 0; run < runs; ++run) {
        theirs.push_back(PeerCameraRate(caps, peerFrames));
        ours.push_back(CameraRate(guest, width, height, seconds));
    }
    const double rate = Median(ours);
    const double peerRate = Median(theirs);
    printf("camera %ux%u: %.1f frames/s to the guest; gst-launch-1.0 into fakesink %.1f frames/s; ratio %.2f%s "
           "(medians of %d)\n",
           width, height, rate, peerRate, rate / peerRate, width == 640 ? " (target >= 0.5)" : "", runs);
}

void Audio(GuestLink& guest, Harness& harness, const PulseDaemon& pulse, const std::string& folder, double seconds) {
    const GUEST_DEVICE_PLAYBACK tone {GUEST_DEVICE_SINE, 997000, 8231, 441, 441, 0, 8};
    guest.command(GUEST_DEVICE_PLAY, 0, 0, 0, 0, std::string(reinterpret_cast<const char*>(&tone), sizeof(tone)));
    guest.command(GUEST_DEVICE_RECORD, 0, 0, 1024);
    if (!guest.countersReach([](const GUEST_DEVICE_COUNTERS& c) { return c.capturePackets > 10; })) {
        Fail("no capture packets reached the guest");
    }
    const std::map<std::string, double> threadsBefore = ThreadCpu(harness.pid());
    const double cpuBefore = ProcessCpu(harness.pid());
    const uint32_t packetsBefore = guest.counters().capturePackets;
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = ProcessCpu(harness.pid()) - cpuBefore;
    const std::map<std::string, double> threadsAfter = ThreadCpu(harness.pid());
    const double elapsed = Seconds(Clock::now() - start);
    // Where the front-end's time went over the same span, thread by thread, per minute.
    std::string threads;
    for (const auto& [name, used] : threadsAfter) {
        const auto before = threadsBefore.find(name);
        const double perMinute = (used - (before == threadsBefore.end() ? 0.0 : before->second)) / elapsed * 60;
        if (perMinute >= 0.005) {
            char figure[64];
            snprintf(figure, sizeof(figure), " %s %.3f s;", name.c_str(), perMinute);
            threads += figure;
        }
    }
    const uint32_t packets = guest.counters().capturePackets - packetsBefore;
    guest.command(GUEST_DEVICE_PLAY_STOP);
    guest.command(GUEST_DEVICE_RECORD_STOP);

    // The same audio through the same daemon: a tone of the same length played by paplay, the source recorded by
    // parec for as long.
    const std::string file = folder + "/tone.raw";
    if (RunProgram({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", "-e", "signed", file, "synth",
                    std::to_string(seconds), "sine", "997", "vol", "-12dB"})
            .status != 0) {
        Fail("sox cannot make the tone");
    }
    // CPU per minute of paplay and parec together, at their default latency or at the given one.
    auto peers = [&](const std::string& latencyMsec) {
        std::vector<std::string> play = {"/usr/bin/paplay", "--raw", "--format=s16le", "--rate=44100", "--channels=2"};
        std::vector<std::string> record = {"/usr/bin/parec",  "-d", "tone", "--raw", "--format=s16le", "--rate=44100",
                                           "--channels=2"};
        if (!latencyMsec.empty()) {
            play.push_back("--latency-msec=" + latencyMsec);
            record.push_back("--latency-msec=" + latencyMsec);
        }
        play.push_back(file);
        const int discard = open("/dev/null", O_WRONLY | O_CLOEXEC);
        const auto peerStart = Clock::now();
        const pid_t paplay = SpawnWith(play, pulse.clientEnvironment(), discard);
        const pid_t parec = SpawnWith(record, pulse.clientEnvironment(), discard);
        const double paplayCpu = WaitCpu(paplay);
        const double peerElapsed = Seconds(Clock::now() - peerStart);
        kill(parec, SIGTERM);
        const double parecCpu = WaitCpu(parec);
        close(discard);
        return (paplayCpu + parecCpu) / peerElapsed * 60;
    };
    const double theirs = peers("");
    // One 512-frame callback is 12 ms: the peers with streams that shallow, and as deep as the front-end's.
    const double theirsShallow = peers("12");
    const double theirsAlike = peers(std::to_string(SdlRuntime::kPulseLatencyMilliseconds));

    const double ours = cpu / elapsed * 60;
    printf("sound: %.0f capture packets/s to the guest while it plays packets of 441 frames, one per tick of 441 "
           "frames; front-end threads (CPU s per minute):%s\n",
           packets / elapsed, threads.c_str());
    printf("sound: front-end %.2f s CPU per minute of playback and capture; paplay + parec %.2f s; ratio %.2f "
           "(target <= 3)\n",
           ours, theirs, theirs > 0 ? ours / theirs : 0.0);
    printf("sound: paplay + parec with 12 ms streams (one 512-frame callback) %.2f s; ratio %.2f\n", theirsShallow,
           theirsShallow > 0 ? ours / theirsShallow : 0.0);
    printf("sound: paplay + parec with %d ms streams like the front-end's %.2f s; ratio %.2f\n",
           SdlRuntime::kPulseLatencyMilliseconds, theirsAlike, theirsAlike > 0 ? ours / theirsAlike : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    bool soundOnly = false;
    ParseBenchArguments(argc, argv, "DevicesBench",
                        "camera frames per second to the guest next to gst-launch-1.0 into fakesink, and the "
                        "front-end's CPU per minute of playback and capture next to paplay and parec",
                        {{"--quick", "a short run that only shows the program works", nullptr, &quick},
                         {"--sound-only", "leave the camera out", nullptr, &soundOnly}});
    Sandbox sandbox;
    sandbox.writeGuid("BENCH");
    Child kal = StartBenchmarkService(sandbox, "DevicesBench",
                                      {.kernel = QOR_TEST_GUEST_KERNEL,
                                       .bootParameters = "qor.scenario=bus",
                                       .memory = 128 << 20,
                                       .moreAndroidItems = "'Config': {'CameraSource': 'videotestsrc'}"},
                                      "guest: Message receiver installed");
    {
        GuestLink guest(sandbox.rendezvous() + "/bench");
        guest.command(GUEST_DEVICE_QUIET, 0, 0, 1);
        PulseDaemon pulse(sandbox.root() + "/pulse");
        if (!pulse.ready()) Fail("the PulseAudio daemon did not start");
        Harness harness(pulse.clientEnvironment());
        if (harness.command("start") != "done start") Fail("the devices did not start");

        if (!soundOnly) {
            Camera(guest, 640, 480, quick ? 0.5 : 3, quick ? 20 : 1000, quick ? 1 : 3);
            Camera(guest, 1280, 720, quick ? 0.5 : 3, quick ? 10 : 300, quick ? 1 : 3);
        }
        Audio(guest, harness, pulse, sandbox.root(), quick ? 1 : 20);

        harness.command("stop");
        harness.quit();
        guest.command(GUEST_BUS_QUIT, 0, 0, 0, 0, "", false);
    }
    WaitExit(kal, 60s);
    Dispose(kal);
    return 0;
}

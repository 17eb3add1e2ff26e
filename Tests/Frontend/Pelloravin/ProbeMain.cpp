// The remote-sensor library in a process of its own, for peers outside the test program (the Python device, the
// beacon's network namespace, scapy). Every callback and log line goes to standard output as the recorder writes it.
//
//   PelloravinProbe [--beacon-port N] [--interval MS] [--device-type TEXT] [--server-port N] [--run-beacon]
//     PelloravinInit, then "port <server port>"; runs the server (and with --run-beacon the beacon) on threads of
//     their own and reads commands from standard input until its end: "mode <text>", "advertise <service> <port>".
//   PelloravinProbe --send-beacons N [--beacon-port N] [--device-type TEXT]
//     N beacons from this host's interfaces, one after another, advertising "Pelloravin-v2" on port 4242; then ends.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "Frontend/Pelloravin/Native/Beacon.h"
#include "Frontend/Pelloravin/Native/Host.h"
#include "Frontend/Pelloravin/Native/Log.h"
#include "Frontend/Pelloravin/Native/Pelloravin.h"
#include "Tests/Frontend/Pelloravin/Recorder.h"

int main(int argc, char** argv) {
    int beaconPort = 10505;
    int interval = 5000;
    int serverPort = 0;
    int sendBeacons = 0;
    bool runBeacon = false;
    std::string deviceType = "Macintosh";
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (option == "--run-beacon") {
            runBeacon = true;
            continue;
        }
        ++i;
        if (option == "--beacon-port") {
            beaconPort = atoi(value);
        } else if (option == "--interval") {
            interval = atoi(value);
        } else if (option == "--device-type") {
            deviceType = value;
        } else if (option == "--server-port") {
            serverPort = atoi(value);
        } else if (option == "--send-beacons") {
            sendBeacons = atoi(value);
        } else {
            fprintf(stderr, "usage: %s [options], see its source\n", argv[0]);
            return 2;
        }
    }

    static PelloravinTest::Recorder recorder;
    recorder.echo = stdout;
    PelloravinTest::SetLogRecorder(&recorder);

    if (sendBeacons > 0) {
        Pelloravin::LogInit(PelloravinTest::RecorderLogFunction, false);
        Pelloravin::Beacon beacon(beaconPort, interval, Pelloravin::Host::GetName(), deviceType);
        beacon.Advertise("Pelloravin-v2", 4242);
        for (int i = 0; i < sendBeacons; ++i) beacon.Send();
        recorder.Add("sent");
        return 0;
    }

    const PELLORAVIN_CALLBACKS callbacks = recorder.Callbacks();
    if (PelloravinInit(PelloravinTest::RecorderLogFunction, beaconPort, interval, &callbacks, deviceType.c_str(), 0,
                       serverPort) != 0) {
        return 1;
    }
    recorder.Add("port " + std::to_string(PelloravinGetServerPort()));
    std::thread(PelloravinRunServer).detach();
    if (runBeacon) std::thread(PelloravinRunBeacon).detach();

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("mode ", 0) == 0) {
            PelloravinSetMode(line.substr(5).c_str());
        } else if (line.rfind("advertise ", 0) == 0) {
            const size_t space = line.rfind(' ');
            PelloravinAdvertiseBeacon(line.substr(10, space - 10).c_str(), atoi(line.c_str() + space + 1));
        }
        recorder.Add("done " + line);
    }
    // The detached threads run on: end without tearing down what they use.
    fflush(stdout);
    _exit(0);
}

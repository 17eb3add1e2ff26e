/*
 * Joins the server and the beacon behind plain C functions. PelloravinInit corrects the settings,
 * binds the server, advertises its port in the beacon and only then stores both objects in the two
 * pointers. The functions that run or change the server and the beacon check these pointers for
 * null first. The pointers are not atomic, so the host must let PelloravinInit return before its
 * other threads use them.
 */
#include "Frontend/Pelloravin/Native/Pelloravin.h"

#include <atomic>
#include <memory>

#include "Frontend/Pelloravin/Native/Beacon.h"
#include "Frontend/Pelloravin/Native/Host.h"
#include "Frontend/Pelloravin/Native/Log.h"
#include "Frontend/Pelloravin/Native/Server.h"

namespace {

// Set once by PelloravinInit and never torn down, not even by the exit's destructors: the threads that run them live
// as long as the process.
Pelloravin::Server* sServer = nullptr;
Pelloravin::Beacon* sBeacon = nullptr;
std::atomic<bool> sInitialized {false};

}  // namespace

int PelloravinInit(PelloravinLogFunction logFunction, int beaconPort, int beaconIntervalMs,
                   const PELLORAVIN_CALLBACKS* callbacks, const char* deviceType, int verbose, int serverPort) {
    using namespace Pelloravin;
    // The exchange lets exactly one caller through, even when two threads call at once. The flag
    // stays set when a later step fails, so a further call answers -1 then too.
    if (sInitialized.exchange(true)) {
        Log("Pelloravin is already initialized");
        return -1;
    }
    LogInit(logFunction, verbose != 0);
    Log("Initializing Pelloravin");
    if (!Host::Init()) {
        Log("Host initialization failed");
        return -1;
    }
    if (beaconPort < 1 || beaconPort > 65535) {
        Log("Invalid beacon port %d, using %d", beaconPort, Beacon::kDefaultPort);
        beaconPort = Beacon::kDefaultPort;
    }
    if (beaconIntervalMs < 100) {
        Log("Invalid beacon interval %d ms, using %d", beaconIntervalMs, Beacon::kDefaultIntervalMs);
        beaconIntervalMs = Beacon::kDefaultIntervalMs;
    }
    // -1 or 70000 becomes 0 here, and the system then picks the port.
    if (serverPort < 0 || serverPort > 65535) {
        Log("Invalid server port %d, using any port", serverPort);
        serverPort = 0;
    }
    const std::string hostName = Host::GetName();

    auto server = std::make_unique<Server>(callbacks != nullptr ? *callbacks : PELLORAVIN_CALLBACKS {});
    // The beacon must advertise the port really bound, which for serverPort 0 is known only after
    // this call.
    const int port = server->Init(serverPort);
    if (port == -1) {
        Log("Cannot initialize server");
        return -1;
    }
    auto beacon = std::make_unique<Beacon>(beaconPort, beaconIntervalMs, hostName,
                                           deviceType != nullptr ? deviceType : "Macintosh");
    if (beacon->Init() == -1) {
        Log("Cannot initialize beacon");
        return -1;
    }
    beacon->Advertise("Pelloravin-v2", port);
    // No step after this can fail; on the earlier returns the unique pointers free what was built.
    sServer = server.release();
    sBeacon = beacon.release();
    return 0;
}

void PelloravinSetLimitedLog(PelloravinLimitedLogFunction logFunction) {
    Pelloravin::SetLimitedLogFunction(logFunction);
}

int PelloravinGetServerPort(void) { return sServer ? sServer->Port() : -1; }

void PelloravinRunServer(void) {
    Pelloravin::Log("Running Server");
    if (sServer) sServer->Run();
}

void PelloravinStopServer(void) {
    if (sServer) sServer->Stop();
}

void PelloravinRunBeacon(void) {
    Pelloravin::Log("Running Beacon");
    if (sBeacon) sBeacon->Run();
    // Holds the thread here when there is no beacon, so that the call still does not return.
    for (;;) Pelloravin::Host::Sleep(60000);
}

void PelloravinAdvertiseBeacon(const char* service, int port) {
    if (sBeacon && service != nullptr) sBeacon->Advertise(service, port);
}

void PelloravinSetMode(const char* mode) {
    // The input mapper's mode follows the guest's foreground application, which the guest may name in a stream.
    Pelloravin::LogLimited("%s(%s)", "PelloravinSetMode", mode != nullptr ? mode : "");
    if (sServer) sServer->SetMode(mode);
}

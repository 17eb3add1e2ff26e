/* The test guest kernel's entry: it runs the scenario that the kernel command line names (qor.scenario=NAME),
   "boot" by default, and returns its result to the service. */
#include "Tests/Guest/Runtime.h"

int qor_EntryPoint(const HOST_CALL_TABLE* table);

static const GUEST_SCENARIO* FindScenario(const char* name) {
    static const GUEST_SCENARIO boot = {"boot", BootScenario};
    static const GUEST_SCENARIO* const tables[] = {FaultScenarios, BusScenarios, CrashScenarios, BlockScenarios,
                                                   ProcessScenarios};
    if (strcmp(name, boot.name) == 0) return &boot;
    for (size_t table = 0; table < sizeof(tables) / sizeof(tables[0]); ++table) {
        for (const GUEST_SCENARIO* scenario = tables[table]; scenario->name != NULL; ++scenario) {
            if (strcmp(name, scenario->name) == 0) return scenario;
        }
    }
    return NULL;
}

int qor_EntryPoint(const HOST_CALL_TABLE* table) {
    Host = table;
    GuestPrint("Test guest kernel starting, host call table of %u bytes", table->Size);
    GUEST_CHECK(table->Size == sizeof(HOST_CALL_TABLE));
    char name[64] = "boot";
    GuestOption("qor.scenario", name, sizeof(name));
    const GUEST_SCENARIO* scenario = FindScenario(name);
    if (scenario == NULL) {
        GuestPrint("Unknown scenario %s", name);
        Host->DebugError(__FILE__, __LINE__);
    }
    GuestPrint("Running scenario %s", scenario->name);
    return scenario->run();
}

#pragma once
// The front-end benchmarks' user: preferences for the service with the test guest kernel (its input only counted,
// the agent's port forwarded) and a version record that agrees with the build's product tree, so the front-end goes
// straight to its console. frameBuffer: the Width and Height of the guest display.

#include <string>

#include "Platform/Constants.h"
#include "Tests/Support/TestSupport.h"

inline void WriteFrontendBenchUser(TestSupport::Sandbox& sandbox, int width, int height) {
    using namespace TestSupport;
    sandbox.writeGuid("BENCH");
    const std::string initrd = sandbox.root() + "/initrd";
    WriteFile(initrd, "initrd");
    const std::string tree = std::string(QOR_RUNTIME_DIR) + "/..";
    const RunResult treeVersion =
        RunPython("import plistlib, sys\nprint(plistlib.load(open(sys.argv[1], 'rb'))['CFBundleVersion'], end='')",
                  {tree + "/Info.plist"});
    sandbox.writePreferences(
        "{'Version': '" + treeVersion.out + "', 'RuntimeDir': '" QOR_RUNTIME_DIR "', 'Guests': {'Android': {"
        "'Memory': 134217728, 'Kernel': '" QOR_TEST_GUEST_KERNEL "', 'Initrd': '" + initrd + "', "
        "'BootParameters': 'qor.scenario=boot qor.input=quiet', 'Config': {}, "
        "'FrameBuffer': {'0': {'Width': " + std::to_string(width) + ", 'Height': " + std::to_string(height) +
        ", 'Depth': 16}}, 'Network': {'0': {'InboundRules': ['tcp:9999']}}}}}");
    const std::string record = Qor::StandardizePath(Qor::kInstalledVersionFile);
    RunProgram({"/bin/mkdir", "-p", record.substr(0, record.rfind('/'))});
    WriteFile(record, treeVersion.out);
}

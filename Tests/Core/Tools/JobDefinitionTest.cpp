/*
 * Checks how Jobs::ReadJobFile turns a property list into a job definition or an error text. The
 * table test has Python write each dictionary as XML and as binary, then expects the same outcome
 * from both files. The other test reads one job with many optional keys set, followed by a missing
 * and a cut-off file. After a successful read the tests free the property list they were handed.
 */
#include <gtest/gtest.h>

#include "Core/Tools/Jobs/JobDefinition.h"
#include "Tests/Support/TestSupport.h"

using namespace TestSupport;

namespace {

// When error is set, the program and arguments are not compared and stay empty.
struct ParseCase {
    std::string literal;  // the job file, as Python's plistlib writes this dictionary
    std::string error;    // empty: parses
    std::string program;
    std::vector<std::string> arguments;
};

}  // namespace

TEST(JobDefinition, JobFilesAsPlistlibWritesThem) {
    // Program alone also becomes the only argument, and ProgramArguments alone gives the program
    // by its first entry. With both, Program is what runs and the first argument is just the name
    // it is shown. A label becomes part of file names in the jobs directory, so one with slashes,
    // "..", or no characters is refused.
    const std::vector<ParseCase> cases = {
        {"{'Label': 'a.b', 'Program': '/bin/true'}", "", "/bin/true", {"/bin/true"}},
        {"{'Label': 'a.b', 'ProgramArguments': ['tool', '-x']}", "", "tool", {"tool", "-x"}},
        {"{'Label': 'a.b', 'Program': '/opt/p', 'ProgramArguments': ['shown-name', 'arg']}", "", "/opt/p",
         {"shown-name", "arg"}},
        {"{'Label': 'a.b', 'Program': '/p', 'Unknown': [1, {'x': 2}], 'KeepAlive': True}", "", "/p", {"/p"}},
        {"{'Program': '/p'}", "the job file has no Label string", "", {}},
        {"{'Label': 5, 'Program': '/p'}", "the job file has no Label string", "", {}},
        {"{'Label': 'a/../../b', 'Program': '/p'}", "the label 'a/../../b' cannot name a job", "", {}},
        {"{'Label': '..', 'Program': '/p'}", "the label '..' cannot name a job", "", {}},
        {"{'Label': ''}", "the label '' cannot name a job", "", {}},
        {"{'Label': 'a'}", "the job names no program (Program or ProgramArguments)", "", {}},
        {"{'Label': 'a', 'ProgramArguments': []}", "the job names no program (Program or ProgramArguments)", "", {}},
        {"{'Label': 'a', 'ProgramArguments': ['x', 1]}", "ProgramArguments must be an array of strings", "", {}},
        {"{'Label': 'a', 'Program': b'/p'}", "Program must be a string", "", {}},
        {"{'Label': 'a', 'Program': '/p', 'StartInterval': -1}", "StartInterval must be a number of seconds", "", {}},
        {"{'Label': 'a', 'Program': '/p', 'StartInterval': 1.5}", "StartInterval must be a number of seconds", "", {}},
        {"{'Label': 'a', 'Program': '/p', 'RunAtLoad': 1}", "RunAtLoad must be a Boolean", "", {}},
        {"{'Label': 'a', 'Program': '/p', 'EnvironmentVariables': {'A': 1}}",
         "EnvironmentVariables must be a dictionary of strings", "", {}},
        {"['Label', 'a']", "The root of the property list is not a dictionary", "", {}},
    };
    // Python's plistlib writes every case in both formats at once.
    Sandbox sandbox;
    std::vector<std::string> args;
    // Paths and literals alternate, as the script's two slices expect. Case 0 passes <root>/0 and
    // its literal, from which the script makes 0.xml and 0.bin.
    for (size_t i = 0; i < cases.size(); ++i) args.insert(args.end(), {sandbox.root() + "/" + std::to_string(i), cases[i].literal});
    // The literals are evaluated as Python because they use values such as b'/p' and True; the
    // bytes become a data element, which is how a Program of the wrong type is made.
    const RunResult written = RunPython(
        "import plistlib, sys\n"
        "for path, literal in zip(sys.argv[1::2], sys.argv[2::2]):\n"
        "    for suffix, fmt in (('.xml', plistlib.FMT_XML), ('.bin', plistlib.FMT_BINARY)):\n"
        "        with open(path + suffix, 'wb') as f:\n"
        "            plistlib.dump(eval(literal), f, fmt=fmt)\n",
        args);
    // Stops here if the files were not written, since each case would otherwise fail with a
    // misleading read error.
    ASSERT_EQ(written.status, 0) << written.err;
    for (size_t i = 0; i < cases.size(); ++i) {
        const ParseCase& c = cases[i];
        for (const char* suffix : {".xml", ".bin"}) {
            // Names the literal and the format, so a failure in just one of the two formats can be
            // seen.
            SCOPED_TRACE(c.literal + suffix);
            const std::string path = sandbox.root() + "/" + std::to_string(i) + suffix;
            Jobs::JobDefinition job;
            plist_t root = nullptr;
            std::string error;
            const bool parsed = Jobs::ReadJobFile(path, &job, &root, &error);
            EXPECT_EQ(parsed, c.error.empty());
            if (!parsed) {
                EXPECT_EQ(error, c.error);
                continue;
            }
            // Reached only after a successful read, when root is the caller's to free. The job is
            // compared afterwards, so it must not depend on the tree.
            plist_free(root);
            EXPECT_EQ(job.program, c.program);
            EXPECT_EQ(job.arguments, c.arguments);
        }
    }
}

// The values all differ from what an absent key would give, so a key that is not read shows up.
TEST(JobDefinition, EveryKeyOfAFullJob) {
    Sandbox sandbox;
    const std::string path = sandbox.root() + "/job.plist";
    WritePlist(path,
               "{'Label': 'com.example.Full', 'ProgramArguments': ['/bin/prog', 'a b'], 'RunAtLoad': True,"
               " 'Disabled': True, 'StartInterval': 3600, 'WorkingDirectory': '/var',"
               " 'StandardOutPath': '/o', 'StandardErrorPath': '/e', 'EnvironmentVariables': {'K': 'v', 'L': ''}}");
    Jobs::JobDefinition job;
    plist_t root = nullptr;
    std::string error;
    ASSERT_TRUE(Jobs::ReadJobFile(path, &job, &root, &error)) << error;
    plist_free(root);
    EXPECT_EQ(job.label, "com.example.Full");
    EXPECT_TRUE(job.runAtLoad);
    EXPECT_TRUE(job.disabled);
    EXPECT_EQ(job.startInterval, 3600u);
    EXPECT_EQ(job.workingDirectory, "/var");
    EXPECT_EQ(job.standardOutPath, "/o");
    EXPECT_EQ(job.standardErrorPath, "/e");
    // The vector compares the order as well, and L shows that a variable with an empty value is
    // kept and not dropped.
    const std::vector<std::pair<std::string, std::string>> environment = {{"K", "v"}, {"L", ""}};
    EXPECT_EQ(job.environment, environment);

    // Unreadable and unparsable files.
    EXPECT_FALSE(Jobs::ReadJobFile(sandbox.root() + "/missing.plist", &job, &root, &error));
    EXPECT_EQ(error, "cannot read the job file");
    // The text breaks off inside the dictionary. The file can be read but not parsed, which must
    // give another message than the missing file above.
    WriteFile(path, "<plist><dict><key>Label</key>");
    EXPECT_FALSE(Jobs::ReadJobFile(path, &job, &root, &error));
    EXPECT_EQ(error, "The data is not a property list in XML or binary format");
}

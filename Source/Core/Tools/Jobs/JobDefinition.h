#pragma once
// A job as its job file (a launch-agent property list) describes it. The keys read here are those of the
// system's job files; every other key is ignored.
//
//   Label                 string, required: names the job (no "/", no leading ".")
//   Program               string: the program to run; default ProgramArguments[0]
//   ProgramArguments      array of strings: argv; default { Program }
//   RunAtLoad             Boolean: run once when the job is loaded
//   StartInterval         integer: run every so many seconds while loaded
//   Disabled              Boolean: not loaded unless forced
//   WorkingDirectory      string: default "/"
//   StandardOutPath, StandardErrorPath   strings: files the output is appended to; default /dev/null
//   EnvironmentVariables  dictionary of strings, added to the environment the job inherits

#include <plist/plist.h>

#include <string>
#include <utility>
#include <vector>

namespace Jobs {

struct JobDefinition {
    std::string label;
    std::string program;
    std::vector<std::string> arguments;
    bool runAtLoad = false;
    bool disabled = false;
    unsigned startInterval = 0;  // seconds; 0: not periodic
    std::string workingDirectory = "/";
    std::string standardOutPath;
    std::string standardErrorPath;
    std::vector<std::pair<std::string, std::string>> environment;
};

// A label that can name a file in the jobs directory.
bool IsValidLabel(const std::string& label);

// Reads and parses a job file (XML or binary); the parsed property list is returned in root (freed by the caller)
// so that it can be kept as loaded.
bool ReadJobFile(const std::string& path, JobDefinition* job, plist_t* root, std::string* error);

}  // namespace Jobs

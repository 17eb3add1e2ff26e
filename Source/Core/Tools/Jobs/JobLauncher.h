#pragma once
// Starting one run of a job. The job runs detached from whoever asked for it: its own session and process-group
// leader, standard input from /dev/null, its output where the job says, no descriptor of the caller, default
// signal handling. A small monitor process is its parent: it reaps the job (there may be no init that does) and
// records the run in the jobs directory, so that one label never has two runs at once.

#include <string>

#include "Core/Tools/Jobs/JobDefinition.h"

namespace Jobs {

// Called with the directory lock held. Returns once the job's program has been executed (the run is recorded as
// running by then) or has failed to start (false, with the reason).
bool Launch(const std::string& directory, const JobDefinition& job, std::string* error);

}  // namespace Jobs

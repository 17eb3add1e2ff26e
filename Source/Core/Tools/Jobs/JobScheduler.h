#pragma once
// Runs the periodic jobs (StartInterval): one scheduler process per user, started when a periodic job is loaded
// and none runs, ending by itself once no periodic job is loaded (or the jobs directory is gone). A run that is
// due while the job's previous run still goes on is skipped, as a start of a running job is.

#include <string>

namespace Jobs {

// Called with the directory lock held, after a periodic job was recorded as loaded.
void EnsureScheduler(const std::string& directory);

}  // namespace Jobs

#pragma once
// Starting the service when the console starts: Qor-Control of the runtime directory, run and waited for on a
// thread of its own so the console never blocks. With restart set, the running service is stopped (killed when
// stopping fails) and started anew; otherwise it is started only when none runs.

#include <string>

// Returns at once; the runs and their log lines happen on the thread.
void ConsoleServiceStart(const std::string& runtimeDirectory, bool restart);

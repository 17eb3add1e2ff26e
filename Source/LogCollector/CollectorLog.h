#pragma once
// The log collector writes to the system log (syslog(3), one line per message), not to the product's log files:
// those are what it collects. The lines also go to standard error.

void CollectorLogInit();
void CollectorLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

#pragma once
// The command line every benchmark program shares: named options, each a flag or a number, "--help" for the usage,
// and a usage line on standard error with exit status 2 for anything it does not know. Header-only, so that
// programs on either logger (the core one or the application one) can use it.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <unistd.h>

struct BenchOption {
    const char* name;  // "--runs"
    const char* help;
    long* value;       // a number option's value (its default when absent)
    bool* flag;        // or a flag, set when present
    long minimum = 0;  // numbers below are refused
};

inline void BenchUsage(FILE* out, const char* program, const char* purpose,
                       std::initializer_list<BenchOption> options) {
    fprintf(out, "usage: %s", program);
    for (const BenchOption& option : options) fprintf(out, " [%s%s]", option.name, option.flag != nullptr ? "" : " N");
    fprintf(out, "\n");
    if (out != stdout) return;
    fprintf(out, "Prints %s.\n", purpose);
    for (const BenchOption& option : options) {
        if (option.flag != nullptr) {
            fprintf(out, "  %-12s %s\n", option.name, option.help);
        } else {
            fprintf(out, "  %-12s %s (default %ld)\n", option.name, option.help, *option.value);
        }
    }
}

inline void ParseBenchArguments(int argc, char** argv, const char* program, const char* purpose,
                                std::initializer_list<BenchOption> options) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            BenchUsage(stdout, program, purpose, options);
            exit(0);
        }
        const BenchOption* match = nullptr;
        for (const BenchOption& option : options) {
            if (strcmp(argv[i], option.name) == 0) match = &option;
        }
        bool good = match != nullptr;
        const char* value = "";
        if (good && match->flag != nullptr) {
            *match->flag = true;
        } else if (good) {
            char* end = nullptr;
            errno = 0;
            value = i + 1 < argc ? argv[i + 1] : "";
            const long number = strtol(value, &end, 10);
            good = end != value && *end == '\0' && errno == 0 && number >= match->minimum;
            if (good) *match->value = number;
        }
        if (!good) {
            fprintf(stderr, "%s: bad argument '%s%s%s'\n", program, argv[i], *value != '\0' ? " " : "", value);
            BenchUsage(stderr, program, purpose, options);
            exit(2);
        }
        if (match->flag == nullptr) ++i;
    }
}

// One line on how busy the machine is, for reading the figures printed beside it: the 1-minute load average and the
// tasks running or ready to run now, against the processors online; "busy" once the average reaches their number.
inline void BenchPrintLoad(const char* when) {
    double average = 0;
    int runnable = 0;
    if (FILE* file = fopen("/proc/loadavg", "r")) {
        if (fscanf(file, "%lf %*f %*f %d", &average, &runnable) != 2) average = 0;
        fclose(file);
    }
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    printf("Machine %s: load average %.1f, %d tasks runnable, %ld processors: %s\n", when, average, runnable,
           processors, average >= static_cast<double>(processors) ? "busy" : "quiet");
}

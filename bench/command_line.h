#pragma once

// The command line of a benchmark.

#include <cstdlib>
#include <iostream>
#include <string>

#include "tree/logger.h"

namespace bench {

/// A benchmark's arguments. Fewer than `required` (after the program's name) print `usage` and
/// end the process with status 2. The logger is set to the warning level, so that what is timed
/// writes no lines.
class CommandLine {
public:
    CommandLine(int argc, char** argv, int required, const char* usage) : argc(argc), argv(argv) {
        if (argc - 1 < required) {
            std::cerr << usage << "\n";
            std::exit(2);
        }
        kdtree::getLogger()->set_level(spdlog::level::warn);
    }

    /// Argument `i` (1 is the first after the program's name); it must be given.
    std::string operator[](int i) const { return argv[i]; }

    /// Argument `i` as a count, or `fallback` where it is not given.
    std::size_t count(int i, std::size_t fallback) const { return i < argc ? std::stoul(argv[i]) : fallback; }

private:
    int argc;
    char** argv;
};

}  // namespace bench

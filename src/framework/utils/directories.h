// The directories a service starts from.
#pragma once

#include <span>
#include <string>

namespace plinth {

// The process's current directory, or "./" when it cannot be determined.
std::string GetWorkingDirectory();

// The value of the command-line option "-c" (configuration directory), or
// "./" when it is not given or empty. The process's arguments are read on the
// first call (from /proc/self/cmdline) and kept. Thread-safe; never fails.
std::string GetConfigurationDirectory();

// The value of option "c" among `args`, the arguments after the program name:
// "-c dir", "-c=dir", "--c dir" or "--c=dir", the last one winning. Options
// are read up to "--" or the first argument that is not an option; other
// options are skipped. Empty when the option is absent or has no value.
std::string ParseConfigurationDirectory(std::span<const std::string> args);

}  // namespace plinth

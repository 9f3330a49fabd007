// The directories a service starts from, and the command line that names
// the configuration directory.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plinth {

// The process's current directory, or "./" when it cannot be determined.
std::string GetWorkingDirectory();

// The value of the command-line option "-c" (configuration directory), or
// "./" when it is not given or empty. The process's arguments are read on the
// first call (from /proc/self/cmdline) and kept. Thread-safe; never fails and
// never ends the process: see ResolveConfigurationDirectory for what happens
// with "-help" and with options it does not know.
std::string GetConfigurationDirectory();

// The options of the command line, read by getopt_long_only(3): "-c dir",
// "-c=dir", "--c dir" and "--c=dir" alike, the last one winning; "-h",
// "-help" and "--help" ask for the usage. Options are read up to "--" or the
// first argument that is not an option.
struct CommandLine {
  std::string configDir;              // empty when "-c" is absent or has no value
  bool helpRequested = false;         // "-h", "-help", "--help"
  std::vector<std::string> problems;  // an unknown option, a "-c" without value
};

// Reads `args`, the arguments after the program name. Thread-safe (the
// reader's global state is guarded).
CommandLine ParseCommandLine(std::span<const std::string> args);

// The usage text of the options, in the form the hub's other services print:
//   Usage of enmira:
//     -c string
//       	Configuration directory.
std::string CommandLineUsage(std::string_view program);

// What GetConfigurationDirectory does with the process's arguments: the
// configuration directory ("./" when not given). A help request writes the
// usage to `err`; an option it does not know, or a "-c" without a value, is
// logged at warning level ("[plinth] Command line: flag provided but not
// defined: -x") and otherwise ignored. It never ends the process: whether a
// service asked for help should stop is the entry point's decision
// (ParseCommandLine tells it).
std::string ResolveConfigurationDirectory(std::string_view program,
                                          std::span<const std::string> args, std::ostream& err);

}  // namespace plinth

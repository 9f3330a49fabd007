/*
 * Reads the process's own arguments and turns them into a configuration directory through
 * getopt_long_only, whose global scanning state is guarded by one mutex. GetConfigurationDirectory
 * resolves the directory once into a function-local static, so every later call returns that first
 * answer. ParseCommandLine copies the arguments into a writable argv behind a placeholder program
 * name and collects problems instead of printing them. ResolveConfigurationDirectory logs those
 * problems, prints the usage on a help request and falls back to "./".
 */
#include "framework/utils/directories.h"

#include <getopt.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <vector>

#include "kovobus/util/log.h"

namespace plinth {
namespace {

// The process's arguments, program name first.
std::vector<std::string> ProcessCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    // Arguments are NUL-separated, each one ending in NUL, so "prog\0-c\0dir\0" gives three
    // arguments and no empty fourth; npos only happens when the last argument lacks its
    // terminator.
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return args;
}

// The values getopt_long_only returns for each option; they must differ from its own codes ':'
// (missing value) and '?' (unknown option), which fall to the default case.
enum OptionCode : int { kConfigDir = 'c', kHelp = 'h' };

// "c" is a long option so that getopt_long_only takes "-c", "--c", "-c=dir" and "--c=dir" alike;
// "-h" is accepted as an unambiguous prefix of "help". The all-null entry ends the table.
constexpr option kOptions[] = {
    {"c", required_argument, nullptr, kConfigDir},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

// getopt_long_only keeps its position in globals.
std::mutex& GetoptMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string GetWorkingDirectory() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec || dir.empty()) return "./";
  return dir.string();
}

std::string GetConfigurationDirectory() {
  // A function-local static is initialised once, even with concurrent first callers.
  static const std::string dir = [] {
    std::vector<std::string> args = ProcessCommandLine();
    // When /proc/self/cmdline cannot be read or is empty, the usage names "enmira".
    std::string program =
        args.empty() ? std::string("enmira") : std::filesystem::path(args[0]).filename().string();
    if (!args.empty()) args.erase(args.begin());
    return ResolveConfigurationDirectory(program, args, std::cerr);
  }();
  return dir;
}

CommandLine ParseCommandLine(std::span<const std::string> args) {
  // getopt_long_only works on a mutable argv with the program name first.
  std::vector<std::string> copies{"program"};
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(copies.size());

  CommandLine result;
  std::lock_guard lock(GetoptMutex());
  optind = 0;  // starts a fresh scan
  opterr = 0;  // problems are collected, not printed
  // "+": stop at the first argument that is not an option; ":": a missing
  // value is told apart from an unknown option. No short options: "-cdir"
  // is not "-c dir".
  for (;;) {
    int code = ::getopt_long_only(argc, argv.data(), "+:", kOptions, nullptr);
    if (code == -1) break;
    switch (code) {
      case kConfigDir:
        result.configDir = optarg;
        break;
      case kHelp:
        result.helpRequested = true;
        break;
      case ':':
        // A "-c" without value drops any earlier value, so "-c dir -c" resolves to "./".
        result.configDir.clear();
        // optind has already moved past the argument that failed, so optind - 1 indexes it in
        // copies, which includes the placeholder program name just as argv does.
        result.problems.push_back("flag needs an argument: " + copies[optind - 1]);
        break;
      default:
        result.problems.push_back("flag provided but not defined: " + copies[optind - 1]);
    }
  }
  return result;
}

std::string CommandLineUsage(std::string_view program) {
  return "Usage of " + std::string(program) + ":\n  -c string\n    \tConfiguration directory.\n";
}

std::string ResolveConfigurationDirectory(std::string_view program,
                                          std::span<const std::string> args, std::ostream& err) {
  CommandLine line = ParseCommandLine(args);
  for (const std::string& problem : line.problems) {
    kovobus::log::Warnf("[plinth] Command line: {}", problem);
  }
  if (line.helpRequested) err << CommandLineUsage(program);
  return line.configDir.empty() ? "./" : line.configDir;
}

}  // namespace plinth

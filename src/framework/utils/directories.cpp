#include "framework/utils/directories.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

namespace plinth {
namespace {

// The process's arguments after the program name.
std::vector<std::string> ProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace

std::string GetWorkingDirectory() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec || dir.empty()) return "./";
  return dir.string();
}

std::string GetConfigurationDirectory() {
  static const std::string dir = ParseConfigurationDirectory(ProcessArguments());
  return dir.empty() ? "./" : dir;
}

std::string ParseConfigurationDirectory(std::span<const std::string> args) {
  std::string value;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--" || arg.size() < 2 || arg[0] != '-') break;
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    std::string_view name = arg.substr(0, arg.find('='));
    if (name != "c") continue;
    if (name.size() < arg.size()) {
      value = arg.substr(name.size() + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      value.clear();
    }
  }
  return value;
}

}  // namespace plinth

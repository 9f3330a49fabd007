// Runs stored inputs through the fuzz targets, without libFuzzer: the
// corpus replay of the test suite.
//
//   fuzz_replay <target> <file or folder>...
//
// Every file named, and every file below every folder named, is one input.
// A failed property or a sanitizer report ends the program; otherwise it
// exits 0 after naming how many inputs ran.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace fuzz {
namespace {

std::map<std::string, TargetFn>& Targets() {
  static std::map<std::string, TargetFn> targets;
  return targets;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

Registration::Registration(const char* name, TargetFn fn) { Targets()[name] = fn; }

}  // namespace fuzz

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  auto& targets = fuzz::Targets();
  auto target = argc > 1 ? targets.find(argv[1]) : targets.end();
  if (argc < 3 || target == targets.end()) {
    std::fprintf(stderr, "usage: %s <target> <file or folder>...\ntargets:", argv[0]);
    for (const auto& [name, fn] : targets) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    std::error_code ec;
    if (fs::is_directory(argv[i], ec)) {
      for (const auto& entry : fs::recursive_directory_iterator(argv[i])) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else if (fs::is_regular_file(argv[i], ec)) {
      inputs.emplace_back(argv[i]);
    } else {
      std::fprintf(stderr, "%s: no such file or folder\n", argv[i]);
      return 2;
    }
  }
  std::sort(inputs.begin(), inputs.end());
  for (const fs::path& path : inputs) {
    // Named first, so that a report without the input's text still tells which file it was.
    std::fprintf(stderr, "%s\n", path.c_str());
    std::string bytes = fuzz::ReadFile(path);
    // A copy of exactly the input's size, so that reading past its end is
    // caught as in a fuzzing run.
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    target->second(data.data(), data.size());
  }
  std::printf("%s: %zu inputs\n", argv[1], inputs.size());
  return inputs.empty() ? 1 : 0;
}

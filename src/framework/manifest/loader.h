// Loads the app manifest: data/app-manifest.json laid over
// defaults/app-manifest.json under the working directory. Every Load reads
// the files afresh; the loader never writes them.
#pragma once

#include <string>
#include <utility>

#include "framework/storage/storage.h"
#include "kovobus/util/error.h"

namespace plinth::manifest {

inline constexpr const char* kManifestFile = "app-manifest.json";

// `M` is the manifest record (any record the storage can read).
template <typename M>
class Loader {
 public:
  explicit Loader(std::string workDir) : workDir_(std::move(workDir)) {}

  kovobus::Result<M> Load() const {
    auto s = storage::New<M>(M{}, workDir_, kManifestFile);
    if (auto loaded = s->Load(); !loaded) {
      return kovobus::Fail(kovobus::Wrap(loaded.error(), "manifest loader: failed to load the manifest: {}"));
    }
    return s->Model();
  }

 private:
  std::string workDir_;
};

template <typename M>
Loader<M> NewLoader(std::string workDir) {
  return Loader<M>(std::move(workDir));
}

}  // namespace plinth::manifest

// File-backed storage of one persisted record (the "model").
//
// Files, for working directory W and file name N:
//   data      W/data/N      written by Save, read by Load
//   backup    W/data/N.bak  the previous data file, written before every Save
//   defaults  W/defaults/N  read-only; read first by Load and by Reset (New only)
//
// The data file is JSON indented with one tab, without a trailing newline.
// Reading decodes over the model's present contents, so keys missing in a file
// keep their values: defaults first, then the data file over them.
//
// Save never leaves a partial data file, even when the process or the machine
// dies during it: the new contents go to a temporary file that is flushed to
// disk and then renamed over the data file, and the directory is flushed too.
// The backup is written the same way, before the data file. Files are created
// 0600 and missing directories 0700 (before the umask): the configuration file
// holds the broker password and the supplier's tokens.
//
// Thread safety: Load, Save and Reset serialise on the storage's own mutex.
// Model() is not locked: the model's owner guards its fields and calls Save
// while holding its own lock (lock order: owner's lock, then storage's).
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/storage/record_json.h"
#include "kovobus/util/error.h"
#include "kovobus/util/json_parse.h"

namespace plinth::storage {

// The error of a failed decode. A parse error's text normally quotes the last
// token read, which may be a piece of a token or password: it is left out
// (the error still names line and column).
kovobus::Error DecodeFailure(const std::exception& e);

// Decodes the file contents `bytes` over `model`: keys missing in `bytes` keep
// the model's values. On failure the model is unchanged and the error is the
// decoder's own text, without any part of `bytes` (see DecodeFailure). A model
// that is a JSON object takes only a JSON object. Text nested deeper than
// kovobus::json::kMaxDepth levels is refused.
template <typename Json = RecordJson, typename T>
kovobus::Result<> DecodeOver(const std::string& bytes, T& model) {
  try {
    Json file = kovobus::json::ParseBounded<Json>(bytes);
    // Decoding into a copy keeps the model whole when the file fails half-way.
    T updated = model;
    // The file is laid over the model's own JSON, so that a record whose
    // from_json wants every key (nlohmann's macros) keeps missing ones too.
    Json current = updated;
    if (current.is_object()) {
      if (!file.is_object()) {
        return kovobus::Failf("cannot decode {} into object", file.type_name());
      }
      current.update(file, /*merge_objects=*/true);
    } else {
      current = std::move(file);
    }
    current.get_to(updated);
    model = std::move(updated);
    return {};
  } catch (const std::exception& e) {
    return kovobus::Fail(DecodeFailure(e));
  }
}

// The file contents for `model`: JSON indented with one tab.
template <typename Json = RecordJson, typename T>
kovobus::Result<std::string> EncodeModel(const T& model) {
  try {
    Json j = model;
    // Text that is not valid UTF-8 is written with replacement characters
    // rather than making every later save fail.
    return j.dump(1, '\t', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return kovobus::Fail(kovobus::Error(e.what()));
  }
}

// The model-independent part: paths and the load/save/reset rules. Code that
// only loads, saves or resets a storage may hold it through this type.
class FileStorage {
 public:
  virtual ~FileStorage() = default;
  FileStorage(const FileStorage&) = delete;
  FileStorage& operator=(const FileStorage&) = delete;

  // Reads defaults, then the data file (falling back to its backup, then to
  // the defaults alone). Fails when no file exists and a defaults path is set;
  // without one the model keeps its values. On failure the model keeps what
  // the files read before the failing one gave it.
  kovobus::Result<> Load();

  // Writes the model to the data file after copying the previous data file to
  // the backup. A failed Save leaves the previous data file in place.
  kovobus::Result<> Save();

  // Deletes the data and backup files and reads the defaults into the model.
  // Without defaults the model in memory is left as it is. With a defaults
  // path whose file is missing nothing is deleted.
  kovobus::Result<> Reset();

  const std::string& DataPath() const { return data_path_; }
  const std::string& BackupPath() const { return backup_path_; }
  const std::string& DefaultsPath() const { return defaults_path_; }  // empty: none

 protected:
  FileStorage(std::string_view work_dir, std::string_view file_name, bool with_defaults);

  // Decodes `bytes` over the model; on failure the model is unchanged (see
  // DecodeOver).
  virtual kovobus::Result<> Decode(const std::string& bytes) = 0;
  // The file contents for the model.
  virtual kovobus::Result<std::string> Encode() const = 0;

 private:
  kovobus::Result<> Read(const std::string& path);
  kovobus::Result<> ReadWithBackupFallback();

  std::mutex mu_;
  const std::string data_path_;
  const std::string backup_path_;
  const std::string defaults_path_;
};

// The storage of a record of type T. T is any copyable record with
// `to_json`/`from_json` for `Json` (see record_json.h for writing them so
// that decoding keeps the values of missing keys).
template <typename T, typename Json = RecordJson>
class Storage final : public FileStorage {
 public:
  Storage(T model, std::string_view work_dir, std::string_view file_name, bool with_defaults)
      : FileStorage(work_dir, file_name, with_defaults), model_(std::move(model)) {}

  // The model; the same object for the storage's whole life.
  T& Model() { return model_; }
  const T& Model() const { return model_; }

 protected:
  kovobus::Result<> Decode(const std::string& bytes) override {
    return DecodeOver<Json>(bytes, model_);
  }

  kovobus::Result<std::string> Encode() const override { return EncodeModel<Json>(model_); }

 private:
  T model_;
};

// A storage with a defaults file: W/data/N, W/data/N.bak, W/defaults/N.
// Touches no file.
template <typename T, typename Json = RecordJson>
std::shared_ptr<Storage<T, Json>> New(T model, std::string_view work_dir,
                                      std::string_view file_name) {
  return std::make_shared<Storage<T, Json>>(std::move(model), work_dir, file_name, true);
}

// A storage without defaults: W/data/N, W/data/N.bak. Touches no file.
template <typename T, typename Json = RecordJson>
std::shared_ptr<Storage<T, Json>> NewState(T model, std::string_view work_dir,
                                           std::string_view file_name) {
  return std::make_shared<Storage<T, Json>>(std::move(model), work_dir, file_name, false);
}

}  // namespace plinth::storage

/*
 * Tests file-backed storage of a Sample model under a working directory: New also reads a defaults
 * file, NewState does not. Load reads the defaults, then the data file over them. If the data file
 * cannot be decoded, Load falls back to the backup and then to the defaults, and a file that fails
 * part way changes nothing. Save encodes the model, keeps the previous file as the backup and
 * makes private files and directories. Reset removes the data file, the backup and any .tmp
 * leftovers, then rereads the defaults if they exist. Other tests cover error texts, hiding
 * credential values in decode errors, refusing very deep nesting, and a saving process killed at
 * random moments.
 */
#include "framework/storage/storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace plinth::storage {
namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::ReadFile;
using testing_support::TempDir;

// Only a, b and text are persisted; refuse_encoding lets a test make to_json throw, and operator==
// ignores it so it never affects comparisons.
struct Sample {
  int a = 0;
  int b = 0;
  std::string text;
  bool refuse_encoding = false;  // not persisted

  friend bool operator==(const Sample& x, const Sample& y) {
    return x.a == y.a && x.b == y.b && x.text == y.text;
  }
};

// Throwing before j is touched is how SaveErrors makes an encode fail, so it can check that the
// previous file survives.
void to_json(RecordJson& j, const Sample& s) {
  if (s.refuse_encoding) throw std::runtime_error("refused");
  j = RecordJson::object();
  WriteKey(j, "a", s.a);
  WriteKey(j, "b", s.b);
  WriteKey(j, "text", s.text);
}

// A missing key leaves its field unchanged, which is what lets the data file be read over the
// defaults.
void from_json(const RecordJson& j, Sample& s) {
  ReadKey(j, "a", s.a);
  ReadKey(j, "b", s.b);
  ReadKey(j, "text", s.text);
}

// Creates any missing parent directories, then overwrites the file with the exact bytes given;
// binary mode prevents line-ending translation.
void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Masking with 0777 keeps only permission bits so results compare directly with 0600 and 0700; if
// stat fails the zeroed struct gives 0.
unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class StorageTest : public ::testing::Test {
 protected:
  // Expected layout under the temporary directory: data/<name>, data/<name>.bak and
  // defaults/<name>.
  fs::path Data() const { return dir_ / "data/sample.json"; }
  fs::path Backup() const { return dir_ / "data/sample.json.bak"; }
  fs::path Defaults() const { return dir_ / "defaults/sample.json"; }

  // New gives a storage that consults defaults/sample.json; NewState gives one whose DefaultsPath
  // is empty, as JoinsAndCleansPaths shows.
  auto WithDefaults(Sample initial = {}) {
    return New(initial, dir_.Path().string(), "sample.json");
  }
  auto WithoutDefaults(Sample initial = {}) {
    return NewState(initial, dir_.Path().string(), "sample.json");
  }

  TempDir dir_;
};

TEST(StoragePathsTest, JoinsAndCleansPaths) {
  struct Case {
    std::string work_dir;
    bool defaults;
    std::string data, backup, defaults_path;
  };
  // The working directory is cleaned lexically: a trailing slash is dropped, "./" yields relative
  // paths, and "/opt//app/../srv/." becomes /opt/srv.
  const Case cases[] = {
      {"/opt/app", false, "/opt/app/data/adapter.json", "/opt/app/data/adapter.json.bak", ""},
      {"/opt/app/", true, "/opt/app/data/adapter.json", "/opt/app/data/adapter.json.bak",
       "/opt/app/defaults/adapter.json"},
      {"./", true, "data/adapter.json", "data/adapter.json.bak", "defaults/adapter.json"},
      {"/opt//app/../srv/.", false, "/opt/srv/data/adapter.json", "/opt/srv/data/adapter.json.bak",
       ""},
  };
  for (const auto& c : cases) {
    auto s = c.defaults ? New(Sample{}, c.work_dir, "adapter.json")
                        : NewState(Sample{}, c.work_dir, "adapter.json");
    EXPECT_EQ(s->DataPath(), c.data) << c.work_dir;
    EXPECT_EQ(s->BackupPath(), c.backup) << c.work_dir;
    EXPECT_EQ(s->DefaultsPath(), c.defaults_path) << c.work_dir;
  }
}

TEST_F(StorageTest, LoadWithoutAnyFile) {
  auto with_defaults = WithDefaults();
  // With a defaults path and no file at either path, Load fails and lists both paths, data first;
  // without defaults a missing file is not an error and the initial model stays.
  auto loaded = with_defaults->Load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Text(), "storage: no configuration files were found at paths: " +
                                       Data().string() + ", " + Defaults().string());

  auto state = WithoutDefaults(Sample{7, 8, "initial"});
  ASSERT_TRUE(state->Load());
  EXPECT_EQ(state->Model(), (Sample{7, 8, "initial"}));
}

TEST_F(StorageTest, LoadReadsDataOverDefaults) {
  WriteText(Defaults(), R"({"a": 1, "b": 2})");
  WriteText(Data(), R"({"b": 3})");
  // a comes from the defaults (1), b from the data file (3), and text appears in neither file, so
  // it keeps "kept".
  auto s = WithDefaults(Sample{0, 0, "kept"});
  ASSERT_TRUE(s->Load());
  EXPECT_EQ(s->Model(), (Sample{1, 3, "kept"}));
}

// A file that does not parse, and one whose JSON is not an object, are
// equally unusable: the backup, then the defaults take over.
TEST_F(StorageTest, LoadFallsBackToBackupThenDefaults) {
  struct Case {
    std::string file;
    std::string reason;  // the start of what the decoder says
  };
  // The first file fails in the parser, so only the common prefix of the error is checked; the
  // others parse but are not objects.
  const Case cases[] = {
      {"{not json", ""},
      {"[1, 2]", "cannot decode array into object"},
      {"null", "cannot decode null into object"},
      {"\"text\"", "cannot decode string into object"},
      {"5", "cannot decode number into object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    LogCapture logs;
    WriteText(Data(), c.file);
    WriteText(Backup(), R"({"a": 5})");
    WriteText(Defaults(), R"({"a": 1, "b": 2})");
    auto s = WithDefaults();
    ASSERT_TRUE(s->Load());
    // The backup's a=5 is read over the defaults' a=1, b=2, giving {5, 2, ""}.
    EXPECT_EQ(s->Model(), (Sample{5, 2, ""}));
    auto fallback = logs.WithMessage("storage: failed to read the configuration file at path " +
                                     Data().string() + ", falling back to last backup");
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].level, kovobus::log::Level::kError);
    EXPECT_TRUE(fallback[0].fields["error"].starts_with(
        "storage: cannot unmarshal a configuration file from path " + Data().string() +
        " with contents '" + c.file + "': " + c.reason))
        << fallback[0].fields["error"];

    // Without a usable backup the defaults alone remain.
    fs::remove(Backup());
    // With the backup gone, the data file's failure falls straight through to the defaults, and
    // the log line says so.
    auto again = WithDefaults();
    ASSERT_TRUE(again->Load());
    EXPECT_EQ(again->Model(), (Sample{1, 2, ""}));
    EXPECT_EQ(logs.WithMessage("storage: failed to read the configuration file at path " +
                               Data().string() + ", falling back to defaults")
                  .size(),
              1u);
  }
}

TEST_F(StorageTest, AFileThatFailsHalfWayChangesNothing) {
  // "a" decodes, "b" does not: what the defaults gave must survive whole.
  LogCapture logs;
  WriteText(Defaults(), R"({"a": 1, "b": 2})");
  WriteText(Data(), R"({"a": 9, "b": "two"})");
  auto s = WithDefaults();
  // With no backup, the data file's failure falls back to the defaults, so Load still succeeds.
  ASSERT_TRUE(s->Load());
  EXPECT_EQ(s->Model(), (Sample{1, 2, ""}));
}

// Code that copies, merges and decodes the parsed file recurses once per
// level: a file nested deeper than kovobus::json::kMaxDepth is refused before
// it could overflow the stack, and the model keeps what it had.
TEST_F(StorageTest, DeeplyNestedFilesAreRefused) {
  // Builds a valid array nested levels deep: levels opening brackets followed by as many closing
  // ones.
  const auto nested = [](int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  struct Case {
    const char* name;
    std::string file;
    bool loads;
  };
  // 500 levels is under the 512 limit named in the error and loads even under an unknown key;
  // 100000 levels is refused wherever it sits, including under a key Sample never reads.
  const Case cases[] = {
      {"500 levels under an unknown key", R"({"a": 5, "other": )" + nested(500) + "}", true},
      {"100000 levels under an unknown key", R"({"a": 5, "other": )" + nested(100000) + "}", false},
      {"100000 levels under a known key", R"({"a": )" + nested(100000) + "}", false},
      {"100000 levels at the top", nested(100000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(Data(), c.file);
    auto s = WithoutDefaults(Sample{1, 2, "kept"});
    auto loaded = s->Load();
    if (c.loads) {
      ASSERT_TRUE(loaded) << loaded.error().Text();
      EXPECT_EQ(s->Model(), (Sample{5, 2, "kept"}));
      continue;
    }
    ASSERT_FALSE(loaded);
    // The error quotes the whole file, so only its end is checked, and on failure just 200
    // characters from each end are printed.
    EXPECT_TRUE(loaded.error().Text().ends_with(
        ": [json.exception.parse_error.101] parse error: JSON nested deeper than 512 levels"))
        << loaded.error().Text().substr(0, 200) << "..."
        << loaded.error().Text().substr(loaded.error().Text().size() - 200);
    EXPECT_EQ(s->Model(), (Sample{1, 2, "kept"}));
  }
}

TEST_F(StorageTest, LoadErrorsWithoutDefaults) {
  WriteText(Data(), "[1,");
  // With neither defaults nor a backup, an unparsable data file is a Load error that quotes the
  // file contents.
  auto no_backup = WithoutDefaults();
  auto loaded = no_backup->Load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().Text().starts_with(
      "storage: cannot unmarshal a configuration file from path " + Data().string() +
      " with contents '[1,': "))
      << loaded.error().Text();

  // When the backup fails too, the error names the backup path and includes the decoder's problem
  // and key.
  WriteText(Backup(), R"({"a": "x"})");
  auto bad_backup = WithoutDefaults();
  loaded = bad_backup->Load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().Text().starts_with(
      "storage: cannot unmarshal a configuration file from path " + Backup().string()))
      << loaded.error().Text();
  EXPECT_NE(loaded.error().Text().find("cannot decode string into integer at key a"),
            std::string::npos)
      << loaded.error().Text();
}

// A configuration file holds the broker password and the supplier's tokens;
// when it fails to decode, neither the fallback lines nor the returned error
// may show them, whatever shape the broken file has.
TEST_F(StorageTest, DecodeErrorsNeverShowCredentials) {
  const std::string kAccess = "eyJhbGciOiJIUzI1NiJ9.YWNjZXNz";
  const std::string kRefresh = "r-9f8e7d6c5b4a";
  const std::string kPassword = "hunter2-mqtt";
  struct Case {
    const char* name;
    std::string file;
    std::string shown;  // the contents as the error shows them
  };
  // Each case breaks the file a different way; shown is the expected text with each credential
  // value replaced by <redacted>, and the unquoted value in the last case comes out quoted.
  const Case cases[] = {
      {"valid JSON, one mistyped value",
       "{\n\t\"a\": \"x\",\n\t\"access_token\": \"" + kAccess + "\",\n\t\"refresh_token\": \"" +
           kRefresh + "\",\n\t\"mqtt_server_password\": \"" + kPassword + "\"\n}",
       "{\n\t\"a\": \"x\",\n\t\"access_token\": \"<redacted>\",\n\t\"refresh_token\": "
       "\"<redacted>\",\n\t\"mqtt_server_password\": \"<redacted>\"\n}"},
      {"truncated inside a token", R"({"a": 1, "access_token": ")" + kAccess,
       R"({"a": 1, "access_token": "<redacted>")"},
      {"control byte inside a token", "{\"refresh_token\": \"" + kRefresh + "\n\"}",
       R"({"refresh_token": "<redacted>"})"},
      {"unquoted key", "{mqtt_server_password: " + kPassword + "}",
       R"({mqtt_server_password: "<redacted>"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    WriteText(Data(), c.file);
    WriteText(Defaults(), R"({"a": 1})");
    // The first Load falls back to the defaults and logs one line; after the defaults are removed,
    // the same file makes the second Load return an error.
    ASSERT_TRUE(WithDefaults()->Load());
    fs::remove(Defaults());
    auto loaded = WithoutDefaults()->Load();
    ASSERT_FALSE(loaded);

    std::vector<std::string> texts = {loaded.error().Text()};
    for (const auto& line : logs.Entries()) {
      texts.push_back(line.message);
      for (const auto& [key, value] : line.fields) texts.push_back(value);
    }
    ASSERT_EQ(texts.size(), 3u) << "the error and one fallback line with its error field";
    for (const std::string& text : texts) {
      for (const std::string& secret : {kAccess, kRefresh, kPassword}) {
        // Only the first 8 characters are searched for, so even a partly shown value is caught.
        EXPECT_EQ(text.find(secret.substr(0, 8)), std::string::npos) << text;
      }
    }
    EXPECT_TRUE(loaded.error().Text().starts_with(
        "storage: cannot unmarshal a configuration file from path " + Data().string() +
        " with contents '" + c.shown + "': "))
        << loaded.error().Text();
  }
}

TEST_F(StorageTest, UncheckablePathIsALoadError) {
  // A file where the working directory should be: the data file's status
  // cannot be asked for.
  WriteText(dir_ / "blocked", "");
  const std::string data = (dir_ / "blocked/data/sample.json").string();
  auto loaded = NewState(Sample{}, (dir_ / "blocked").string(), "sample.json")->Load();
  ASSERT_FALSE(loaded);
  // Load reports the failed stat with its system error instead of treating the file as missing.
  EXPECT_EQ(loaded.error().Text(),
            "storage: cannot verify existence of a configuration file at path " + data + ": stat " +
                data + ": not a directory");
}

TEST_F(StorageTest, DirectoryAtDataPathCountsAsMissing) {
  // A directory at the data path is treated as no file: without defaults the initial model stays,
  // and with defaults they are used.
  fs::create_directories(Data());
  auto state = WithoutDefaults(Sample{4, 0, ""});
  ASSERT_TRUE(state->Load());
  EXPECT_EQ(state->Model().a, 4);

  WriteText(Defaults(), R"({"a": 1})");
  auto with_defaults = WithDefaults();
  ASSERT_TRUE(with_defaults->Load());
  EXPECT_EQ(with_defaults->Model().a, 1);
}

TEST_F(StorageTest, SaveWritesPrivateFilesAndKeepsABackup) {
  auto s = WithoutDefaults(Sample{1, 2, "first"});
  // On the first save there is no earlier file, so no backup is made; the directory gets 0700 and
  // the file 0600.
  ASSERT_TRUE(s->Save());
  EXPECT_EQ(ReadFile(Data()), "{\n\t\"a\": 1,\n\t\"b\": 2,\n\t\"text\": \"first\"\n}");
  EXPECT_FALSE(fs::exists(Backup()));
  EXPECT_EQ(ModeOf(dir_ / "data"), 0700u);
  EXPECT_EQ(ModeOf(Data()), 0600u);

  s->Model() = Sample{3, 4, "second"};
  // The second save turns the previous file into the backup, with the same private mode.
  ASSERT_TRUE(s->Save());
  EXPECT_EQ(ReadFile(Backup()), "{\n\t\"a\": 1,\n\t\"b\": 2,\n\t\"text\": \"first\"\n}");
  EXPECT_EQ(ReadFile(Data()), "{\n\t\"a\": 3,\n\t\"b\": 4,\n\t\"text\": \"second\"\n}");
  EXPECT_EQ(ModeOf(Backup()), 0600u);
  // Exactly two entries means the temporary file used during saving is not left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "data"), fs::directory_iterator()), 2)
      << "only the data file and its backup";

  auto reloaded = WithoutDefaults();
  ASSERT_TRUE(reloaded->Load());
  EXPECT_EQ(reloaded->Model(), (Sample{3, 4, "second"}));
}

TEST_F(StorageTest, SaveReplacesALeftoverOfAnInterruptedSave) {
  // A leftover .tmp file with wider permissions must be replaced, and its 0644 mode must not carry
  // over to the data file.
  WriteText(dir_ / "data/sample.json.tmp", "{\"a\": 1");
  fs::permissions(dir_ / "data/sample.json.tmp", fs::perms(0644));
  auto s = WithoutDefaults(Sample{2, 0, ""});
  ASSERT_TRUE(s->Save());
  EXPECT_FALSE(fs::exists(dir_ / "data/sample.json.tmp"));
  EXPECT_EQ(ModeOf(Data()), 0600u);
}

TEST_F(StorageTest, SaveErrors) {
  // A file where the working directory should be: no directory can be made.
  WriteText(dir_ / "blocked", "");
  auto blocked = NewState(Sample{}, (dir_ / "blocked").string(), "sample.json");
  auto saved = blocked->Save();
  ASSERT_FALSE(saved);
  const std::string data_dir = (dir_ / "blocked/data").string();
  // The mkdir error names the blocking file, not the data directory that was being created.
  EXPECT_EQ(saved.error().Text(), "storage: cannot create a configuration directory at path " +
                                      data_dir + ": mkdir " + (dir_ / "blocked").string() +
                                      ": not a directory");

  // A model that cannot be encoded leaves the previous file in place.
  auto s = WithoutDefaults(Sample{1, 0, ""});
  ASSERT_TRUE(s->Save());
  s->Model().refuse_encoding = true;
  saved = s->Save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text(), "storage: cannot marshal a configuration file at path " +
                                      Data().string() + ": refused");
  auto reloaded = WithoutDefaults();
  ASSERT_TRUE(reloaded->Load());
  // The failed encode left the first saved file in place, so it still loads with a=1.
  EXPECT_EQ(reloaded->Model().a, 1);

  // A directory at the data path cannot be replaced by the file.
  fs::remove(Data());
  // A non-empty directory cannot be replaced by the rename that completes a save, so Save fails at
  // that step.
  fs::create_directories(Data() / "inside");
  s->Model().refuse_encoding = false;
  saved = s->Save();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Text().starts_with(
      "storage: cannot save a configuration file at path " + Data().string() + ": rename "))
      << saved.error().Text();
}

TEST_F(StorageTest, Reset) {
  // Defaults path set but its file is missing: nothing is deleted.
  auto s = WithDefaults(Sample{1, 1, "x"});
  // Two saves, so both the data file and its backup exist before Reset.
  ASSERT_TRUE(s->Save());
  ASSERT_TRUE(s->Save());
  auto reset = s->Reset();
  // Reset fails before deleting anything when the defaults file is missing.
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().Text(),
            "storage: cannot reset as the default configuration file at path " +
                Defaults().string() + " is not found");
  EXPECT_TRUE(fs::exists(Data()));
  EXPECT_TRUE(fs::exists(Backup()));

  // With defaults: both files go, with the leftovers of an interrupted save
  // (they may hold the tokens), and the defaults are read over the model.
  WriteText(Defaults(), R"({"a": 10})");
  const fs::path leftovers[] = {Data().string() + ".tmp", Backup().string() + ".tmp"};
  for (const auto& leftover : leftovers) WriteText(leftover, R"({"a": 3})");
  ASSERT_TRUE(s->Reset());
  EXPECT_FALSE(fs::exists(Data()));
  EXPECT_FALSE(fs::exists(Backup()));
  for (const auto& leftover : leftovers) EXPECT_FALSE(fs::exists(leftover)) << leftover;
  // The defaults set a=10 over the model, while b and text, absent from the defaults, keep 1 and
  // "x".
  EXPECT_EQ(s->Model(), (Sample{10, 1, "x"}));

  // Without defaults: both files go, the model in memory stays.
  auto state = WithoutDefaults(Sample{2, 2, "y"});
  ASSERT_TRUE(state->Save());
  ASSERT_TRUE(state->Save());
  ASSERT_TRUE(state->Reset());
  EXPECT_FALSE(fs::exists(Data()));
  EXPECT_FALSE(fs::exists(Backup()));
  EXPECT_EQ(state->Model(), (Sample{2, 2, "y"}));
  // A second Reset with no files present still succeeds.
  ASSERT_TRUE(state->Reset()) << "nothing left to remove";
}

// A process that saves in a loop is killed at random moments. Whatever the
// moment, the data file on its own must hold a whole record: the last one
// whose save completed or the one being saved.
TEST_F(StorageTest, KilledDuringSaveNeverLeavesAPartialFile) {
  constexpr int kRounds = 20;
  // Big enough that a save takes a while, so kills land inside writes.
  constexpr std::size_t kTextSize = 32 * 1024;
  std::mt19937 random(std::random_device{}());

  for (int round = 0; round < kRounds; ++round) {
    // The child writes each number to the pipe only after its save returns, so the parent learns
    // which saves completed.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // Data files persist across rounds, so each round uses its own number range and values from an
    // earlier round cannot match last or last + 1.
    const int base = round * 1000000;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child saves forever until killed; _exit(1) on any failure gives a normal exit the parent
    // can tell apart, and skips the test framework's exit handlers in the forked copy.
    if (child == 0) {
      ::close(report[0]);
      auto s = WithoutDefaults();
      for (int n = base + 1;; ++n) {
        // The text's letter follows n, so a record whose text does not match its a shows that two
        // saves were mixed.
        s->Model() = Sample{n, -n, std::string(kTextSize, static_cast<char>('a' + n % 26))};
        if (!s->Save()) ::_exit(1);
        if (::write(report[1], &n, sizeof n) != sizeof n) ::_exit(1);
      }
    }
    ::close(report[1]);

    // Let it complete a few saves, then kill it at a random moment.
    int last = base;
    const int saves = std::uniform_int_distribution<int>(1, 4)(random);
    // Blocks until the child reports between 1 and 4 completed saves.
    for (int i = 0; i < saves; ++i) ASSERT_EQ(::read(report[0], &last, sizeof last), sizeof last);
    ::usleep(std::uniform_int_distribution<unsigned>(0, 20000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process failed on its own";
    // After the kill only the parent holds a write end, and it closed that end, so read reaches
    // end of file once the remaining reports are drained, leaving last as the final completed
    // save.
    for (int n; ::read(report[0], &n, sizeof n) == sizeof n;) last = n;
    ::close(report[0]);

    // With no callback and exceptions off, an unparsable file yields a discarded value instead of
    // throwing.
    auto data = RecordJson::parse(ReadFile(Data()), nullptr, false);
    ASSERT_FALSE(data.is_discarded()) << "partial data file in round " << round;
    LogCapture logs;
    auto s = WithoutDefaults();
    ASSERT_TRUE(s->Load()) << "round " << round;
    // An empty log means Load read the data file itself and did not fall back to the backup.
    EXPECT_TRUE(logs.Lines().empty()) << "loaded through a fallback in round " << round;
    const Sample& got = s->Model();
    // The next save may have finished without being reported before the kill, so either last or
    // last + 1 is valid.
    EXPECT_TRUE(got.a == last || got.a == last + 1) << got.a << " after " << last;
    EXPECT_EQ(got.b, -got.a);
    EXPECT_EQ(got.text, std::string(kTextSize, static_cast<char>('a' + got.a % 26)));
  }
}

}  // namespace
}  // namespace plinth::storage

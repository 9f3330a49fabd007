// The built adapter measured as a whole, as a hub runs it: a real mosquitto,
// the supplier peer streaming a measured load over WSS, and the `enmira`
// binary authorised for N homes. It prints what reached the bus, how late,
// and what the adapter's process cost in CPU time and memory; with --idle,
// first how often each of its threads woke up while nothing happened.
//
//   enmira_load [--homes N] [--rate R] [--seconds S] [--idle S]
//
// Latency runs from the peer's send of a reading to the arrival of its meter
// report at a subscriber; both read the same monotonic clock. The broker's
// own path (publish to arrival, envelopes of the same size, same rate) is
// measured in the same run as the baseline. A benchmark, not a test: it
// fails only when it cannot measure.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cmd/build_paths.h"
#include "cmd/bus.h"
#include "cmd/program_log.h"
#include "support/child_process.h"
#include "support/file_follower.h"
#include "support/mosquitto.h"
#include "support/supplier_peer.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using enmira::cmdtest::Bus;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using testing_support::ChildProcess;

using enmira::cmdtest::kWait;
using testing_support::ReadFile;
// The baseline's envelopes go to this topic's subtopics "/0", "/1", ...
constexpr const char* kBaselineTopic = "pt:j1/mt:evt/rt:app/rn:enmira-load/ad:1";
// The peer's first reading of a home has this power; each next one 100 W more.
constexpr double kFirstWatts = 1000;
constexpr double kWattsPerReading = 100;
// The broker's path is timed with at most this many envelopes.
constexpr std::size_t kBaselineMessages = 10000;

struct Options {
  int homes = 4;
  double rate = 1000;
  double seconds = 30;
  double idle = 0;
  int reselect = 0;
};

[[noreturn]] void Fail(const std::string& why) { throw std::runtime_error(why); }

// A number from `text` in [lowest, highest]; `lowest` itself only when
// `lowest_allowed`.
double Number(std::string_view name, std::string_view text, double lowest, bool lowest_allowed,
              double highest) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  const bool in_range = std::isfinite(value) && value <= highest &&
                        (value > lowest || (lowest_allowed && value == lowest));
  if (ec != std::errc() || end != text.data() + text.size() || !in_range) {
    Fail(std::string(name) + " must be a number " + (lowest_allowed ? "from " : "above ") +
         std::to_string(static_cast<long>(lowest)) + " up to " +
         std::to_string(static_cast<long>(highest)) + ", not '" + std::string(text) + "'");
  }
  return value;
}

constexpr double kDay = 86400;

constexpr const char* kUsage =
    "usage: enmira_load [--homes N] [--rate R] [--seconds S] [--idle S] [--reselect N]\n"
    "  --homes N     homes the adapter is authorised for (default 4)\n"
    "  --rate R      readings per second over all homes (default 1000)\n"
    "  --seconds S   how long the peer streams (default 30; 0: no load)\n"
    "  --idle S      first, count the adapter's wake-ups over S quiet seconds (default 0: not)\n"
    "  --reselect N  then change the selected homes N times while readings flow, and follow\n"
    "                the resident memory (default 0: not)\n";

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) Fail(std::string(arg) + " needs a value\n" + kUsage);
    std::string_view value = argv[++i];
    if (arg == "--homes") {
      double n = Number(arg, value, 1, true, 999);
      if (n != std::floor(n)) Fail("--homes must be a whole number");
      o.homes = static_cast<int>(n);
    } else if (arg == "--rate") {
      o.rate = Number(arg, value, 0, false, 100000);
    } else if (arg == "--seconds") {
      o.seconds = Number(arg, value, 0, true, kDay);
    } else if (arg == "--idle") {
      o.idle = Number(arg, value, 0, true, kDay);
    } else if (arg == "--reselect") {
      double n = Number(arg, value, 0, true, 100000);
      if (n != std::floor(n)) Fail("--reselect must be a whole number");
      o.reselect = static_cast<int>(n);
    } else {
      Fail("unknown option " + std::string(arg) + "\n" + kUsage);
    }
  }
  if (o.reselect > 0 && o.seconds > 0) Fail("--reselect needs --seconds 0 (one load at a time)");
  // The peer keeps the send time of every reading.
  if (o.rate * o.seconds > 5e6) Fail("--rate times --seconds must be at most 5000000 readings");
  return o;
}

// --- the adapter's process as the kernel counts it ---

struct Usage {
  double cpu_s = 0;  // user and system time of all its threads
  long rss_kb = 0;   // resident now
  long hwm_kb = 0;   // resident at most so far
};

long StatusField(const std::string& status, std::string_view name) {
  auto at = status.find(std::string(name) + ":");
  if (at == std::string::npos) return 0;
  return std::strtol(status.c_str() + at + name.size() + 1, nullptr, 10);
}

Usage Sample(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Usage u;
  // utime and stime are the 12th and 13th fields after the name's ')'.
  std::string stat = ReadFile(proc + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) Fail("cannot read " + proc + "/stat");
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  u.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::string status = ReadFile(proc + "/status");
  u.rss_kb = StatusField(status, "VmRSS");
  u.hwm_kb = StatusField(status, "VmHWM");
  return u;
}

// Voluntary context switches (the thread went to sleep and was woken) per
// thread, keyed by thread id, with the thread's name.
struct ThreadSwitches {
  std::string name;
  long voluntary = 0;
};

std::map<int, ThreadSwitches> Switches(pid_t pid) {
  std::map<int, ThreadSwitches> out;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : fs::directory_iterator(tasks)) {
    std::string name = ReadFile(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    long voluntary = StatusField(ReadFile(task.path() / "status"), "voluntary_ctxt_switches");
    out[std::stoi(task.path().filename().string())] = {name, voluntary};
  }
  return out;
}

// --- figures ---

struct Percentiles {
  double p50 = 0, p90 = 0, p99 = 0;
};

// Nearest-rank percentiles of `values` (sorted here).
Percentiles Of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  auto at = [&](double q) {
    auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
  };
  return {at(0.50), at(0.90), at(0.99)};
}

double Median(std::vector<double> values) { return Of(std::move(values)).p50; }

std::int64_t Nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// --- the set-up: broker, peer and the adapter in a working directory ---

class Setup {
 public:
  explicit Setup(int homes) {
    auto peer = testing_support::SupplierPeer::Start();
    if (!peer) Fail(peer.error().Text());
    peer_ = std::move(*peer);
    json account = json::array();
    for (int i = 1; i <= homes; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "load-home-%03d", i);
      homes_.push_back(id);
      account.push_back({{"id", id},
                         {"type", "HOUSE"},
                         {"appNickname", std::string("Home ") + std::to_string(i)},
                         {"features", {{"realTimeConsumptionEnabled", true}}},
                         {"address", {{"address1", "Main St " + std::to_string(i)}}},
                         {"size", 80}});
    }
    if (auto set = peer_->SetHomes(account); !set) Fail(set.error().Text());

    work_ = dir_ / "work";
    fs::create_directories(work_ / "log");
    fs::create_directories(work_ / "defaults");
    const fs::path shipped = enmira::cmdtest::ShippedDefaults();
    fs::copy_file(shipped / "app-manifest.json", work_ / "defaults" / "app-manifest.json");
    json config = json::parse(ReadFile(shipped / "config.json"));
    config.merge_patch({{"mqtt_server_uri", broker_.Uri()},
                        {"info_file", (dir_ / "hub.json").string()},
                        {"log_file", LogFile().string()},
                        {"enmira_gql_url", peer_->GraphqlUrl()},
                        {"ws_subscription_url", peer_->WebsocketUrl()},
                        {"client_id", "enmira-load"}});
    std::ofstream(work_ / "defaults" / "config.json") << config.dump(1, '\t');
    std::ofstream(dir_ / "hub.json") << R"({"hub_id":"hub-load","environment":"beta"})";
  }

  // Starts the adapter and authorises it for every home, as the hub does;
  // returns once the peer has every home's live subscription.
  void StartAuthorised() {
    testing_support::FileFollower log(LogFile());
    auto child = ChildProcess::Start(enmira::cmdtest::EnmiraCommand(),
                                     {.capture_stdout = true,
                                      .capture_stderr = true,
                                      .environment = {"SSL_CERT_FILE=" + peer_->CaFile().string()},
                                      .unset_environment = testing_support::ProxyVariables(),
                                      .working_directory = work_});
    if (!child) Fail(child.error().Text());
    adapter_ = std::move(*child);
    auto started = log.WaitFor(
        [](const std::string& line) { return line.ends_with(" I [plinth] App started"); }, 0,
        kWait);
    if (!started) Fail("the adapter did not start; its log:\n" + ReadFile(LogFile()));

    Bus bus(broker_);
    auto tokens = bus.Request("cmd.auth.set_tokens", "object",
                              {{"access_token", peer_->Token()},
                               {"token_type", "bearer"},
                               {"expires_in", 3600},
                               {"refresh_token", "refresh-load"},
                               {"scope", json::array({"read"})}});
    if (!tokens || tokens->Value().value("status", "") != "AUTHENTICATED") {
      Fail("cmd.auth.set_tokens was not answered AUTHENTICATED");
    }
    auto selected = bus.Request("cmd.config.extended_set", "object", {{"selected_homes", homes_}});
    if (!selected || selected->Value().value("op_status", "") != "ok") {
      Fail("cmd.config.extended_set was not answered ok");
    }
    auto subscribed = peer_->WaitForSubscriptions(homes_.size(), kWait);
    if (!subscribed) Fail(subscribed.error().Text());
  }

  // Stops the adapter with SIGTERM; fails unless it ends with status 0.
  void Stop() {
    adapter_->Signal(SIGTERM);
    // Its output ends when it does.
    const auto deadline = Clock::now() + kWait;
    std::string output;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        adapter_->Kill();
        adapter_.reset();
        Fail("the adapter did not stop within " + std::to_string(kWait.count()) + " ms");
      }
      auto line = adapter_->ReadLine(left);
      if (line) {
        output += *line + "\n";
      } else if (Clock::now() < deadline) {
        output += adapter_->ReadAll();  // an unfinished last line
        break;
      }
    }
    int status = adapter_->Wait();
    adapter_.reset();
    if (testing_support::DescribeWaitStatus(status) != "exit status 0") {
      Fail("the adapter ended with " + testing_support::DescribeWaitStatus(status) + ":\n" +
           output);
    }
  }

  // The adapter's warnings and errors so far: each text (level and message)
  // with how often it was logged.
  std::map<std::string, std::size_t> Complaints() const {
    std::map<std::string, std::size_t> out;
    std::ifstream log(LogFile());
    for (std::string line; std::getline(log, line);) {
      const auto entry = enmira::cmdtest::ParseLogLine(line);
      if (entry.level == "W" || entry.level == "E") ++out[entry.level + " " + entry.text];
    }
    return out;
  }

  pid_t Pid() const { return adapter_->Pid(); }
  // The last lines of the adapter's log.
  std::string LogTail() const {
    std::string log = ReadFile(LogFile());
    return log.substr(log.size() - std::min<std::size_t>(log.size(), 4000));
  }
  const std::vector<std::string>& Homes() const { return homes_; }
  testing_support::SupplierPeer& Peer() { return *peer_; }
  const testing_support::Mosquitto& Broker() const { return broker_; }

 private:
  fs::path LogFile() const { return work_ / "log" / "enmira.log"; }

  testing_support::TempDir dir_;
  fs::path work_;
  testing_support::Mosquitto broker_;
  std::unique_ptr<testing_support::SupplierPeer> peer_;
  std::vector<std::string> homes_;
  std::unique_ptr<ChildProcess> adapter_;
};

// --- the phases ---

// What the adapter does once authorised (its things' first reports, the
// manifest) is over well within this.
constexpr auto kSettle = 3s;

void Idle(Setup& setup, double seconds) {
  std::this_thread::sleep_for(kSettle);
  auto before = Switches(setup.Pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  auto after = Switches(setup.Pid());
  std::printf("idle       %.0f s without readings or commands; voluntary context switches:\n",
              seconds);
  long total = 0;
  for (const auto& [tid, now] : after) {
    auto was = before.find(tid);
    long woke = now.voluntary - (was == before.end() ? 0 : was->second.voluntary);
    total += woke;
    std::printf("           %-16s %6d %6ld%s\n", now.name.c_str(), tid, woke,
                was == before.end() ? "  (new)" : "");
  }
  std::printf("           %-23s %6ld (%.2f per second)\n", "all threads", total,
              static_cast<double>(total) / seconds);
}

// Selects the first half of the homes and then all of them again, `times`
// selections in all, each answered before the next, while the peer streams
// five readings a second per home: homes leave and join the stream over and
// over. Prints the resident memory before, after the first 50 and at the end.
void Reselect(Setup& setup, int times) {
  const auto& homes = setup.Homes();
  const std::vector<std::string> half(homes.begin(),
                                      homes.begin() + static_cast<long>((homes.size() + 1) / 2));
  // Longer than the selections take; the adapter is stopped before the end.
  auto planned = setup.Peer().StartLoad(homes, 5.0 * static_cast<double>(homes.size()), 3600);
  if (!planned) Fail(planned.error().Text());
  Bus bus(setup.Broker());
  auto rss = [&] { return static_cast<double>(Sample(setup.Pid()).rss_kb) / 1024; };
  const double first = rss();
  double after_50 = first;
  const auto started = Clock::now();
  for (int i = 1; i <= times; ++i) {
    const auto& selection = i % 2 == 1 ? half : homes;
    auto answer = bus.Request("cmd.config.extended_set", "object", {{"selected_homes", selection}});
    if (!answer || answer->Value().value("op_status", "") != "ok") {
      Fail("cmd.config.extended_set was not answered ok (selection " + std::to_string(i) +
           "): " + (answer ? answer->Value().dump() : std::string("no answer")) +
           "; the adapter's log:\n" + setup.LogTail());
    }
    if (i == 50) after_50 = rss();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::this_thread::sleep_for(kSettle);
  std::printf(
      "reselect   %d selections of %zu and %zu homes in %.1f s, readings flowing; "
      "resident %.1f MiB before, %.1f MiB after 50, %.1f MiB after all (+%.1f MiB)\n",
      times, half.size(), homes.size(), seconds, first, after_50, rss(), rss() - first);
}

struct Report {
  std::size_t home = 0;
  long number = 0;
  std::int64_t at_ns = 0;
};

// "p50 0.412 ms, p90 ..." or "n/a" when nothing was measured.
std::string Latencies(const std::vector<double>& ms) {
  if (ms.empty()) return "n/a";
  const Percentiles p = Of(ms);
  char text[96];
  std::snprintf(text, sizeof text, "p50 %.3f ms, p90 %.3f ms, p99 %.3f ms", p.p50, p.p90, p.p99);
  return text;
}

// CPU time per 1000 readings, or "n/a".
std::string PerThousand(double cpu_s, std::size_t readings) {
  if (readings == 0) return "n/a";
  char text[48];
  std::snprintf(text, sizeof text, "%.1f ms", cpu_s * 1e6 / static_cast<double>(readings));
  return text;
}

// The subscriber's queue held 10000 messages and dropped the rest: what it
// lost would count as the adapter's.
void CheckNothingDropped(const testing_support::MqttTestClient& subscriber) {
  if (subscriber.Dropped() > 0) {
    Fail("the benchmark's subscriber fell behind and dropped " +
         std::to_string(subscriber.Dropped()) + " messages; try a lower --rate");
  }
}

// The broker's own path: envelopes of `envelope`'s size from another client
// at `rate`, each numbered in its topic's last level; gives publish to
// arrival at `subscriber` in ms.
std::vector<double> BrokerPath(const testing_support::Mosquitto& broker,
                               testing_support::MqttTestClient& subscriber,
                               const std::string& envelope, double rate, std::size_t n) {
  testing_support::MqttTestClient publisher(broker);
  const auto step =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / rate));
  std::vector<std::int64_t> published(n);
  std::vector<double> ms;
  ms.reserve(n);
  auto take = [&](const testing_support::RawMessage& m) {
    auto slash = m.topic.rfind('/');
    if (m.topic.compare(0, slash, kBaselineTopic) != 0) return;  // a late meter report
    std::size_t i = std::stoul(m.topic.substr(slash + 1));
    if (i < n) ms.push_back(static_cast<double>(Nanos(m.received_at) - published[i]) / 1e6);
  };
  const auto first = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    std::this_thread::sleep_until(first + step * static_cast<long>(i));
    published[i] = Nanos(Clock::now());
    publisher.Publish(std::string(kBaselineTopic) + "/" + std::to_string(i), envelope);
    while (auto m = subscriber.Receive(0ms)) take(*m);
  }
  while (ms.size() < n) {
    auto m = subscriber.Receive(kWait);
    if (!m) Fail("the broker did not deliver the baseline's envelopes");
    take(*m);
  }
  CheckNothingDropped(subscriber);
  return ms;
}

void Load(Setup& setup, const Options& o) {
  const auto& homes = setup.Homes();
  std::unordered_map<std::string, std::size_t> home_index;
  for (std::size_t i = 0; i < homes.size(); ++i) {
    home_index[enmira::cmdtest::MeterTopic(homes[i])] = i;
  }
  testing_support::MqttTestClient subscriber(setup.Broker());
  // Every home's meter reports: the home is the topic's last level.
  subscriber.Subscribe("pt:j1/mt:evt/rt:dev/rn:enmira/ad:1/sv:meter_elec/+");
  subscriber.Subscribe(std::string(kBaselineTopic) + "/+");

  const Usage before = Sample(setup.Pid());
  const Usage broker_before = Sample(setup.Broker().Pid());
  auto planned = setup.Peer().StartLoad(homes, o.rate, o.seconds);
  if (!planned) Fail(planned.error().Text());
  const auto started = Clock::now();
  const auto end = started + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(o.seconds));

  // Takes the reports while the load runs and until none has come for a
  // second after its end; samples the resident memory once a second.
  std::vector<Report> reports;
  reports.reserve(static_cast<std::size_t>(*planned));
  std::size_t extended = 0, other = 0;
  std::string sample_envelope;
  std::vector<double> rss_mb;
  auto next_sample = started;
  for (;;) {
    const auto now = Clock::now();
    if (now >= next_sample) {
      rss_mb.push_back(static_cast<double>(Sample(setup.Pid()).rss_kb) / 1024);
      next_sample = now + 1s;
    }
    const bool tail = now >= end;
    auto m = subscriber.Receive(tail ? 1000ms : 100ms);
    if (!m) {
      if (tail) break;
      continue;
    }
    json envelope = json::parse(m->payload, nullptr, false);
    const std::string type = envelope.is_object() ? envelope.value("type", "") : "";
    auto home = home_index.find(m->topic);
    if (type == "evt.meter_ext.report") {
      ++extended;
    } else if (home == home_index.end() || type != "evt.meter.report" ||
               !envelope["val"].is_number()) {
      ++other;
    } else {
      if (sample_envelope.empty()) sample_envelope = m->payload;
      const double watts = envelope["val"].get<double>();
      reports.push_back({home->second, std::lround((watts - kFirstWatts) / kWattsPerReading),
                         Nanos(m->received_at)});
    }
  }
  const Usage after = Sample(setup.Pid());
  const Usage broker_after = Sample(setup.Broker().Pid());
  CheckNothingDropped(subscriber);

  auto load = setup.Peer().WaitForLoad(kWait);
  if (!load) Fail(load.error().Text());
  const std::int64_t origin = std::stoll((*load)["originNs"].get<std::string>());
  std::unordered_map<std::int64_t, std::int64_t> arrival;  // home * 2^32 + number -> ns
  for (const auto& r : reports) {
    arrival.emplace((static_cast<std::int64_t>(r.home) << 32) + r.number, r.at_ns);
  }
  // Latency of each reading reported, and how far the peer ran behind its
  // schedule (a late timer sends all that is due at once: a burst).
  std::vector<double> latency_ms;
  std::size_t sent = 0;
  std::int64_t behind_ns = 0;
  for (const auto& s : (*load)["sent"]) {
    const std::int64_t at = s[2].get<std::int64_t>();
    const auto due = static_cast<std::int64_t>(static_cast<double>(sent) / o.rate * 1e9);
    behind_ns = std::max(behind_ns, at - due);
    ++sent;
    auto found = arrival.find((s[0].get<std::int64_t>() << 32) + s[1].get<std::int64_t>());
    if (found != arrival.end()) {
      latency_ms.push_back(static_cast<double>(found->second - (origin + at)) / 1e6);
    }
  }

  std::vector<double> baseline_ms;
  if (!sample_envelope.empty()) {
    // At most ten seconds' worth, and at least 100 envelopes when that many were sent.
    const auto n = std::min({sent, kBaselineMessages,
                             std::max<std::size_t>(100, static_cast<std::size_t>(o.rate * 10))});
    baseline_ms = BrokerPath(setup.Broker(), subscriber, sample_envelope, o.rate, n);
  }

  const double cpu_s = after.cpu_s - before.cpu_s;
  std::printf("load       %zu homes, %g readings/s for %g s\n", homes.size(), o.rate, o.seconds);
  std::printf("readings   sent %zu, reported %zu, lost %zu (not sent: %d)\n", sent,
              latency_ms.size(), sent - latency_ms.size(), (*load)["unsent"].get<int>());
  std::printf(
      "           the peer ran at most %.1f ms behind its schedule (%.0f readings at once)\n",
      static_cast<double>(behind_ns) / 1e6, static_cast<double>(behind_ns) / 1e9 * o.rate);
  std::printf("reports    %zu meter, %zu extended, %zu other\n", reports.size(), extended, other);
  std::printf("latency    %s  (peer send -> report at a subscriber)\n",
              Latencies(latency_ms).c_str());
  std::printf("broker     %s  (publish -> arrival, %zu envelopes of %zu bytes)\n",
              Latencies(baseline_ms).c_str(), baseline_ms.size(), sample_envelope.size());
  std::printf("cpu        %s per 1000 readings (%.2f s over %zu readings)\n",
              PerThousand(cpu_s, sent).c_str(), cpu_s, sent);
  std::printf(
      "           the broker, for scale: %s per 1000 readings (two reports in, two out each)\n",
      PerThousand(broker_after.cpu_s - broker_before.cpu_s, sent).c_str());
  const std::size_t half = rss_mb.size() / 2;
  std::printf(
      "memory     steady %.1f MiB (median of the second half), peak %.1f MiB (VmHWM); "
      "first %.1f MiB, last %.1f MiB\n",
      Median({rss_mb.begin() + static_cast<long>(half), rss_mb.end()}),
      static_cast<double>(after.hwm_kb) / 1024, rss_mb.front(), rss_mb.back());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
  try {
    const Options o = Parse(argc, argv);
    Setup setup(o.homes);
    setup.StartAuthorised();
    std::printf("adapter    pid %d, %d homes subscribed; resident %.1f MiB\n", setup.Pid(), o.homes,
                static_cast<double>(Sample(setup.Pid()).rss_kb) / 1024);
    if (o.idle > 0) Idle(setup, o.idle);
    if (o.reselect > 0) Reselect(setup, o.reselect);
    if (o.seconds > 0) Load(setup, o);
    const auto complaints = setup.Complaints();
    std::printf("log        %zu different warnings and errors%s\n", complaints.size(),
                complaints.empty() ? "" : ":");
    for (const auto& [text, times] : complaints)
      std::printf("           %5zux %s\n", times, text.c_str());
    setup.Stop();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "enmira_load: %s\n", e.what());
    return 1;
  }
}

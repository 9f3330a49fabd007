// The built program end to end: started in its own working directory as the
// hub starts it, driven over a real broker with the hub's commands and fed by
// the supplier peer; stopped with a signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "cmd/enmira_fixture.h"
#include "kovobus/util/duration.h"
#include "support/assert_result.h"

namespace enmira::cmdtest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::DescribeWaitStatus;
using testing_support::Fault;

// A proxy that nothing answers at, in the test program's own environment
// before any test runs: a program under test that used it could not reach
// the supplier peer. The fixture starts the program without it.
class ProxyTrap : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy"}) {
      ::setenv(name, "http://192.0.2.1:3128", 1);
    }
  }
};
[[maybe_unused]] ::testing::Environment* const kProxyTrap =
    ::testing::AddGlobalTestEnvironment(new ProxyTrap);

bool IsType(const BusMessage& m, const std::string& topic, const std::string& type) {
  return m.topic == topic && m.Type() == type;
}

std::function<bool(const BusMessage&)> OfType(std::string topic, std::string type) {
  return [topic = std::move(topic), type = std::move(type)](const BusMessage& m) {
    return IsType(m, topic, type);
  };
}

// What the hub reads as the four states of the app.
json States(const std::string& app, const std::string& connection, const std::string& config,
            const std::string& auth) {
  return {{"app", app}, {"connection", connection}, {"config", config}, {"auth", auth}};
}

// Checks that the log entry at `at` is the thread dump the program logs as
// it ends, kept to the threads that wait on a lock: sections of a header
// ('thread TID "NAME":', maybe with a note) and frames indented by two
// spaces, each section with a frame naming a mutex, semaphore, lock or panic.
void ExpectLockWaitDumpAt(const std::vector<std::string>& lines, std::size_t at) {
  ASSERT_LT(at, lines.size()) << "nothing logged after the stop line";
  const LogEntry entry = ParseLogLine(lines[at]);
  EXPECT_EQ(entry.level, "I") << lines[at];
  std::vector<std::string> dump = {entry.text};
  for (std::size_t i = at + 1; i < lines.size() && ParseLogLine(lines[i]).level.empty(); ++i) {
    dump.push_back(lines[i]);
  }
  static const std::regex header(R"(thread \d+ "[^"]*"( \([a-z ]+\))?:)");
  static const std::regex waits(R"(\b(mutex|semaphore|lock|panic)\b)", std::regex::icase);
  int sections = 0;
  std::string section;  // the header of the section being read
  bool section_waits = true;
  for (const std::string& line : dump) {
    if (line.starts_with("thread ")) {
      EXPECT_TRUE(section_waits) << "a thread that waits on no lock: " << section;
      EXPECT_TRUE(std::regex_match(line, header)) << line;
      ++sections;
      section = line;
      section_waits = false;
    } else if (line.starts_with("  ")) {
      section_waits = section_waits || std::regex_search(line, waits);
    } else {
      EXPECT_EQ(line, "") << "in the dump after " << section;
    }
  }
  EXPECT_TRUE(section_waits) << "a thread that waits on no lock: " << section;
  EXPECT_GE(sections, 1) << "no thread in the dump: " << lines[at];
}

// The entry of `list` (the manifest's "configs" or "ui_blocks") with `id`;
// null when there is none.
json ById(const json& list, const std::string& id) {
  if (list.is_array()) {
    for (const json& item : list) {
      if (item.value("id", "") == id) return item;
    }
  }
  return nullptr;
}

const std::string kLiveQuery =
    "subscription {\n    liveMeasurement(homeId:\"home-1\") {\n        power\n"
    "        lastMeterConsumption\n        lastMeterProduction\n        powerProduction\n"
    "        voltagePhase1\n        voltagePhase2\n        voltagePhase3\n        currentL1\n"
    "        currentL2\n        currentL3\n        signalStrength\n    }\n}";

// --- Start and stop ---------------------------------------------------------

TEST_F(EnmiraTest, StartsWithItsLinesAndEndsWithStatusZeroOnEitherStopSignal) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    const std::size_t from = LogMark();
    ASSERT_NO_FATAL_FAILURE(Start());
    const auto& lines = LogLines();
    ASSERT_GE(lines.size(), from + 2);
    EXPECT_EQ(ParseLogLine(lines[from]).level, "I");
    EXPECT_EQ(ParseLogLine(lines[from]).text, "--- Start enmira v3.2.5 log=info ---");
    EXPECT_EQ(ParseLogLine(lines[from + 1]).text, "clientID=enmira-e2e-client");
    EXPECT_TRUE(WaitForLogLine("I", "Working dir=" + fs::canonical(Work()).string(), from));

    const std::size_t started = LogMark();
    EXPECT_EQ(DescribeWaitStatus(Stop(signal)), "exit status 0") << Output();
    auto stop_line = WaitForLogLine("I", "+++ Stop enmira v3.2.5 +++", started);
    ASSERT_TRUE(stop_line);
    ExpectLockWaitDumpAt(LogLines(), *stop_line + 1);
  }
  // The program found its files through the working directory it was given.
  EXPECT_TRUE(fs::exists(Work() / "data" / "config.json"));
}

TEST_F(EnmiraTest, AnswersDiscovery) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto report =
      bus_->Request("cmd.discovery.request", "null", nullptr, "system", kDiscoveryCommands);
  ASSERT_TRUE(report) << "no discovery report";
  EXPECT_EQ(report->topic, kDiscoveryEvents);
  EXPECT_EQ(report->Type(), "evt.discovery.report");
  EXPECT_EQ(report->envelope["serv"], "system");
  json value = report->Value();
  // The states move while the program starts; which ones it shows is
  // covered elsewhere.
  ASSERT_TRUE(value.contains("app_state")) << value;
  for (const char* key : {"app", "connection", "config", "auth"}) {
    EXPECT_TRUE(value["app_state"][key].is_string()) << key;
  }
  value.erase("app_state");
  EXPECT_EQ(value, json({{"resource_name", "enmira"},
                         {"resource_type", "ad"},
                         {"package_name", "enmira"},
                         {"instance_id", "1"},
                         {"version", "3.2.5"}}));
}

// --- Authorisation and the live feed -----------------------------------------

TEST_F(EnmiraTest, AuthorisationMakesTheHomesThingAndItsLiveReadingsMeterReports) {
  // At trace level every frame and request is logged: all of it is searched
  // for the tokens at the end. (In a current data file: the upgrade of a
  // first start sets the level to info.)
  fs::create_directories(Work() / "data");
  std::ofstream(Work() / "data" / "config.json") << R"({"config_version":2,"log_level":"trace"})";
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string token = peer_->Token();

  // The hub's settings page, from the shipped template, before and after:
  // the connection as it stands, the errors hidden, the account's homes to
  // choose from once configured and the reset once running.
  struct Page {
    std::string connection;
    bool homes_shown;
    json home_options;  // the selection's options when shown
    bool reset_shown;
  };
  auto expect_page = [&](const Page& page) {
    auto manifest = bus_->Request("cmd.app.get_manifest", "null", nullptr);
    ASSERT_TRUE(manifest) << "no manifest";
    ASSERT_EQ(manifest->Type(), "evt.app.manifest_report") << manifest->envelope;
    const json& m = manifest->Value();
    const json connection = ById(m["configs"], "connection_state");
    ASSERT_TRUE(connection.is_object()) << m;
    EXPECT_EQ(connection["val"]["default"], page.connection);
    EXPECT_EQ(connection["hidden"], false);
    const json errors = ById(m["configs"], "errors");
    ASSERT_TRUE(errors.is_object()) << m;
    EXPECT_EQ(errors["hidden"], true);
    const json homes = ById(m["configs"], "selected_homes");
    ASSERT_TRUE(homes.is_object()) << m;
    EXPECT_EQ(homes["hidden"], !page.homes_shown);
    if (page.homes_shown) {
      EXPECT_EQ(homes["ui"]["select"], page.home_options);
    }
    const json reset = ById(m["ui_blocks"], "reset");
    ASSERT_TRUE(reset.is_object()) << m;
    EXPECT_EQ(reset["hidden"], !page.reset_shown);
    EXPECT_EQ(m["auth"]["client_id"], "enmira-e2e-client");
  };
  {
    SCOPED_TRACE("manifest before the authorisation");
    expect_page({"DISCONNECTED", false, nullptr, false});
  }

  const std::size_t from = bus_->Mark();
  ASSERT_NO_FATAL_FAILURE(Authorize());

  auto inclusion = bus_->WaitFor(OfType(kAdapterEvents, "evt.thing.inclusion_report"), from);
  ASSERT_TRUE(inclusion) << "no inclusion report";
  EXPECT_EQ(inclusion->envelope["serv"], "enmira");
  const json& thing = inclusion->Value();
  EXPECT_EQ(thing["address"], kHome);
  EXPECT_EQ(thing["device_id"], kHome);
  EXPECT_EQ(thing["product_name"], "Enmira Pulse");
  EXPECT_EQ(thing["comm_tech"], "cloud");
  ASSERT_EQ(thing["services"].size(), 1u) << thing;
  EXPECT_EQ(thing["services"][0]["name"], "meter_elec");
  EXPECT_EQ(thing["services"][0]["address"], "/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:home-1");

  // The supplier saw the token in the first frame, and exactly this subscription.
  ASSERT_OK_AND_ASSIGN(auto inits, peer_->ClientMessages("connection_init"));
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].raw, R"({"type":"connection_init","payload":{"token":")" + token + R"("}})");
  ASSERT_OK_AND_ASSIGN(auto subscribes, peer_->ClientMessages("subscribe"));
  ASSERT_EQ(subscribes.size(), 1u);
  EXPECT_EQ(subscribes[0].payload, json({{"query", kLiveQuery}}))
      << "no variables, the home inline";
  ASSERT_OK_AND_ASSIGN(auto subs, peer_->Subscriptions());
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].home_id, kHome);

  auto state = bus_->Request("cmd.app.get_state", "null", nullptr);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Value(), States("RUNNING", "CONNECTED", "CONFIGURED", "AUTHENTICATED"));
  auto discovery =
      bus_->Request("cmd.discovery.request", "null", nullptr, "system", kDiscoveryCommands);
  ASSERT_TRUE(discovery);
  EXPECT_EQ(discovery->Value()["app_state"], state->Value());
  {
    SCOPED_TRACE("manifest of the running app");
    expect_page(
        {"CONNECTED", true, json::array({{{"val", kHome}, {"label", {{"en", "Flat"}}}}}), true});
  }

  // Readings become meter reports of the home's thing.
  struct Reading {
    json pushed;
    std::string type;
    json value;
  };
  const Reading readings[] = {
      {{{"power", 1250.5}}, "evt.meter.report", 1250.5},
      {{{"power", 300.0}}, "evt.meter.report", 300.0},
      {{{"voltagePhase1", 231.5}, {"currentL1", 4.2}},
       "evt.meter_ext.report",
       {{"u1", 231.5}, {"i1", 4.2}}},
  };
  for (const Reading& r : readings) {
    SCOPED_TRACE(r.pushed.dump());
    const std::size_t before = bus_->Mark();
    ASSERT_OK_AND_ASSIGN(int reached, peer_->PushReading(kHome, r.pushed));
    EXPECT_EQ(reached, 1);
    auto report = bus_->WaitFor(OfType(MeterTopic(kHome), r.type), before);
    ASSERT_TRUE(report) << "no " << r.type;
    EXPECT_EQ(report->Value(), r.value);
    EXPECT_EQ(report->envelope["serv"], "meter_elec");
  }

  // One inclusion report: choosing the home the tokens had already chosen
  // changes nothing.
  int inclusions = 0;
  for (const auto& m : bus_->Since(from)) {
    inclusions += IsType(m, kAdapterEvents, "evt.thing.inclusion_report");
  }
  EXPECT_EQ(inclusions, 1);

  // The tokens are stored, in a file only its owner may read.
  json stored = DataConfig();
  EXPECT_EQ(stored["access_token"], token);
  EXPECT_EQ(stored["refresh_token"], kRefreshToken);
  EXPECT_EQ(stored["selected_homes"], json::array({kHome}));
  EXPECT_EQ(fs::status(Work() / "data" / "config.json").permissions() &
                (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);

  ASSERT_EQ(DescribeWaitStatus(Stop()), "exit status 0") << Output();
  // Nothing the program wrote shows a token; the trace lines that would
  // have carried it are there.
  const std::string log = testing_support::ReadFile(LogFile());
  EXPECT_THAT(log, HasSubstr("Sent message: [id: '', type: 'connection_init', payload: "
                             "'<redacted init payload>']"));
  EXPECT_THAT(log, HasSubstr("KVB hub-test -> enmira cmd.auth.set_tokens <redacted>"));
  for (const std::string& secret : {token, std::string(kRefreshToken)}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
    EXPECT_THAT(Output(), Not(HasSubstr(secret)));
  }
}

TEST_F(EnmiraTest, ATokenTheSupplierNoLongerAcceptsIsReportedLost) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Authorize());
  const std::string old_token = peer_->Token();
  const std::size_t from = bus_->Mark();
  const std::size_t log_from = LogMark();

  ASSERT_OK(peer_->SetToken("rotated-by-the-supplier-51c0"));
  // The subscription address asked for before the next connection is still
  // given, so the refused socket is what the program meets.
  ASSERT_OK(peer_->FailNext(Fault::Answer(
      200, json({{"data", {{"viewer", {{"websocketSubscriptionUrl", peer_->WebsocketUrl()}}}}}})
               .dump())));
  ASSERT_OK(peer_->DropSocket());

  auto lost = bus_->WaitFor(
      [](const BusMessage& m) {
        return IsType(m, kAppEvents, "evt.app.state_report") && m.Value()["auth"] == "LOST";
      },
      from);
  ASSERT_TRUE(lost) << "no app state report with the authentication lost";
  EXPECT_EQ(lost->envelope["serv"], "enmira");
  EXPECT_EQ(lost->Value(), States("RUNNING", "DISCONNECTED", "CONFIGURED", "LOST"));
  EXPECT_TRUE(WaitForLogLine("W", "Server rejected token code=4403", log_from));

  // The second connection offered the old token and was refused.
  ASSERT_OK_AND_ASSIGN(auto inits, peer_->WaitForClientMessages("connection_init", 2));
  EXPECT_EQ(inits[1].connection, 2);
  EXPECT_EQ(inits[1].payload, json({{"token", old_token}}));
  ASSERT_OK_AND_ASSIGN(auto requests, peer_->Requests());
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().headers["authorization"], "Bearer " + old_token);
}

TEST_F(EnmiraTest, ALockedCommandIsRefusedWhileAnotherRuns) {
  // The homes are fetched with a time limit of the polling interval, far
  // longer here than the test holds the fetch back.
  InstallDefaults({{"polling_interval", "10m"}});
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_OK(peer_->SetHomes(json::array({AccountHome()})));
  ASSERT_OK(peer_->FailNext(Fault::Held()));
  const std::size_t from = bus_->Mark();
  const std::string uid = bus_->Send(kAdapterCommands, "cmd.auth.set_tokens", "enmira", "object",
                                     {{"access_token", peer_->Token()}, {"expires_in", 3600}});
  // The authorisation is fetching the homes: it holds the lock until the
  // peer lets the answer go.
  ASSERT_OK_AND_ASSIGN(auto held, peer_->WaitForHeldRequests(1, kWait));
  EXPECT_THAT(held[0].body, HasSubstr("homes")) << "the held request is not the homes' fetch";

  struct Locked {
    std::string type, value_type;
    json value;
  };
  const Locked locked[] = {
      {"cmd.app.reset", "string", ""},
      {"cmd.config.extended_set", "object", {{"selected_homes", json::array({kHome})}}},
      {"cmd.auth.logout", "null", nullptr},
      {"cmd.auth.set_tokens", "object", {{"access_token", "another-token-8a1d"}}},
      {"cmd.app.uninstall", "null", nullptr},
  };
  for (const Locked& c : locked) {
    SCOPED_TRACE(c.type);
    auto refused = bus_->Request(c.type, c.value_type, c.value);
    ASSERT_TRUE(refused) << "no answer";
    EXPECT_EQ(refused->Type(), "evt.error.report") << refused->envelope;
    EXPECT_EQ(refused->envelope["props"]["msg"],
              "another operation is already running, skipping message");
    EXPECT_EQ(refused->envelope["props"]["cmd_type"], c.type);
  }
  // Commands that change nothing are not held up.
  auto state = bus_->Request("cmd.app.get_state", "null", nullptr);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Type(), "evt.app.state_report");

  ASSERT_OK_AND_ASSIGN(int released, peer_->ReleaseHeld());
  EXPECT_EQ(released, 1);
  auto authorized = bus_->WaitFor(
      [&](const BusMessage& m) { return m.envelope.value("corid", "") == uid; }, from);
  ASSERT_TRUE(authorized) << "no answer to the authorisation";
  EXPECT_EQ(authorized->Value()["status"], "AUTHENTICATED") << authorized->envelope;
  // None of the refused commands did anything.
  EXPECT_EQ(DataConfig()["access_token"], peer_->Token());
  EXPECT_EQ(DataConfig()["selected_homes"], json::array({kHome}));
}

// --- Settings ------------------------------------------------------------------

TEST_F(EnmiraTest, SettingsSetOverTheBusOutliveARestart) {
  struct Setting {
    std::string set, get, value_type;
    json value, stored;  // as sent; as read back
    std::string report;
  };
  const Setting settings[] = {
      {"cmd.config.set_polling_interval", "cmd.config.get_polling_interval", "string", "90s",
       "1m30s", "evt.config.polling_interval_report"},
      {"cmd.config.set_stream_initial_backoff", "cmd.config.get_stream_initial_backoff", "string",
       "250ms", "250ms", "evt.config.stream_initial_backoff_report"},
      {"cmd.config.set_stream_repeated_failure_count",
       "cmd.config.get_stream_repeated_failure_count", "int", 5, 5,
       "evt.config.stream_repeated_failure_count_report"},
      {"cmd.config.set_client_id", "cmd.config.get_client_id", "string", "client-from-the-hub",
       "client-from-the-hub", "evt.config.client_id_report"},
      {"cmd.log.set_level", "cmd.log.get_level", "string", "DEBUG", "debug",
       "evt.log.level_report"},
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.set);
    auto set = bus_->Request(s.set, s.value_type, s.value);
    ASSERT_TRUE(set) << "no answer";
    EXPECT_EQ(set->Type(), s.report) << set->envelope;
  }
  ASSERT_EQ(DescribeWaitStatus(Stop()), "exit status 0") << Output();

  const std::size_t from = LogMark();
  ASSERT_NO_FATAL_FAILURE(Start());
  // The restart itself runs with what was set.
  EXPECT_EQ(ParseLogLine(LogLines()[from]).text, "--- Start enmira v3.2.5 log=debug ---");
  EXPECT_EQ(ParseLogLine(LogLines()[from + 1]).text, "clientID=client-from-the-hub");
  for (const Setting& s : settings) {
    SCOPED_TRACE(s.get);
    auto got = bus_->Request(s.get, "null", nullptr);
    ASSERT_TRUE(got) << "no answer";
    EXPECT_EQ(got->Type(), s.report) << got->envelope;
    EXPECT_EQ(got->Value(), s.stored);
  }
}

TEST_F(EnmiraTest, TheAccessTokenIsNeitherReadBackNorOverwrittenByItsPlaceholder) {
  const std::string token = "bus-set-token-0f93b2";
  ASSERT_NO_FATAL_FAILURE(Start());
  auto none = bus_->Request("cmd.config.get_access_token", "null", nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Type(), "evt.config.access_token_report");
  EXPECT_EQ(none->Value(), "");

  auto set = bus_->Request("cmd.config.set_access_token", "string", token);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Type(), "evt.config.access_token_report") << set->envelope;

  auto stored = bus_->Request("cmd.config.get_access_token", "null", nullptr);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Value(), "<redacted>");

  auto back = bus_->Request("cmd.config.set_access_token", "string", "<redacted>");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Type(), "evt.error.report");
  EXPECT_THAT(back->envelope["props"]["msg"].get<std::string>(), HasSubstr("placeholder"));
  EXPECT_EQ(DataConfig()["access_token"], token);

  ASSERT_EQ(DescribeWaitStatus(Stop()), "exit status 0") << Output();
  const std::string log = testing_support::ReadFile(LogFile());
  EXPECT_THAT(log, HasSubstr("KVB hub-test -> enmira cmd.config.set_access_token <redacted>"));
  EXPECT_THAT(log, Not(HasSubstr(token)));
}

// --- Restart, reset ---------------------------------------------------------

TEST_F(EnmiraTest, ARestartRestoresTheThingWithoutIncludingItAgainAndCountsOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Authorize());
  ASSERT_TRUE(bus_->WaitFor(OfType(kAdapterEvents, "evt.thing.inclusion_report")));
  ASSERT_EQ(DescribeWaitStatus(Stop()), "exit status 0") << Output();
  ASSERT_OK(peer_->WaitForOpenConnections(0));
  const json count = DataConfig()["restarts_count"];
  ASSERT_TRUE(count.is_number_integer()) << DataConfig();

  const std::size_t from = bus_->Mark();
  const std::size_t log_from = LogMark();
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_TRUE(WaitForLogLine("I", "Initialized 1 things:", log_from));
  EXPECT_TRUE(WaitForLogLine("I", "[1] address=home-1, services=1", log_from));
  ASSERT_OK(peer_->WaitForSubscriptions(1));
  // The restored thing reports again.
  ASSERT_OK(peer_->PushReading(kHome, {{"power", 640.0}}));
  auto report = bus_->WaitFor(OfType(MeterTopic(kHome), "evt.meter.report"), from);
  ASSERT_TRUE(report) << "no meter report after the restart";
  EXPECT_EQ(report->Value(), 640.0);

  // The adapter publishes in order: all it sent at start came before this answer.
  auto state = bus_->Request("cmd.app.get_state", "null", nullptr);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Value(), States("RUNNING", "CONNECTED", "CONFIGURED", "AUTHENTICATED"));
  for (const auto& m : bus_->Since(from)) {
    EXPECT_NE(m.Type(), "evt.thing.inclusion_report") << m.envelope;
  }
  EXPECT_EQ(DataConfig()["restarts_count"], count.get<int>() + 1);
}

TEST_F(EnmiraTest, ResetExcludesTheThingAndClosesTheLiveConnection) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Authorize());
  const std::size_t from = bus_->Mark();

  auto reset = bus_->Request("cmd.app.reset", "string", "");
  ASSERT_TRUE(reset) << "no answer to the reset";
  EXPECT_EQ(reset->Type(), "evt.app.config_action_report") << reset->envelope;
  EXPECT_EQ(reset->Value()["op_status"], "ok") << reset->envelope;

  auto exclusion = bus_->WaitFor(OfType(kAdapterEvents, "evt.thing.exclusion_report"), from);
  ASSERT_TRUE(exclusion) << "no exclusion report";
  EXPECT_EQ(exclusion->Value()["address"], kHome);

  // The stream stopped with its last home: the socket is closed at once,
  // without a close frame.
  ASSERT_OK(peer_->WaitForOpenConnections(0));
  ASSERT_OK_AND_ASSIGN(auto connections, peer_->Connections());
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].close_code, 1006);

  auto state = bus_->Request("cmd.app.get_state", "null", nullptr);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Value(),
            States("NOT_CONFIGURED", "DISCONNECTED", "NOT_CONFIGURED", "NOT_AUTHENTICATED"));
  auto token = bus_->Request("cmd.config.get_access_token", "null", nullptr);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->Value(), "");
}

// --- Configuration files -----------------------------------------------------

TEST_F(EnmiraTest, ABrokenConfigurationFileFallsBackWithoutShowingItsSecrets) {
  const std::string token = "tok-in-a-broken-file-a77e61";
  const std::string password = "pw-in-a-broken-file-5ee1c9";
  // Cut short in the middle of the token, as by a power failure.
  const std::string broken = R"({"client_id":"from-data","mqtt_server_password":")" + password +
                             R"(","access_token":")" + token.substr(0, 12);
  struct Case {
    std::string name;
    std::string backup;  // empty: broken as well
    std::string client_id, line;
  };
  const Case cases[] = {
      {"to the backup", R"({"client_id":"from-backup"})", "from-backup",
       "falling back to last backup"},
      {"to the defaults", "", "enmira-e2e-client", "falling back to defaults"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Work() / "data");
    fs::create_directories(Work() / "data");
    std::ofstream(Work() / "data" / "config.json") << broken;
    std::ofstream(Work() / "data" / "config.json.bak") << (c.backup.empty() ? broken : c.backup);

    const std::size_t from = LogMark();
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(ParseLogLine(LogLines()[from + 1]).text, "clientID=" + c.client_id);
    ASSERT_EQ(DescribeWaitStatus(Stop()), "exit status 0") << Output();
    // Read before logging was set up: the line went to standard error.
    EXPECT_THAT(Output(), HasSubstr(c.line));
  }
  EXPECT_THAT(Output(), HasSubstr("<redacted>"));
  for (const std::string& secret : {token.substr(0, 12), password}) {
    EXPECT_THAT(Output(), Not(HasSubstr(secret)));
    EXPECT_THAT(testing_support::ReadFile(LogFile()), Not(HasSubstr(secret)));
  }
}

TEST_F(EnmiraTest, AnOldDataFileIsUpgradedOverTheShippedDefaults) {
  // A file of the single-home layout, which had no version key: the shipped
  // defaults under it must not make it look current.
  fs::create_directories(Work() / "data");
  std::ofstream(Work() / "data" / "config.json") << R"({"home_id":"home-1","log_level":"debug"})";

  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(DescribeWaitStatus(Stop()), "exit status 0") << Output();
  const json upgraded = DataConfig();
  EXPECT_EQ(upgraded["config_version"], 2) << upgraded;
  EXPECT_EQ(upgraded["selected_homes"], json::array({"home-1"})) << upgraded;
  EXPECT_FALSE(upgraded.contains("home_id")) << upgraded;
  EXPECT_EQ(upgraded["log_level"], "info") << upgraded;
}

TEST_F(EnmiraTest, WhatItCannotStartWithoutEndsItWithStatusOne) {
  struct Case {
    std::string name;
    std::function<void()> break_it;
    bool to_log;  // else before logging is set up, to standard error
    std::string line;
  };
  const Case cases[] = {
      {"no configuration at all", [&] { fs::remove_all(Work() / "defaults"); }, false,
       "failed to load configuration"},
      {"no hub information",
       [&] {
         InstallDefaults({{"info_file", (dir_ / "no-hub.json").string()}});
       },
       true, "FATAL failed to load hub info"},
      {"a broken thing registry without backup",
       [&] {
         fs::create_directories(Work() / "data");
         std::ofstream(Work() / "data" / "adapter.json") << R"({"things":[)";
       },
       true, "FATAL failed to load adapter state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Work() / "data");
    InstallDefaults();
    c.break_it();
    const std::size_t from = LogMark();
    const std::size_t output_from = Output().size();
    ASSERT_NO_FATAL_FAILURE(Launch());
    EXPECT_EQ(DescribeWaitStatus(WaitForExit()), "exit status 1") << Output();
    if (c.to_log) {
      EXPECT_TRUE(WaitForLog(
          [&](const LogEntry& e) { return (e.level + " " + e.text).starts_with(c.line); }, from,
          c.line));
    } else {
      EXPECT_THAT(Output().substr(output_from), HasSubstr(c.line));
      EXPECT_EQ(LogMark(), from) << "nothing goes to the log file";
    }
  }
}

// --- The broker and the supplier going away -------------------------------------

TEST_F(EnmiraTest, ARestartedBrokerIsReconnectedAndCommandsAreAnsweredAgain) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Authorize());
  // A reading for the meter command below to report.
  ASSERT_OK(peer_->PushReading(kHome, {{"power", 410.0}}));
  ASSERT_TRUE(bus_->WaitFor(OfType(MeterTopic(kHome), "evt.meter.report")));

  const std::size_t from = LogMark();
  broker_.Stop();
  EXPECT_TRUE(WaitForLogPrefix("[kovobus] Client=enmira lost connection with the broker", from));
  broker_.Start();
  ASSERT_TRUE(WaitForLogLine("I", "[kovobus] 'enmira' connected to the broker", from));
  bus_->Reconnect();

  // The subscriptions are renewed right after that line: a command that
  // comes before them is not delivered, so it is sent again until answered.
  // One command for each of the three subscriptions.
  struct Command {
    std::string type, service, value_type, topic;
    json value;
    // The answer: by its correlation id, or (for the meter) the report it forces.
    std::string report_topic = "", report_type = "";
  };
  const Command commands[] = {
      {"cmd.app.get_state", "enmira", "null", kAdapterCommands, nullptr},
      {"cmd.discovery.request", "system", "null", kDiscoveryCommands, nullptr},
      {"cmd.meter.get_report", "meter_elec", "string",
       "pt:j1/mt:cmd/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:home-1", "W", MeterTopic(kHome),
       "evt.meter.report"},
  };
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (const Command& c : commands) {
    SCOPED_TRACE(c.type);
    std::optional<BusMessage> answer;
    while (!answer && std::chrono::steady_clock::now() < deadline) {
      const std::size_t before = bus_->Mark();
      const std::string uid = bus_->Send(c.topic, c.type, c.service, c.value_type, c.value);
      answer = bus_->WaitFor(
          [&](const BusMessage& m) {
            return c.report_type.empty() ? m.envelope.value("corid", "") == uid
                                         : IsType(m, c.report_topic, c.report_type);
          },
          before, 1s);
    }
    ASSERT_TRUE(answer) << "no answer after the broker's restart";
    EXPECT_NE(answer->Type(), "evt.error.report") << answer->envelope;
  }
}

TEST_F(EnmiraTest, AStopWithTheBrokerGoneSucceeds) {
  // The periodic connectivity report, kept while the broker is gone, must not
  // come due before the stop ends: the stop alone is under test.
  InstallDefaults({{"polling_interval", "10m"}});
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Authorize());

  // A hub that stops its broker before its apps: the stop cannot unsubscribe
  // and needs not; it goes on to the router, the stream and the transport.
  const std::size_t from = LogMark();
  broker_.Stop();
  ASSERT_TRUE(WaitForLogPrefix("[kovobus] Client=enmira lost connection with the broker", from));
  const std::size_t stopping = LogMark();
  EXPECT_EQ(DescribeWaitStatus(Stop()), "exit status 0") << Output();
  EXPECT_TRUE(WaitForLogLine("I", "+++ Stop enmira v3.2.5 +++", stopping));
  const auto& lines = LogLines();
  for (std::size_t i = stopping; i < lines.size(); ++i) {
    EXPECT_NE(ParseLogLine(lines[i]).level, "E") << lines[i];
  }
}

TEST_F(EnmiraTest, ADroppedLiveConnectionIsResubscribedAfterTheBackoff) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Authorize());
  // The first drop: the reconnect the tokens asked for while the stream was
  // not yet running still cuts the delay after it short.
  ASSERT_OK_AND_ASSIGN(int dropped, peer_->DropSocket());
  ASSERT_EQ(dropped, 1);
  ASSERT_OK(peer_->WaitForClientMessages("subscribe", 2));

  // The second waits for the backoff: the configured initial delay (100ms)
  // and a jitter below 5 s.
  const std::size_t from = LogMark();
  const auto dropped_at = std::chrono::steady_clock::now();
  ASSERT_OK(peer_->DropSocket());
  auto delay_line = WaitForLogPrefix("Reconnection delay ", from);
  ASSERT_TRUE(delay_line);
  const std::string delay_text = ParseLogLine(LogLines()[*delay_line]).text.substr(19);
  ASSERT_OK_AND_ASSIGN(const kovobus::Nanos delay, kovobus::ParseDuration(delay_text));
  EXPECT_GE(delay, 100ms);
  EXPECT_LT(delay, 5100ms);
  ASSERT_OK_AND_ASSIGN(auto connections, peer_->WaitForConnections(3));
  EXPECT_GE(std::chrono::steady_clock::now() - dropped_at, delay) << "reconnected before the delay";
  EXPECT_TRUE(WaitForLogLine("I", "Client connected", *delay_line));

  ASSERT_OK_AND_ASSIGN(auto subscribes, peer_->WaitForClientMessages("subscribe", 3));
  EXPECT_EQ(subscribes[2].connection, connections[2].id);
  EXPECT_EQ(subscribes[2].payload, json({{"query", kLiveQuery}}));
  ASSERT_OK_AND_ASSIGN(auto inits, peer_->ClientMessages("connection_init"));
  ASSERT_EQ(inits.size(), 3u);
  EXPECT_EQ(inits[2].payload, json({{"token", peer_->Token()}}));

  // Readings flow again.
  ASSERT_OK(peer_->WaitForSubscriptions(1));
  const std::size_t before = bus_->Mark();
  ASSERT_OK(peer_->PushReading(kHome, {{"power", 777.0}}));
  auto report = bus_->WaitFor(OfType(MeterTopic(kHome), "evt.meter.report"), before);
  ASSERT_TRUE(report) << "no meter report after the resubscription";
  EXPECT_EQ(report->Value(), 777.0);
}

}  // namespace
}  // namespace enmira::cmdtest

/*
 * Checks the telemetry component against an in-memory store and a manual clock. It covers the
 * validity window, which is a stored start plus a validity (720h when zero) and is ended by a
 * clock timer. It also covers the persisted suppression map, the event messages it publishes, the
 * cloud config reports it applies, and the six config commands a router hands it. ValidityTest
 * only watches timers and saves, while EmitTest and CommandTest read what a peer on a live broker
 * receives. Timers are observed with Sleeping and SleepingNow, saves with the store's counter, and
 * failing saves are forced through failSaves.
 */
#include "framework/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "framework/router/router.h"
#include "framework/telemetry/telemetry_fixture.h"
#include "kovobus/util/duration.h"
#include "kovobus/util/time_format.h"

namespace plinth::telemetry {
namespace {

using namespace std::chrono_literals;
using config::SuppressedEntry;
using config::TelemetryConfig;
using kovobus::kZeroTime;
using kovobus::TimePoint;
using testing::BusTest;
using testing::kStart;
using testing::kWait;
using testing::TimeTest;

// Default event topic; it falls under the peer's "rsp/rt:cloud/#" subscription, so Next can see
// it.
const std::string kEvtTopic = "pt:j1/mt:rsp/rt:cloud/rn:backend-service/ad:telemetry";
// Command topic. CommandTest subscribes the transport to it, and the router's replies come back on
// kAdEvt.
const std::string kAdCmd = "pt:j1/mt:cmd/rt:ad/rn:enmira/ad:1";
const std::string kAdEvt = "pt:j1/mt:evt/rt:ad/rn:enmira/ad:1";

using Lists = std::optional<std::vector<std::string>>;
// Always yields an engaged list, even from empty braces, unlike `{}` for a Lists field, which
// leaves it absent; the suppression cases use both forms.
Lists List(std::initializer_list<std::string> items) { return std::vector<std::string>(items); }

// The validity rules need no broker: the transport is never started. The
// poll's first request is put far out of the way of the validity timers.
class ValidityTest : public TimeTest {
 protected:
  // EXPECT rather than ASSERT because ASSERT cannot return a value; on failure the caller gets a
  // null pointer.
  TelemetryPtr Make() {
    auto t = New(transport_, "enmira", memory_.Store(), options_);
    EXPECT_TRUE(t.has_value()) << t.error().Text();
    return t.value_or(nullptr);
  }

  // No validity timer (the poll's subscription waits 3 s).
  bool NoValidityTimer() const { return !SleepingNow(3s + 1ns, 10000h); }

  // ASSERT here returns only from this helper, so the calling test goes on after a failed
  // SetTelemetry.
  void Store(TelemetryConfig settings) { ASSERT_TRUE(memory_.Store()->SetTelemetry(settings)); }

  // Waits for the validity timer to end the window.
  bool WaitDisabledByTimer() {
    // Waits up to kWait for exactly one such line, because the timer's effect is seen after
    // Advance rather than at once.
    return logs_.WaitForPrefix("info [plinth] Telemetry disabled: validity expired", 1, kWait);
  }

  std::shared_ptr<kovobus::MqttTransport> transport_ =
      kovobus::NewMqttTransport("tcp://127.0.0.1:1", "telemetry-test", "", "", true, 1, 1, nullptr);
  // The first poll at 100000h lies above the 10000h bound of NoValidityTimer and
  // ConstructionChecks, so only validity timers fall in those ranges.
  Options options_{.clock = &clock_, .poll = {.firstPoll = 100000h}};
};

// Each missing argument is rejected with its own message, before anything touches the store.
TEST_F(ValidityTest, ConstructionChecks) {
  struct Case {
    const char* name;
    std::shared_ptr<kovobus::MessageBus> mqtt;
    std::string source;
    std::shared_ptr<config::DefaultStore> store;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"mqtt", nullptr, "enmira", memory_.Store(), "telemetry: mqtt transport is nil"},
      {"source", transport_, "", memory_.Store(), "telemetry: source is not set"},
      {"store", transport_, "enmira", nullptr, "telemetry: store is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = New(c.mqtt, c.source, c.store, options_);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Text(), c.error);
  }
  // Checked before the fallbackPoll case, which gets as far as seeding the store.
  EXPECT_FALSE(memory_.Store()->Telemetry().has_value());  // nothing seeded

  // A zero fallback interval passes the argument checks and only fails when the config poll is
  // built, after the window has been seeded and resumed.
  options_.fallbackPoll = 0s;
  auto t = New(transport_, "enmira", memory_.Store(), options_);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), "telemetry: config poll: fallback poll interval must be positive");
  // The window it had resumed is not left running.
  EXPECT_FALSE(SleepingNow(0s, 10000h));
}

// With nothing stored, New seeds the record in one save: on, started now, validity 0s (read back
// as 720h), no suppression.
TEST_F(ValidityTest, FirstStartSeedsAndRunsTheDefaultWindow) {
  auto t = Make();
  EXPECT_EQ(memory_.Settings(), (TelemetryConfig{true, kStart, 0s, std::nullopt}));
  EXPECT_EQ(memory_.saves, 1);
  EXPECT_TRUE(t->IsEnabled());
  EXPECT_EQ(t->Validity(), 720h);
  EXPECT_EQ(logs_.Count("info [plinth] Telemetry enabled (source=enmira, validity=720h0m0s)"), 1u);
  ASSERT_TRUE(Sleeping(720h));

  // At 1s before the end the window is still open; the last second fires the timer, which zeroes
  // the stored start.
  clock_.Advance(720h - 1s);
  EXPECT_TRUE(t->IsEnabled());
  clock_.Advance(1s);
  ASSERT_TRUE(WaitDisabledByTimer());
  EXPECT_FALSE(t->IsEnabled());
  EXPECT_EQ(memory_.Settings().EnabledAt, kZeroTime);
}

// The seed's save error is wrapped under "seed config", and New returns no telemetry.
TEST_F(ValidityTest, FailedSeedFailsConstruction) {
  memory_.failSaves = true;
  auto t = New(transport_, "enmira", memory_.Store(), options_);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), "telemetry: seed config: disk full");
}

// Remaining time is start + validity − now, with 0s validity meaning 720h. For example, "time
// left" started 10 days ago, so 30 − 10 = 20 days of timer and no save. In "exactly over", 1h has
// elapsed of a 1h validity: zero left counts as expired, so it is saved off with the start zeroed
// and the validity kept. A missing or future start restarts the window now and saves. A stored off
// state does nothing and logs nothing.
TEST_F(ValidityTest, StartResumesOrEndsTheStoredWindow) {
  struct Case {
    const char* name;
    TelemetryConfig stored;
    TelemetryConfig after;
    bool saved;
    Nanos timer;  // zero: none
    std::string log;
  };
  const std::vector<Case> cases = {
      {"time left",
       {true, kStart - 10 * 24h, 0s, {}},
       {true, kStart - 10 * 24h, 0s, {}},
       false,
       20 * 24h,
       "info [plinth] Telemetry enabled (source=enmira, validity=720h0m0s)"},
      {"stored validity",
       {true, kStart - 30min, 1h, {}},
       {true, kStart - 30min, 1h, {}},
       false,
       30min,
       "info [plinth] Telemetry enabled (source=enmira, validity=1h0m0s)"},
      {"31 days ago",
       {true, kStart - 31 * 24h, 0s, {}},
       {false, kZeroTime, 0s, {}},
       true,
       0s,
       "info [plinth] Telemetry disabled: validity expired before startup"},
      {"exactly over",
       {true, kStart - 1h, 1h, {}},
       {false, kZeroTime, 1h, {}},
       true,
       0s,
       "info [plinth] Telemetry disabled: validity expired before startup"},
      {"no start",
       {true, kZeroTime, 0s, {}},
       {true, kStart, 0s, {}},
       true,
       720h,
       "info [plinth] Telemetry enabled (source=enmira, validity=720h0m0s)"},
      {"start ahead",
       {true, kStart + 1h, 0s, {}},
       {true, kStart, 0s, {}},
       true,
       720h,
       "info [plinth] Telemetry enabled (source=enmira, validity=720h0m0s)"},
      {"off", {false, kZeroTime, 1h, {}}, {false, kZeroTime, 1h, {}}, false, 0s, ""},
      // The extremes a file can hold: the span back to the earliest start
      // is longer than any window, and the longest window is kept whole.
      {"centuries ago",
       {true, TimePoint::min() + 1ns, 0s, {}},
       {false, kZeroTime, 0s, {}},
       true,
       0s,
       "info [plinth] Telemetry disabled: validity expired before startup"},
      {"longest validity",
       {true, kStart - 1h, Nanos::max(), {}},
       {true, kStart - 1h, Nanos::max(), {}},
       false,
       Nanos::max() - 1h,
       "info [plinth] Telemetry enabled (source=enmira, validity=2562047h47m16.854775807s)"},
  };
  // Each case rewrites the record and resets saves and logs, so only this Make's effects are
  // counted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store(c.stored);
    memory_.saves = 0;
    logs_.Clear();
    auto t = Make();
    EXPECT_EQ(memory_.Settings(), c.after);
    EXPECT_EQ(memory_.saves, c.saved ? 1 : 0);
    // A zero timer means none is expected; NoValidityTimer ignores the poll's 3s subscription
    // timer.
    if (c.timer > 0s) {
      EXPECT_TRUE(Sleeping(c.timer));
    } else {
      EXPECT_TRUE(NoValidityTimer());
    }
    // Only info lines starting with "Telemetry" are compared, so the poll's debug lines do not
    // interfere.
    std::vector<std::string> logged;
    for (const auto& line : logs_.Lines()) {
      if (line.starts_with("info [plinth] Telemetry")) logged.push_back(line);
    }
    EXPECT_EQ(logged, c.log.empty() ? std::vector<std::string>{} : std::vector{c.log});
  }
}

// The expired window's save fails: New still succeeds, the failure is logged at error level with
// the store's error as a field, and telemetry stays off.
TEST_F(ValidityTest, FailedSaveOnResumeIsLoggedAndStartGoesOn) {
  Store({true, kStart - 31 * 24h, 0s, {}});
  memory_.failSaves = true;
  auto t = Make();
  ASSERT_NE(t, nullptr);
  auto lines = logs_.WithMessage("[plinth] Telemetry: persist resume");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kovobus::log::Level::kError);
  EXPECT_EQ(lines[0].fields["error"], "disk full");
  EXPECT_FALSE(t->IsEnabled());  // kept in memory until the next save
}

// Enabling while already on restarts the window from now. Traced: at day 10 the start moves to
// kStart + 10 days with a fresh 720h timer. At day 20, where the first window would have ended, it
// is still on. It ends at day 40, 30 days after the re-enable.
TEST_F(ValidityTest, EnableStartsAFreshWindowAndOnlyTheCurrentTimerEndsIt) {
  auto t = Make();
  ASSERT_TRUE(Sleeping(720h));
  clock_.Advance(10 * 24h);
  ASSERT_TRUE(t->Enable(true));
  EXPECT_EQ(memory_.Settings().EnabledAt, kStart + 10 * 24h);
  ASSERT_TRUE(Sleeping(720h));
  EXPECT_FALSE(SleepingNow(20 * 24h, 20 * 24h + 1ns));  // the first window's timer is gone

  clock_.Advance(20 * 24h);  // where the first window ended
  EXPECT_TRUE(t->IsEnabled());
  EXPECT_EQ(logs_.CountPrefix("info [plinth] Telemetry disabled"), 0u);
  clock_.Advance(10 * 24h);
  ASSERT_TRUE(WaitDisabledByTimer());
  EXPECT_FALSE(t->IsEnabled());

  // Disabling stops the timer; a stored validity sets the next window.
  ASSERT_TRUE(t->Enable(true));
  ASSERT_TRUE(Sleeping(720h));
  // Opting out saves the start as zero and stops the 720h timer. A validity set while off only
  // changes what the next Enable(true) uses, here a 2h timer.
  ASSERT_TRUE(t->Enable(false));
  EXPECT_EQ(memory_.Settings(), (TelemetryConfig{false, kZeroTime, 0s, std::nullopt}));
  EXPECT_FALSE(SleepingNow(720h, 720h + 1ns));
  ASSERT_TRUE(t->SetValidity(2h));
  ASSERT_TRUE(t->Enable(true));
  EXPECT_TRUE(Sleeping(2h));
}

// A failed save of an opt-out still turns telemetry off, in memory and its
// timer; a failed enable changes nothing, in memory either (on without a
// saved start, it would outlive its validity).
TEST_F(ValidityTest, AFailedSaveKeepsTheOptOutAndUndoesTheEnable) {
  auto t = Make();
  ASSERT_TRUE(Sleeping(720h));
  // Every save from here on fails.
  memory_.failSaves = true;
  auto r = t->Enable(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "telemetry: persist enable=false: disk full");
  EXPECT_FALSE(t->IsEnabled());
  // The store's record shows the opt-out even though the save failed, and the timer is gone too.
  EXPECT_EQ(memory_.Settings(), (TelemetryConfig{false, kZeroTime, 0s, std::nullopt}));
  EXPECT_TRUE(NoValidityTimer());

  // The enable is refused as a whole: it stays off, the record is unchanged, and no timer starts.
  r = t->Enable(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "telemetry: persist enable=true: disk full");
  EXPECT_FALSE(t->IsEnabled());
  EXPECT_EQ(memory_.Settings(), (TelemetryConfig{false, kZeroTime, 0s, std::nullopt}));
  EXPECT_TRUE(NoValidityTimer());
}

// The new validity is compared with the 2h elapsed since the stored start. When it is no longer
// than that, the window ends at once: saved off, new validity kept, and the elapsed time logged.
// When it is longer, the start is kept and the timer becomes validity − elapsed, 3h − 2h = 1h.
// When telemetry is off, the validity is only stored.
TEST_F(ValidityTest, SetValidity) {
  struct Case {
    const char* name;
    TelemetryConfig stored;
    Nanos validity;
    TelemetryConfig after;
    Nanos timer;      // zero: none
    std::string log;  // the info line, if any
  };
  const TimePoint twoHoursAgo = kStart - 2h;
  const std::vector<Case> cases = {
      {"shorter than elapsed",
       {true, twoHoursAgo, 0s, {}},
       1h,
       {false, kZeroTime, 1h, {}},
       0s,
       "info [plinth] Telemetry validity ended: validity=1h0m0s elapsed=2h0m0s"},
      {"equal to elapsed",
       {true, twoHoursAgo, 0s, {}},
       2h,
       {false, kZeroTime, 2h, {}},
       0s,
       "info [plinth] Telemetry validity ended: validity=2h0m0s elapsed=2h0m0s"},
      {"longer", {true, twoHoursAgo, 0s, {}}, 3h, {true, twoHoursAgo, 3h, {}}, 1h, ""},
      {"off", {false, kZeroTime, 0s, {}}, 3h, {false, kZeroTime, 3h, {}}, 0s, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store(c.stored);
    auto t = Make();
    // Cleared after Make so that only SetValidity's log line is counted.
    logs_.Clear();
    ASSERT_TRUE(t->SetValidity(c.validity));
    EXPECT_EQ(memory_.Settings(), c.after);
    EXPECT_EQ(t->Validity(), c.validity);
    if (c.timer > 0s) {
      EXPECT_TRUE(Sleeping(c.timer));
      // The resumed 720h window would have had about 718h left; the 718h–721h range shows that
      // timer was replaced.
      EXPECT_FALSE(SleepingNow(718h, 721h));  // the resumed window's timer is gone
    } else {
      EXPECT_TRUE(NoValidityTimer());
    }
    EXPECT_EQ(logs_.CountPrefix("info [plinth] Telemetry validity ended"), c.log.empty() ? 0u : 1u);
    if (!c.log.empty()) {
      EXPECT_EQ(logs_.Count(c.log), 1u);
    }
  }
}

// Zero and negative validities are rejected before anything is saved.
TEST_F(ValidityTest, SetValidityErrorsLeaveTheWindow) {
  auto t = Make();
  ASSERT_TRUE(Sleeping(720h));
  for (Nanos bad : {0s, -1s}) {
    auto r = t->SetValidity(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "telemetry: validity must be positive");
  }
  // Traced: 2h into the default window, a 1h validity would end it, but the save fails. The old
  // timer keeps its 720h − 2h = 718h, Validity() stays 720h, and nothing is logged as ended.
  clock_.Advance(2h);
  memory_.failSaves = true;
  auto r = t->SetValidity(1h);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "telemetry: persist validity: disk full");
  EXPECT_TRUE(Sleeping(718h));
  EXPECT_EQ(logs_.CountPrefix("info [plinth] Telemetry validity ended"), 0u);
  EXPECT_TRUE(t->IsEnabled());
  EXPECT_EQ(t->Validity(), 720h);
}

// Only this service's entry ("enmira") is kept; other services' entries are dropped. With no own
// entry, nothing is stored and Suppressed() returns an empty map.
TEST_F(ValidityTest, SuppressionKeepsOnlyThisServicesEntry) {
  auto t = Make();
  struct Case {
    const char* name;
    SuppressedMap set;
    std::optional<SuppressedEntry> stored;
  };
  const std::vector<Case> cases = {
      {"other service only", {{"other", {List({"panic"}), {}}}}, std::nullopt},
      {"empty lists", {{"enmira", {List({}), List({})}}}, SuppressedEntry{}},
      {"absent lists", {{"enmira", {}}}, SuppressedEntry{}},
      {"own entry",
       {{"enmira", {List({"panic"}), List({"logged_out"})}}, {"other", {List({"x"}), {}}}},
       SuppressedEntry{List({"panic"}), List({"logged_out"})}},
      {"none", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(t->SetSuppressed(c.set));
    EXPECT_EQ(memory_.Settings().Suppressed, c.stored);
    SuppressedMap expected;
    if (c.stored) expected["enmira"] = *c.stored;
    EXPECT_EQ(t->Suppressed(), expected);
  }
  // A failed save comes back wrapped under "persist suppressed".
  memory_.failSaves = true;
  auto r = t->SetSuppressed({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "telemetry: persist suppressed: disk full");
}

// A null telemetry is accepted by every free function: nothing is sent or logged, RecoverAndEmit
// still returns the callable's result, and Route gives no handlers.
TEST_F(ValidityTest, FreeFunctionsWithoutTelemetryDoNothing) {
  Emit(nullptr, "d", "e", {{"k", 1}});
  EmitOnChange(nullptr, "d", "e", nullptr, 1h);
  EXPECT_EQ(RecoverAndEmit(nullptr, "task", false, [] { return 7; }), 7);
  EXPECT_TRUE(Route(nullptr).empty());
  EXPECT_TRUE(logs_.Lines().empty());
}

// What goes on the bus.
class EmitTest : public BusTest {
 protected:
  // The default poll schedule is kept here, unlike ValidityTest.
  TelemetryPtr Make() {
    auto t = New(transport_, "enmira", memory_.Store(), Options{.clock = &clock_});
    EXPECT_TRUE(t.has_value()) << t.error().Text();
    return t.value_or(nullptr);
  }
  // The value of the next event on the event topic; null when none comes.
  nlohmann::json NextEvent(std::chrono::milliseconds wait = kWait) {
    // The event's own fields sit under "val" in the published message.
    auto m = Next(kEvtTopic, wait);
    return m.is_null() ? m : m["val"];
  }
};

// The source name fills both serv and src, and the value is an object of event, domain and data.
TEST_F(EmitTest, EventRecordOnTheTelemetryTopic) {
  auto t = Make();
  Emit(t, "reboot", "milestone", {{"count", 500}});
  auto m = Next(kEvtTopic);
  ASSERT_FALSE(m.is_null());
  EXPECT_EQ(m["type"], "evt.telemetry.report");
  EXPECT_EQ(m["serv"], "enmira");
  EXPECT_EQ(m["src"], "enmira");
  EXPECT_EQ(m["val_t"], "object");
  EXPECT_EQ(
      m["val"],
      (nlohmann::json{{"event", "milestone"}, {"domain", "reboot"}, {"data", {{"count", 500}}}}));

  // Empty domain and data are left out.
  Emit(t, "", "bare", nlohmann::json::object());
  EXPECT_EQ(NextEvent(), (nlohmann::json{{"event", "bare"}}));
  Emit(t, "", "bare");
  EXPECT_EQ(NextEvent(), (nlohmann::json{{"event", "bare"}}));

  // Kept under the peer's cloud subscription so the redirected event can still be read.
  const std::string elsewhere = "pt:j1/mt:rsp/rt:cloud/rn:elsewhere/ad:1";
  t->SetEvtTopic(elsewhere);
  Emit(t, "stream", "data_stale", {{"silent_for_seconds", 60}});
  EXPECT_EQ(Next(elsewhere)["val"]["event"], "data_stale");
}

// An event is dropped when telemetry is off, when its entry has an empty list, or when its domain
// or its name is listed. Lists naming only other domains and events let it through.
TEST_F(EmitTest, DisabledOrSuppressedEventsAreNotSent) {
  auto t = Make();
  struct Case {
    const char* name;
    std::optional<SuppressedEntry> entry;
    bool enabled;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"nothing suppressed", std::nullopt, true, true},
      {"disabled", std::nullopt, false, false},
      {"all suppressed", SuppressedEntry{List({}), List({})}, true, false},
      {"domain", SuppressedEntry{List({"auth"}), {}}, true, false},
      {"event", SuppressedEntry{{}, List({"logged_out"})}, true, false},
      {"others", SuppressedEntry{List({"panic"}), List({"run"})}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SuppressedMap set;
    if (c.entry) set["enmira"] = *c.entry;
    ASSERT_TRUE(t->SetSuppressed(set));
    ASSERT_TRUE(t->Enable(c.enabled));
    // Cleared so that the warning count covers only this emission.
    logs_.Clear();
    Emit(t, "auth", "logged_out", {{"cause", "token"}});
    // A marker that always goes out shows that nothing came before it.
    ASSERT_TRUE(t->SetSuppressed({}));
    ASSERT_TRUE(t->Enable(true));
    Emit(t, "marker", "marker");
    auto first = NextEvent();
    if (c.sent) {
      EXPECT_EQ(first["event"], "logged_out");
      first = NextEvent();
    }
    EXPECT_EQ(first["event"], "marker");
    EXPECT_EQ(logs_.CountPrefix("warning"), 0u) << "suppressed is success";
  }
}

// Each (domain, event) key is sent at most once per interval, counted from its last stamp. Traced:
// n=1 is sent at 0; n=2 repeats the key and is dropped; n=3 has its own key and is sent. n=4 comes
// at 12h − 1ns and is dropped; n=5 comes at exactly 12h and is sent.
TEST_F(EmitTest, EmitOnChangeSendsAtMostOncePerIntervalAndKey) {
  auto t = Make();
  EmitOnChange(t, "stream", "data_stale", {{"n", 1}}, 12h);
  EmitOnChange(t, "stream", "data_stale", {{"n", 2}}, 12h);
  EmitOnChange(t, "stream", "other", {{"n", 3}}, 12h);
  clock_.Advance(12h - 1ns);
  EmitOnChange(t, "stream", "data_stale", {{"n", 4}}, 12h);
  clock_.Advance(1ns);
  EmitOnChange(t, "stream", "data_stale", {{"n", 5}}, 12h);
  for (int n : {1, 3, 5}) EXPECT_EQ(NextEvent()["data"]["n"], n);

  // A turned-away emission counts: the stamp is taken first.
  ASSERT_TRUE(t->Enable(false));
  // At 24h the disabled n=6 takes the stamp. n=7 at the same instant is then within the interval,
  // so the marker is the next event seen.
  clock_.Advance(12h);
  EmitOnChange(t, "stream", "data_stale", {{"n", 6}}, 12h);
  ASSERT_TRUE(t->Enable(true));
  EmitOnChange(t, "stream", "data_stale", {{"n", 7}}, 12h);
  Emit(t, "marker", "marker");
  EXPECT_EQ(NextEvent()["event"], "marker");
}

// Input errors become warnings carrying the error as a field; nothing is returned to the caller.
TEST_F(EmitTest, FailuresAreLoggedNotReturned) {
  auto t = Make();
  Emit(t, "d", "");
  EmitOnChange(t, "d", "", nullptr, 1h);
  auto emitted = logs_.WithMessage("[plinth] Emit event= \"\"");
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].level, kovobus::log::Level::kWarn);
  EXPECT_EQ(emitted[0].fields["error"], "telemetry: event name is required");
  auto changed = logs_.WithMessage("[plinth] EmitOnChange event=\"\"");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].fields["error"], "telemetry: event name is required");

  // With the transport stopped, publishing fails and the log's error starts with "publish event".
  transport_->Stop();
  Emit(t, "d", "lost");
  auto failed = logs_.WithMessage("[plinth] Emit event= \"lost\"");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].fields["error"].starts_with("telemetry: publish event: "))
      << failed[0].fields["error"];
}

// A normal return passes the value through and logs no error.
TEST_F(EmitTest, RecoverAndEmitReportsAnEscapingFailure) {
  auto t = Make();
  logs_.Clear();
  EXPECT_EQ(RecoverAndEmit(t, "run", false, [] { return 3; }), 3);
  EXPECT_EQ(logs_.CountPrefix("error"), 0u);

  // A thrown exception is logged as a panic line with the stack, followed by the exception's
  // message. An event in domain "panic", named after the task and carrying terminate=false, is
  // emitted, and the int result is 0.
  EXPECT_EQ(RecoverAndEmit(t, "manager_run", false,
                           []() -> int { throw std::runtime_error("lost the plot"); }),
            0);
  std::vector<std::string> errors;
  for (const auto& line : logs_.Lines()) {
    if (line.starts_with("error")) errors.push_back(line);
  }
  ASSERT_EQ(errors.size(), 2u);
  const std::string head = "error [plinth] Panic in manager_run:\n";
  EXPECT_TRUE(errors[0].starts_with(head)) << errors[0];
  EXPECT_GT(errors[0].size(), head.size()) << "with the stack";
  EXPECT_EQ(errors[1], "error lost the plot");
  EXPECT_EQ(NextEvent(),
            (nlohmann::json{
                {"event", "manager_run"}, {"domain", "panic"}, {"data", {{"terminate", false}}}}));

  logs_.Clear();
  // With terminate true the exception is rethrown after the panic line and the event; the message
  // line is not logged.
  EXPECT_THROW(RecoverAndEmit(t, "handleConnection", true, [] { throw std::logic_error("fatal"); }),
               std::logic_error);
  EXPECT_EQ(logs_.CountPrefix("error [plinth] Panic in handleConnection:\n"), 1u);
  EXPECT_EQ(logs_.Count("error fatal"), 0u);
  EXPECT_EQ(NextEvent()["data"], (nlohmann::json{{"terminate", true}}));
}

TEST_F(EmitTest, CloudReportsAreApplied) {
  Options options{.clock = &clock_};
  // Zero spread makes the poll's timers exact: subscribing after 3s, then each applied report
  // schedules the next poll 6h out.
  options.poll.random = testing::FixedSpread(0s);
  auto made = New(transport_, "enmira", memory_.Store(), options);
  ASSERT_TRUE(made.has_value());
  auto t = *made;
  ASSERT_TRUE(Sleeping(3s));
  clock_.Advance(3s);
  // The report must come after the poll has subscribed, or the peer's publish would be missed.
  ASSERT_TRUE(logs_.WaitForPrefix("debug [plinth] Telemetry config poll subscribed", 1, kWait));

  auto report = [&](const nlohmann::json& value) {
    auto m = kovobus::NewObjectMessage("evt.telemetry.config_report", "telemetry", value, {}, {},
                                       nullptr);
    peer_.Publish("pt:j1/mt:evt/rt:cloud/rn:telemetry/ad:config", m->SerializeToJson().value());
  };
  // Each report is followed by the next poll in 6 h (no spread here): a
  // sign that it has been applied. The clock moves between reports so that
  // each one's timer differs from the one before.
  clock_.Advance(1h);
  // Enabling while on starts a fresh window at the report time, kStart + 3s + 1h, and keeps only
  // this service's suppression entry.
  report({{"enabled", true}, {"suppressed", {{"enmira", {{"events", {"x"}}}}}}});
  ASSERT_TRUE(Sleeping(6h));
  EXPECT_EQ(memory_.Settings(),
            (TelemetryConfig{true, kStart + 1h + 3s, 0s, SuppressedEntry{{}, List({"x"})}}));
  EXPECT_TRUE(Sleeping(720h));  // a fresh window

  clock_.Advance(1min);
  // After this report, the stored start and the suppression entry are both empty.
  report({{"enabled", false}});
  ASSERT_TRUE(Sleeping(6h));
  EXPECT_EQ(memory_.Settings(), (TelemetryConfig{false, kZeroTime, 0s, std::nullopt}));

  // With saves failing, each field's failure is logged on its own line, and the next poll is still
  // scheduled.
  memory_.failSaves = true;
  clock_.Advance(1min);
  report({{"enabled", true}, {"suppressed", nlohmann::json::object()}});
  ASSERT_TRUE(Sleeping(6h));
  EXPECT_EQ(logs_.Count("error [plinth] Telemetry enable=true err: telemetry: persist "
                        "enable=true: disk full"),
            1u);
  EXPECT_EQ(logs_.Count("error [plinth] Telemetry set suppressed err: telemetry: persist "
                        "suppressed: disk full"),
            1u);
}

// The six commands through a router.
class CommandTest : public EmitTest {
 protected:
  void SetUp() override {
    EmitTest::SetUp();
    // The router can only see commands once the transport subscribes to their topic; the peer
    // reads the replies.
    ASSERT_TRUE(transport_->Subscribe(kAdCmd));
    peer_.Subscribe(kAdEvt);
  }
  void TearDown() override {
    // Stopped before the transport it runs on.
    if (router_) (void)router_->Stop();
    EmitTest::TearDown();
  }

  void StartRouter(const TelemetryPtr& t) {
    router_ = NewRouter(*transport_, "telemetry-router", Route(t));
    ASSERT_TRUE(router_->Start());
  }

  // Sends the command and gives back the reply.
  nlohmann::json Send(kovobus::KovoMessagePtr command, const std::string& service = "enmira") {
    // The UID depends on the interface so that each reply's corid can be matched to its command.
    command->Service = service;
    command->UID = "req-" + command->Interface;
    peer_.Publish(kAdCmd, command->SerializeToJson().value());
    return Next(kAdEvt);
  }

  std::unique_ptr<Router> router_;
};

// The cases run in order and build on one another: each get reads back what the set before it
// stored. Validity "2h" is reported as "2h0m0s". A suppression set keeps only this service's
// entry, with an absent events list reported as null. Setting only another service's entry leaves
// an empty object. The final enable starts a window using the stored 2h validity.
TEST_F(CommandTest, SixCommandsAnswerWithTheirReports) {
  auto t = Make();
  StartRouter(t);
  ASSERT_EQ(Route(t).size(), 6u);
  using kovobus::NewBoolMessage;
  using kovobus::NewNullMessage;
  using kovobus::NewObjectMessage;
  using kovobus::NewStringMessage;
  struct Case {
    kovobus::KovoMessagePtr command;
    std::string reportType;
    std::string valueType;
    nlohmann::json value;
  };
  const nlohmann::json suppressed = {{"enmira", {{"domains", {"panic"}}, {"events", nullptr}}}};
  const std::vector<Case> cases = {
      {NewBoolMessage("cmd.config.set_telemetry_enabled", "", false, {}, {}, nullptr),
       "evt.config.telemetry_enabled_report", "bool", false},
      {NewNullMessage("cmd.config.get_telemetry_enabled", "", {}, {}, nullptr),
       "evt.config.telemetry_enabled_report", "bool", false},
      {NewStringMessage("cmd.config.set_telemetry_validity", "", "2h", {}, {}, nullptr),
       "evt.config.telemetry_validity_report", "string", "2h0m0s"},
      {NewNullMessage("cmd.config.get_telemetry_validity", "", {}, {}, nullptr),
       "evt.config.telemetry_validity_report", "string", "2h0m0s"},
      {NewObjectMessage("cmd.config.set_telemetry_suppressed", "",
                        {{"enmira", {{"domains", {"panic"}}}}, {"other", {{"events", {"x"}}}}}, {},
                        {}, nullptr),
       "evt.config.telemetry_suppressed_report", "object", suppressed},
      {NewNullMessage("cmd.config.get_telemetry_suppressed", "", {}, {}, nullptr),
       "evt.config.telemetry_suppressed_report", "object", suppressed},
      {NewObjectMessage("cmd.config.set_telemetry_suppressed", "", {{"other", {{"events", {"x"}}}}},
                        {}, {}, nullptr),
       "evt.config.telemetry_suppressed_report", "object", nlohmann::json::object()},
      {NewBoolMessage("cmd.config.set_telemetry_enabled", "", true, {}, {}, nullptr),
       "evt.config.telemetry_enabled_report", "bool", true},
      {NewNullMessage("cmd.config.get_telemetry_enabled", "", {}, {}, nullptr),
       "evt.config.telemetry_enabled_report", "bool", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command->Interface);
    auto reply = Send(c.command);
    ASSERT_FALSE(reply.is_null());
    EXPECT_EQ(reply["type"], c.reportType);
    EXPECT_EQ(reply["serv"], "enmira");
    EXPECT_EQ(reply["corid"], "req-" + c.command->Interface);
    EXPECT_EQ(reply["val_t"], c.valueType);
    EXPECT_EQ(reply["val"], c.value);
  }
  EXPECT_EQ(memory_.Settings().Validity, 2h);
  EXPECT_TRUE(Sleeping(2h));  // the window enabled last
}

// Ill-typed payloads, unparsable durations and a negative validity are each answered with an error
// report. The parse error embeds ParseDuration's own text.
TEST_F(CommandTest, BadCommandsAreAnsweredWithErrors) {
  auto t = Make();
  StartRouter(t);
  using kovobus::NewObjectMessage;
  using kovobus::NewStringMessage;
  struct Case {
    const char* name;
    kovobus::KovoMessagePtr command;
    std::string error;  // empty: any
  };
  const std::vector<Case> cases = {
      {"enabled not bool",
       NewStringMessage("cmd.config.set_telemetry_enabled", "", "yes", {}, {}, nullptr), ""},
      {"validity not text",
       kovobus::NewBoolMessage("cmd.config.set_telemetry_validity", "", true, {}, {}, nullptr), ""},
      {"validity unparsable",
       NewStringMessage("cmd.config.set_telemetry_validity", "", "soon", {}, {}, nullptr),
       "telemetry: failed to parse validity \"soon\": " +
           kovobus::ParseDuration("soon").error().Text()},
      {"validity negative",
       NewStringMessage("cmd.config.set_telemetry_validity", "", "-1h", {}, {}, nullptr),
       "telemetry: validity must be positive"},
      {"suppressed not an object",
       NewObjectMessage("cmd.config.set_telemetry_suppressed", "", {{"enmira", 5}}, {}, {},
                        nullptr),
       ""},
      {"suppressed list of numbers",
       NewObjectMessage("cmd.config.set_telemetry_suppressed", "", {{"enmira", {{"domains", {1}}}}},
                        {}, {}, nullptr),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Send(c.command);
    ASSERT_FALSE(reply.is_null());
    EXPECT_EQ(reply["type"], "evt.error.report");
    std::string msg = reply["props"]["msg"];
    if (c.error.empty()) {
      EXPECT_FALSE(msg.empty());
    } else {
      EXPECT_EQ(msg, c.error);
    }
  }
  // None of the rejected commands changed the seeded settings.
  EXPECT_EQ(memory_.Settings(), (TelemetryConfig{true, kStart, 0s, std::nullopt}));

  // Commands for another service are not this telemetry's.
  peer_.Publish(
      kAdCmd, kovobus::NewNullMessage("cmd.config.get_telemetry_enabled", "other", {}, {}, nullptr)
                  ->SerializeToJson()
                  .value());
  // Waits 300ms for a reply that must not come.
  EXPECT_TRUE(Next(kAdEvt, 300ms).is_null());
}

}  // namespace
}  // namespace plinth::telemetry

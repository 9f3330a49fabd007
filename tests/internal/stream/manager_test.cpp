// The stream manager over a real stream client against the supplier test peer.
#include "internal/stream/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kovobus/util/channel.h"
#include "stream_fixture.h"

namespace enmira::stream {
namespace {

using namespace ::testing;  // NOLINT
using namespace std::chrono_literals;
using nlohmann::json;
using streamtest::kWait;
using streamtest::ZeroRandom;
using testing_support::SupplierPeer;

// Keeps what it is handed; fails when told to.
class RecordingHandler final : public Handler {
 public:
  kovobus::Result<> HandleMeasurement(const HomeMeasurement& m) override {
    received.Put(m);
    if (fail) return kovobus::Failf("cache is gone");
    return {};
  }
  // The power values of the next `n` measurements.
  std::vector<double> Take(std::size_t n) {
    std::vector<double> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto m = received.TakeFor(streamtest::kWait);
      if (!m) break;
      out.push_back(m->PowerConsumption.Val);
    }
    return out;
  }

  kovobus::Channel<HomeMeasurement> received{1000};
  std::atomic<bool> fail{false};
};

class StreamManagerTest : public streamtest::StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    if (HasFatalFailure()) return;
    client_ = NewClientForTest();
    ManagerOptions options;
    options.random = ZeroRandom;
    options.clock = &clock_;
    manager_ = NewManager(client_, config_, nullptr, options);
    ASSERT_OK(manager_->Start());
  }
  void TearDown() override {
    if (manager_) (void)manager_->Stop();
    if (client_) client_->Stop();
  }
  virtual ClientOptions ClientOptionsForTest() { return Options(); }
  virtual std::shared_ptr<Client> NewClientForTest() { return NewStream(ClientOptionsForTest()); }

  bool LogHas(const std::string& line, std::size_t count = 1) {
    return logs_.WaitFor(
        count, [&](const auto& l) { return l.Text() == line; }, kWait);
  }

  // Registers the homes and waits until each is subscribed on connection `connection`.
  void RegisterSubscribed(const std::vector<std::string>& homes, int connection = 1) {
    for (const auto& h : homes) {
      handlers_[h] = std::make_shared<RecordingHandler>();
      manager_->Register(h, handlers_[h]);
    }
    WaitSubscribedOn(homes, connection);
  }

  void WaitSubscribedOn(const std::vector<std::string>& homes, int connection) {
    for (const auto& h : homes) {
      ASSERT_TRUE(logs_.WaitFor(
          static_cast<std::size_t>(connection),
          [&](const auto& l) { return l.Text() == "debug Subscribed home '" + h + "'"; }, kWait))
          << h;
      ASSERT_TRUE(manager_->Connected(h)) << h;
    }
    ASSERT_OK_AND_ASSIGN(auto subs, peer_->WaitForSubscriptions(homes.size()));
    for (const auto& s : subs) EXPECT_EQ(s.connection, connection);
  }

  std::string SubscriptionID(const std::string& home) {
    auto subs = peer_->Subscriptions();
    EXPECT_TRUE(subs);
    if (subs) {
      for (const auto& s : *subs) {
        if (s.home_id == home) return s.id;
      }
    }
    return "";
  }

  kovobus::ManualClock clock_{kovobus::TimePoint(std::chrono::seconds(1714559445))};
  std::shared_ptr<Client> client_;
  std::shared_ptr<Manager> manager_;
  std::map<std::string, std::shared_ptr<RecordingHandler>> handlers_;
};

TEST_F(StreamManagerTest, RegisteredHomesAreSubscribedAndGetTheirOwnReadings) {
  EXPECT_FALSE(client_->Connected());
  RegisterSubscribed({"home-1", "home-2"});

  ASSERT_OK(peer_->PushReadings("home-1", {{{"power", 1.0}}, {{"power", 2.0}}, {{"power", 3.0}}}));
  ASSERT_OK(peer_->PushReadings("home-2", {{{"power", 10.0}}, {{"power", 20.0}}}));
  EXPECT_THAT(handlers_["home-1"]->Take(3), ElementsAre(1, 2, 3));
  EXPECT_THAT(handlers_["home-2"]->Take(2), ElementsAre(10, 20));

  // Registered while connected: subscribed at once. Twice: the first handler stays.
  handlers_["home-3"] = std::make_shared<RecordingHandler>();
  manager_->Register("home-3", handlers_["home-3"]);
  auto second = std::make_shared<RecordingHandler>();
  manager_->Register("home-3", second);
  EXPECT_TRUE(LogHas("warning home 'home-3' is already registered"));
  ASSERT_OK(peer_->WaitForSubscriptions(3));
  ASSERT_TRUE(LogHas("debug Subscribed home 'home-3'"));
  ASSERT_OK(peer_->PushReading("home-3", {{"power", 30.0}}));
  EXPECT_THAT(handlers_["home-3"]->Take(1), ElementsAre(30));
  EXPECT_EQ(second->received.Size(), 0u);

  EXPECT_FALSE(manager_->Connected("unknown"));
  manager_->Unregister("unknown");
  EXPECT_TRUE(LogHas("warning Home 'unknown' was not registered"));

  // A failing handler is logged with the measurement; the loop goes on.
  handlers_["home-1"]->fail = true;
  ASSERT_OK(peer_->PushReading("home-1", {{"power", 4.0}}));
  ASSERT_TRUE(
      logs_.WaitFor(1, [](const auto& l) { return l.message == "failed to handle measurement"; }));
  auto failed = logs_.WithMessage("failed to handle measurement");
  EXPECT_EQ(failed[0].fields["error"], "cache is gone");
  EXPECT_EQ(failed[0].fields["value"], "{HomeID:home-1 PowerConsumption:4}");

  // Unregistering ends the home's subscription; the last one stops the client.
  manager_->Unregister("home-3");
  ASSERT_OK(peer_->WaitForSubscriptions(2));
  EXPECT_FALSE(manager_->Connected("home-3"));
  manager_->Unregister("home-1");
  manager_->Unregister("home-2");
  EXPECT_TRUE(LogHas("debug Empty homes list, stopping client"));
  EXPECT_FALSE(client_->Connected());
  ASSERT_OK(peer_->WaitForOpenConnections(0));
  EXPECT_GE(manager_->OperationsHandled(), 10u);
}

// Readings are handled on the I/O loop that the manager's subscription
// writes need. A handler that asks the manager (as a meter report asks
// whether its home is connected) while the manager waits for such a write
// must get its answer, or neither ever ends.
TEST_F(StreamManagerTest, AHandlerAsksTheManagerWhileASubscriptionIsWritten) {
  struct AskingHandler final : Handler {
    explicit AskingHandler(Manager& m) : manager(m) {}
    kovobus::Result<> HandleMeasurement(const HomeMeasurement&) override {
      entered.Put(true);
      (void)release.TakeFor(kWait);
      // Asked on a thread of its own and waited for with a bound, so that a
      // manager that waits for the loop fails the test instead of hanging
      // it (the thread then ends once the loop, freed, lets the manager go).
      auto asked = std::make_shared<kovobus::Channel<bool>>(1);
      std::thread([asked, &m = manager] { asked->Put(m.Connected("home-1")); }).detach();
      answered.Put(asked->TakeFor(kWait).value_or(false));
      return {};
    }
    Manager& manager;
    kovobus::Channel<bool> entered{1}, release{1}, answered{1};
  };
  auto asking = std::make_shared<AskingHandler>(*manager_);
  manager_->Register("home-1", asking);
  WaitSubscribedOn({"home-1"}, 1);
  ASSERT_OK(peer_->PushReading("home-1", {{"power", 1.0}}));
  ASSERT_TRUE(asking->entered.TakeFor(kWait)) << "the reading is not handled";
  // Goes out on the loop, which the handler holds until released.
  manager_->Register("home-2", std::make_shared<RecordingHandler>());
  ASSERT_TRUE(LogHas("trace Send subscribe message", 2));
  asking->release.Put(true);
  EXPECT_EQ(asking->answered.TakeFor(kWait), true) << "the handler waited for the manager";
  WaitSubscribedOn({"home-1", "home-2"}, 1);
}

TEST_F(StreamManagerTest, AnEndedSubscriptionIsRenewedAfterTheHomesBackoff) {
  struct Case {
    std::string name;
    std::function<kovobus::Result<int>(SupplierPeer&, const std::string&)> end;
  };
  const Case cases[] = {
      {"complete", [](SupplierPeer& p, const std::string& h) { return p.Complete(h); }},
      {"error", [](SupplierPeer& p, const std::string& h) { return p.ErrorSubscription(h); }},
  };
  RegisterSubscribed({"home-1", "home-2"});
  std::size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const std::string other_id = SubscriptionID("home-2");
    const std::string old_id = SubscriptionID("home-1");
    ASSERT_OK(c.end(*peer_, "home-1"));
    // Each end counts one more failure of the home: 20ms, then 40ms.
    const std::string delay = round == 1 ? "20ms" : "40ms";
    ASSERT_TRUE(LogHas("debug Home 'home-1' on delay " + delay));
    EXPECT_FALSE(manager_->Connected("home-1"));
    EXPECT_TRUE(manager_->Connected("home-2"));
    ASSERT_TRUE(clock_.WaitForSleeper([](kovobus::Nanos) { return true; }, kWait));
    clock_.Advance(std::chrono::milliseconds(round == 1 ? 20 : 40));
    ASSERT_TRUE(LogHas("debug Subscribed home 'home-1'", round + 1));
    ASSERT_OK(peer_->WaitForSubscriptions(2));
    EXPECT_NE(SubscriptionID("home-1"), old_id);
    EXPECT_EQ(SubscriptionID("home-2"), other_id) << "the other home is untouched";
  }
  // A reading resets the home's backoff: the next end waits the first delay again.
  ASSERT_OK(peer_->PushReading("home-1", {{"power", 1.0}}));
  EXPECT_THAT(handlers_["home-1"]->Take(1), ElementsAre(1));
  ASSERT_OK(peer_->Complete("home-1"));
  EXPECT_TRUE(LogHas("debug Home 'home-1' on delay 20ms", 2));
}

TEST_F(StreamManagerTest, EveryNewConnectionSubscribesEveryHomeAgain) {
  struct Case {
    std::string name;
    std::function<void()> renew;
  };
  const Case cases[] = {
      {"TriggerReconnect", [&] { manager_->TriggerReconnect(); }},
      {"dropped socket", [&] { ASSERT_OK(peer_->DropSocket()); }},
  };
  RegisterSubscribed({"home-1", "home-2"});
  int connection = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++connection;
    c.renew();
    ASSERT_TRUE(LogHas("debug Manager disconnected", static_cast<std::size_t>(connection - 1)));
    WaitSubscribedOn({"home-1", "home-2"}, connection);
  }
  ASSERT_OK(peer_->PushReading("home-2", {{"power", 5.0}}));
  EXPECT_THAT(handlers_["home-2"]->Take(1), ElementsAre(5));
}

TEST_F(StreamManagerTest, AResubscriptionDueAfterAReconnectionIsDropped) {
  RegisterSubscribed({"home-1", "home-2"});
  ASSERT_OK(peer_->Complete("home-1"));
  ASSERT_TRUE(LogHas("debug Home 'home-1' on delay 20ms"));
  ASSERT_TRUE(clock_.WaitForSleeper([](kovobus::Nanos) { return true; }, kWait));
  manager_->TriggerReconnect();
  WaitSubscribedOn({"home-1", "home-2"}, 2);
  clock_.Advance(std::chrono::milliseconds(20));
  EXPECT_TRUE(LogHas("trace Home 'home-1' resubscription dropped, the connection was renewed"));
  ASSERT_OK_AND_ASSIGN(auto subscribes, peer_->ClientMessages("subscribe"));
  EXPECT_EQ(subscribes.size(), 4u);
}

TEST_F(StreamManagerTest, StartAndStopOnlyLogWhenNothingIsToDo) {
  ASSERT_OK(manager_->Start());
  EXPECT_EQ(logs_.Count("warning Manager is already running"), 1u);
  ASSERT_OK(manager_->Stop());
  ASSERT_OK(manager_->Stop());
  EXPECT_EQ(logs_.Count("warning Manager is not running"), 1u);
  // Registration alone starts the client; the loop comes back with Start.
  auto handler = std::make_shared<RecordingHandler>();
  manager_->Register("home-1", handler);
  ASSERT_OK(peer_->WaitForOpenConnections(1));
  ASSERT_OK(manager_->Start());
  WaitSubscribedOn({"home-1"}, 1);
}

// A loop started again takes up the subscription queue of the connection
// that is up: homes queued while it was stopped, and homes registered after.
TEST_F(StreamManagerTest, ARestartedLoopServesTheCurrentConnection) {
  RegisterSubscribed({"home-1"});
  ASSERT_OK(manager_->Stop());
  handlers_["home-2"] = std::make_shared<RecordingHandler>();
  manager_->Register("home-2", handlers_["home-2"]);
  ASSERT_OK(manager_->Start());
  handlers_["home-3"] = std::make_shared<RecordingHandler>();
  manager_->Register("home-3", handlers_["home-3"]);
  WaitSubscribedOn({"home-1", "home-2", "home-3"}, 1);
  ASSERT_OK(peer_->PushReading("home-3", {{"power", 3.0}}));
  EXPECT_THAT(handlers_["home-3"]->Take(1), ElementsAre(3));
}

// The real client, except that the manager gets its connection notices only
// when the test hands them over: a notice can be held back, as when the loop
// is behind, or lost, as when the client's queue was full.
class HandedNoticesClient final : public Client {
 public:
  explicit HandedNoticesClient(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  // The client's next notice; fails the test when none came within the wait.
  bool Next() {
    auto state = client_->ConnectedC().TakeFor(kWait);
    EXPECT_TRUE(state.has_value()) << "no connection state within the wait";
    return state.value_or(false);
  }
  void HandOver(bool connected) { handed_.Put(connected); }

  void Start() override { client_->Start(); }
  void Stop() override { client_->Stop(); }
  kovobus::Result<> Subscribe(const std::string& home_id) override {
    return client_->Subscribe(home_id);
  }
  kovobus::Result<> Unsubscribe(const std::string& home_id) override {
    return client_->Unsubscribe(home_id);
  }
  void TriggerReconnect() override { client_->TriggerReconnect(); }
  bool Connected() const override { return client_->Connected(); }
  bool Running() const override { return client_->Running(); }
  void SetMeasurementListener(std::function<void()> listener) override {
    client_->SetMeasurementListener(std::move(listener));
  }
  kovobus::Channel<bool>& ConnectedC() override { return handed_; }
  kovobus::Channel<std::string>& UnsubscriptionC() override { return client_->UnsubscriptionC(); }
  kovobus::Channel<MeasurementPtr>& MeasurementC() override { return client_->MeasurementC(); }

 private:
  std::shared_ptr<Client> client_;
  kovobus::Channel<bool> handed_{kConnectedQueueCapacity};
};

class StreamManagerNoticesTest : public StreamManagerTest {
 protected:
  std::shared_ptr<Client> NewClientForTest() override {
    // Every delay is an hour: the client reconnects and the manager
    // resubscribes only when the test says so.
    SetBackoff(1h, 1h, 1h, 1, 1);
    notices_ = std::make_shared<HandedNoticesClient>(NewStream());
    return notices_;
  }

  // Closes the client's connection; it then waits for its hour.
  void Disconnect(std::size_t delays_so_far) {
    client_->TriggerReconnect();
    ASSERT_TRUE(LogHas("info Reconnection delay 1h0m0s", delays_so_far + 1));
  }

  std::shared_ptr<HandedNoticesClient> notices_;
};

// The disconnection notice of a connection was lost, and the next connection
// is gone too by the time the manager hears of it: the old queue is dropped
// with the subscriptions it served, and the subscription that fails is
// retried after the home's own delay.
TEST_F(StreamManagerNoticesTest, ALostDisconnectionDropsTheSubscriptionsOfTheOldConnection) {
  auto handler = std::make_shared<RecordingHandler>();
  manager_->Register("home-1", handler);
  ASSERT_TRUE(notices_->Next());
  notices_->HandOver(true);
  ASSERT_TRUE(LogHas("debug Subscribed home 'home-1'"));
  ASSERT_TRUE(manager_->Connected("home-1"));

  Disconnect(0);
  EXPECT_FALSE(notices_->Next()) << "this notice is lost";
  client_->TriggerReconnect();  // ends the wait: connection 2
  ASSERT_TRUE(notices_->Next());
  Disconnect(1);
  ASSERT_FALSE(notices_->Next());  // held back

  notices_->HandOver(true);
  ASSERT_TRUE(
      LogHas("warning Subscribe home 'home-1' error: unable to send client message subscribe, "
             "connection closed"));
  EXPECT_FALSE(manager_->Connected("home-1")) << "still counted on the first connection";
  ASSERT_TRUE(LogHas("debug Home 'home-1' on delay 1h0m0s"));

  // Connection 3 comes up before the manager hears of anything more: the
  // retry after the home's delay subscribes the home on it.
  client_->TriggerReconnect();
  ASSERT_TRUE(notices_->Next());
  ASSERT_TRUE(clock_.WaitForSleeper([](kovobus::Nanos) { return true; }, kWait));
  clock_.Advance(1h);
  ASSERT_TRUE(LogHas("debug Subscribed home 'home-1'", 2));
  EXPECT_TRUE(manager_->Connected("home-1"));
  ASSERT_OK_AND_ASSIGN(auto subs, peer_->WaitForSubscriptions(1));
  EXPECT_EQ(subs[0].connection, 3);
}

// The planned renewal of a connection at the end of its lifetime.
class StreamManagerLifetimeTest : public StreamManagerTest {
 protected:
  ClientOptions ClientOptionsForTest() override {
    ClientOptions o = Options();
    o.connection_lifetime = 3s;
    return o;
  }
};

TEST_F(StreamManagerLifetimeTest, RenewalSubscribesEveryHomeAgain) {
  RegisterSubscribed({"home-1", "home-2"});
  ASSERT_TRUE(LogHas("info Cycling subscription before deadline"));
  WaitSubscribedOn({"home-1", "home-2"}, 2);
}

}  // namespace
}  // namespace enmira::stream

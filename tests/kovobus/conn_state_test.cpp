/*
 * Drives ConnStateT from a second thread. A run starts with Init, reports OnConnect and ends with
 * OnDone or OnConnectionLost, and WaitConnected returns on the first of these. The tests also
 * cover how Lock holds the state and how the epoch makes late events from an earlier connection
 * have no effect.
 */
#include "kovobus/conn_state.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace kovobus {
namespace {

using namespace std::chrono_literals;

TEST(ConnStateTest, WaitConnectedEndsOnFirstEvent) {
  struct Case {
    const char* name;
    void (*event)(ConnStateT&);
    const char* want;  // empty: success
  };
  const Case cases[] = {
      {"connected", [](ConnStateT& s) { s.OnConnect(); }, ""},
      {"stopped", [](ConnStateT& s) { s.OnDone(); }, "connection_lost"},
      {"nothing", [](ConnStateT&) {}, "timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnStateT state;
    state.Init();
    std::jthread other([&] { c.event(state); });
    // Only the timeout case waits 50 ms; the others get 10 s, which they do not use up because the
    // other thread fires at once.
    auto r = state.WaitConnected(c.want == std::string_view("timeout") ? 50ms : 10s);
    if (*c.want == '\0') {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

TEST(ConnStateTest, DoneFiresOnceAndClearsConnected) {
  ConnStateT state;
  state.OnDone();  // before Init: no signal to fire
  EXPECT_FALSE(state.DoneC().stop_requested());

  state.Init();
  std::stop_token done = state.DoneC();
  state.OnConnect();
  EXPECT_TRUE(state.IsConnected());
  state.OnDone();
  state.OnDone();
  EXPECT_TRUE(done.stop_requested());
  EXPECT_FALSE(state.IsConnected());

  state.Init();  // a new run has a new, unfired signal
  EXPECT_FALSE(state.DoneC().stop_requested());
  EXPECT_TRUE(done.stop_requested());
}

TEST(ConnStateTest, LockHoldsTheStateUntilUnlock) {
  ConnStateT state;
  state.Init();
  state.Lock();
  auto connect = std::async(std::launch::async, [&] { state.OnConnect(); });
  EXPECT_EQ(connect.wait_for(50ms), std::future_status::timeout);
  state.Unlock();
  connect.wait();
  EXPECT_TRUE(state.IsConnected());
}

TEST(ConnStateTest, LateConnectOfALostConnectionIsIgnored) {
  ConnStateT state;
  state.Init();
  std::uint64_t epoch = state.Epoch();
  state.OnConnectionLost();
  // OnConnectionLost moved the epoch on, so a connect carrying the epoch read before it is refused
  // and leaves the state disconnected. The current epoch is accepted.
  EXPECT_FALSE(state.OnConnect(epoch));
  EXPECT_FALSE(state.IsConnected());
  EXPECT_TRUE(state.OnConnect(state.Epoch()));
  EXPECT_TRUE(state.IsConnected());
  state.OnConnectionLost();
  EXPECT_FALSE(state.IsConnected());
}

}  // namespace
}  // namespace kovobus

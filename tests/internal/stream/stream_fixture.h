// Shared pieces of the stream client and manager tests: a supplier peer, a
// configuration pointing at it with short backoffs, and a stream client
// that trusts the peer's test CA.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "framework/lifecycle/lifecycle.h"
#include "internal/api/client.h"
#include "internal/api/http.h"
#include "internal/config/config.h"
#include "internal/stream/client.h"
#include "support/assert_result.h"
#include "support/log_capture.h"
#include "support/supplier_peer.h"
#include "support/temp_dir.h"

namespace enmira::stream::streamtest {

using namespace std::chrono_literals;

inline constexpr auto kWait = 10s;

// No jitter: backoff delays are exactly the configured ones.
inline bool ZeroRandom(std::span<std::uint8_t> out) {
  for (auto& b : out) b = 0;
  return true;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing_support::SupplierPeer::Start();
    ASSERT_TRUE(started) << started.error().Text();
    peer_ = std::move(*started);
    config_ = config::NewConfigService(dir_.Path().string());
    ASSERT_OK(config_->SetEnmiraGqlURL(peer_->GraphqlUrl()));
    ASSERT_OK(config_->SetWSSubscriptionURL(peer_->WebsocketUrl()));
    ASSERT_OK(config_->SetAccessToken(peer_->Token()));
    ASSERT_OK(config_->SetPollingInterval(5s));
    SetBackoff(20ms, 40ms, 60ms, 1, 1);
  }

  void SetBackoff(kovobus::Nanos initial, kovobus::Nanos repeated, kovobus::Nanos final_delay,
                  std::uint32_t initial_count, std::uint32_t repeated_count) {
    ASSERT_OK(config_->SetStreamInitialBackoff(initial));
    ASSERT_OK(config_->SetStreamRepeatedBackoff(repeated));
    ASSERT_OK(config_->SetStreamFinalBackoff(final_delay));
    ASSERT_OK(config_->SetStreamInitialFailureCount(initial_count));
    ASSERT_OK(config_->SetStreamRepeatedFailureCount(repeated_count));
  }

  ClientOptions Options() const {
    ClientOptions o;
    o.ca_file = peer_->CaFile().string();
    o.random = ZeroRandom;
    return o;
  }

  // A client as the entry point builds it, with the API client for the
  // endpoint refresh.
  std::shared_ptr<Client> NewStream(ClientOptions options) {
    auto api =
        api::NewClient(config_, api::NewGqlClient(config_, lifecycle_, peer_->CaFile().string()));
    return NewClient(api, config_, lifecycle_, nullptr, std::move(options));
  }
  std::shared_ptr<Client> NewStream() { return NewStream(Options()); }

  // The next connection state the client reports; fails the test after kWait.
  static bool NextState(Client& client) {
    auto state = client.ConnectedC().TakeFor(kWait);
    EXPECT_TRUE(state.has_value()) << "no connection state within the wait";
    return state.value_or(false);
  }

  testing_support::LogCapture logs_;
  testing_support::TempDir dir_;
  std::unique_ptr<testing_support::SupplierPeer> peer_;
  std::shared_ptr<config::Service> config_;
  std::shared_ptr<plinth::lifecycle::Lifecycle> lifecycle_ = plinth::lifecycle::New(nullptr);
};

}  // namespace enmira::stream::streamtest

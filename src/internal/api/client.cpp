#include "internal/api/client.h"

#include <utility>

#include "internal/config/config.h"
#include "kovobus/util/log.h"
#include "kovobus/util/redact.h"

namespace enmira::api {
namespace {

// The supplier's texts in an error or a log line were decoded from JSON: an
// echo of the token written with escapes ("\/", "\u0041") passed the
// transport's redaction of the raw answer and reads as the token only now.
kovobus::Error WithoutToken(const kovobus::Error& error, const config::Service& config) {
  std::string hidden = kovobus::RedactSecret(error.Text(), config.AccessToken());
  return hidden == error.Text() ? error : kovobus::Error(std::move(hidden));
}

}  // namespace

// A call's turn: taken by Acquire, given back when it goes.
class ApiClient::Turn {
 public:
  static kovobus::Result<Turn> Acquire(ApiClient& client, const std::stop_token& stop) {
    std::unique_lock lock(client.mu_);
    if (!client.idle_.wait(lock, stop, [&] { return !client.busy_; })) {
      return kovobus::Failf("request cancelled");
    }
    client.busy_ = true;
    return Turn(client);
  }
  Turn(Turn&& other) noexcept : client_(std::exchange(other.client_, nullptr)) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  Turn& operator=(Turn&&) = delete;
  ~Turn() {
    if (client_ == nullptr) return;
    {
      std::lock_guard lock(client_->mu_);
      client_->busy_ = false;
    }
    // All: a waiter woken by one notification might be leaving on its stop.
    client_->idle_.notify_all();
  }

 private:
  explicit Turn(ApiClient& client) : client_(&client) {}
  ApiClient* client_;
};

kovobus::Result<std::vector<Home>> ApiClient::Homes(std::stop_token stop) {
  auto turn = Turn::Acquire(*this, stop);
  if (!turn) return kovobus::Fail(turn.error());
  HomesResponse response;
  if (auto queried = gql_->Query(std::move(stop), response); !queried) {
    return kovobus::Fail(WithoutToken(queried.error(), *config_));
  }
  std::vector<Home> homes;
  for (Home& home : response.Viewer.Homes) {
    if (home.Features.RealTimeConsumptionEnabled) homes.push_back(std::move(home));
  }
  return homes;
}

kovobus::Result<> ApiClient::UpdateSubscriptionURL(std::stop_token stop) {
  auto turn = Turn::Acquire(*this, stop);
  if (!turn) return kovobus::Fail(turn.error());
  SubscriptionURLResponse response;
  if (auto queried = gql_->Query(std::move(stop), response); !queried) {
    return kovobus::Fail(WithoutToken(queried.error(), *config_));
  }
  const std::string& url = response.Viewer.WebsocketSubscriptionURL;
  if (url.empty()) return kovobus::Failf("received empty subscription url");
  if (url == config_->WSSubscriptionURL()) return {};
  if (auto saved = config_->SetWSSubscriptionURL(url); !saved) return saved;
  kovobus::log::Infof("updated subscription url to '{}'",
                      kovobus::RedactPeerText(url, config_->AccessToken()));
  return {};
}

std::shared_ptr<Client> NewClient(std::shared_ptr<config::Service> config,
                                  std::shared_ptr<GqlClient> gql) {
  return std::make_shared<ApiClient>(std::move(config), std::move(gql));
}

}  // namespace enmira::api

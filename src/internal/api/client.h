// The supplier API client: the account's homes and the current live
// measurement endpoint, over the supplier's GraphQL API.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "internal/api/graphql.h"
#include "internal/api/model.h"
#include "kovobus/util/error.h"

namespace enmira::config {
class Service;
}  // namespace enmira::config

namespace enmira::api {

class Client {
 public:
  virtual ~Client() = default;

  // The account's homes that have a live meter reader, in the API's order.
  // Bounded by the request timeout only.
  kovobus::Result<std::vector<Home>> Homes() { return Homes(std::stop_token()); }
  // The same; `stop` also ends the call, whether it waits for its turn or
  // for the supplier's answer.
  virtual kovobus::Result<std::vector<Home>> Homes(std::stop_token stop) = 0;

  // Asks the supplier for its live measurement endpoint and stores it in the
  // configuration when it differs from the one in use. An empty answer is an
  // error and leaves the stored endpoint as it is. `stop` ends the call,
  // whether it waits for its turn or for the supplier's answer.
  virtual kovobus::Result<> UpdateSubscriptionURL(std::stop_token stop) = 0;
};

// One supplier request at a time: calls from several threads (the app's
// command handlers, the stream client) take turns, each for its whole call.
// A call waiting for its turn ends when its stop token fires ("request
// cancelled"), so that a slow request of one caller never holds up another
// caller's shutdown. Lock order: the client's lock, then the configuration's.
class ApiClient final : public Client {
 public:
  ApiClient(std::shared_ptr<config::Service> config, std::shared_ptr<GqlClient> gql)
      : config_(std::move(config)), gql_(std::move(gql)) {}

  using Client::Homes;
  kovobus::Result<std::vector<Home>> Homes(std::stop_token stop) override;
  kovobus::Result<> UpdateSubscriptionURL(std::stop_token stop) override;

 private:
  class Turn;

  const std::shared_ptr<config::Service> config_;
  const std::shared_ptr<GqlClient> gql_;
  std::mutex mu_;                     // guards busy_
  std::condition_variable_any idle_;  // busy_ went false
  bool busy_ = false;                 // a call is running
};

std::shared_ptr<Client> NewClient(std::shared_ptr<config::Service> config,
                                  std::shared_ptr<GqlClient> gql);

}  // namespace enmira::api

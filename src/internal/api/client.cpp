#include "internal/api/client.h"

#include "internal/config/config.h"
#include "kovobus/util/log.h"

namespace enmira::api {

kovobus::Result<std::vector<Home>> ApiClient::Homes() {
  std::lock_guard lock(mu_);
  HomesResponse response;
  if (auto queried = gql_->Query({}, response); !queried) return kovobus::Fail(queried.error());
  std::vector<Home> homes;
  for (Home& home : response.Viewer.Homes) {
    if (home.Features.RealTimeConsumptionEnabled) homes.push_back(std::move(home));
  }
  return homes;
}

kovobus::Result<> ApiClient::UpdateSubscriptionURL(std::stop_token stop) {
  std::lock_guard lock(mu_);
  SubscriptionURLResponse response;
  if (auto queried = gql_->Query(std::move(stop), response); !queried) return queried;
  const std::string& url = response.Viewer.WebsocketSubscriptionURL;
  if (url.empty()) return kovobus::Failf("received empty subscription url");
  if (url == config_->WSSubscriptionURL()) return {};
  if (auto saved = config_->SetWSSubscriptionURL(url); !saved) return saved;
  kovobus::log::Infof("updated subscription url to '{}'", url);
  return {};
}

std::shared_ptr<Client> NewClient(std::shared_ptr<config::Service> config,
                                  std::shared_ptr<GqlClient> gql) {
  return std::make_shared<ApiClient>(std::move(config), std::move(gql));
}

}  // namespace enmira::api

// The supplier's built-in endpoints: used while the configuration leaves the
// corresponding setting empty. Deployment settings, kept in this one place.
#pragma once

#include <string_view>

namespace enmira::config {

// The supplier's GraphQL API over HTTPS.
inline constexpr std::string_view kDefaultEnmiraGqlURL = "https://api.enmira.example/v1/gql";

// The supplier's live measurement subscriptions ("graphql-transport-ws").
inline constexpr std::string_view kDefaultWSSubscriptionURL =
    "wss://api.enmira.example/v1/gql/subscriptions";

}  // namespace enmira::config

/*
 * Table tests of CheckBearerDestination. A URL is allowed when its scheme is https or wss, in any
 * case. With http or ws it is allowed only when the host is this machine: 127.x.x.x, localhost,
 * ::1 or IPv4-mapped loopback. Loopback text found only inside a longer host name, a query or user
 * info does not count. Other schemes, a URL without a scheme and an empty string are refused. The
 * second test pins the refusal text, which gives the scheme and the quoted host without port or
 * path.
 */
#include "internal/api/bearer.h"

#include <gtest/gtest.h>

namespace enmira::api {
namespace {

TEST(BearerDestinationTest, TokenGoesOnlyOverTlsOrToThisMachine) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.enmira.example/v1/gql", true},
      {"wss://api.enmira.example/v1/gql/subscriptions", true},
      {"HTTPS://API.ENMIRA.EXAMPLE/", true},
      {"http://127.0.0.1:8080/graphql", true},
      {"http://127.200.0.1/", true},
      {"ws://localhost:9000/subscriptions", true},
      {"http://LocalHost/", true},
      {"http://[::1]:8080/", true},
      {"ws://[::ffff:127.0.0.1]/", true},
      {"http://api.enmira.example/v1/gql", false},
      {"HTTP://API.ENMIRA.EXAMPLE/", false},
      {"ws://10.0.0.1/subscriptions", false},
      {"http://192.168.1.2:8080/", false},
      {"http://[::2]/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://localhost.example.com/", false},
      {"http://evil.example/?to=127.0.0.1", false},
      {"http://127.0.0.1@evil.example/", false},
      {"ftp://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"api.enmira.example/v1/gql", false},
      {"", false},
  };
  // Only whether a value came back is compared; the error text is checked separately below.
  for (const auto& c : cases) {
    auto checked = CheckBearerDestination(c.url);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.url;
  }
}

TEST(BearerDestinationTest, RefusalNamesSchemeAndHost) {
  auto checked = CheckBearerDestination("ws://10.0.0.1:81/subscriptions");
  ASSERT_FALSE(checked);
  // Port 81 and the path are left out of the message; only the scheme and the host in quotes
  // appear.
  EXPECT_EQ(checked.error().Text(), "refusing to send the access token over ws to \"10.0.0.1\"");
}

}  // namespace
}  // namespace enmira::api

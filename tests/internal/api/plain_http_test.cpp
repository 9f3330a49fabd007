// Plain http to this machine: the supplier peer speaks only HTTPS, so a
// one-shot loopback server plays the endpoint here.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "internal/api/client.h"
#include "internal/api/http.h"
#include "internal/config/config.h"
#include "support/assert_result.h"
#include "support/temp_dir.h"

namespace enmira::api {
namespace {

using namespace std::chrono_literals;

// Answers one request on 127.0.0.1 with `answer` and hands over what it read.
class OneShotServer {
 public:
  // Port 0 from the zeroed address lets the kernel pick a free port, which getsockname reads back.
  // A failure is recorded but the server is still built.
  explicit OneShotServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(address.sin_port);
    // The thread starts last, after the listener and port are ready.
    thread_ = std::jthread([this] { Serve(); });
  }
  ~OneShotServer() {
    // Wakes an accept still blocked in Serve when no client came, so the join cannot hang. The
    // failed accept then sets the promise to "".
    shutdown(listener_, SHUT_RDWR);  // ends a waiting accept
    thread_.join();
    close(listener_);
  }

  int Port() const { return port_; }
  std::future<std::string> Request() { return request_.get_future(); }

 private:
  // The answer is written and the connection closed before the promise is set, so Request().get()
  // returns only after the client has been answered.
  void Serve() {
    int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0) {
      request_.set_value("");
      return;
    }
    std::string received;
    char buffer[4096];
    // The client sends its whole request and then waits for the answer.
    while (received.find("\r\n\r\n") == std::string::npos || !BodyComplete(received)) {
      // A read of 0 or less means the peer closed or failed; what was read so far is kept.
      ssize_t n = read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    if (write(connection, answer_.data(), answer_.size()) < 0) ADD_FAILURE() << "write failed";
    close(connection);
    request_.set_value(received);
  }

  // Without a "Content-Length: " header before the blank line, the headers alone complete the
  // request. Otherwise enough body bytes must follow it: with the blank line at 100 and a length
  // of 20, the size must reach 124. The header name is matched with exactly this case.
  static bool BodyComplete(const std::string& request) {
    auto end = request.find("\r\n\r\n");
    auto length = request.find("Content-Length: ");
    if (length == std::string::npos || length > end) return true;
    return request.size() - end - 4 >= std::stoul(request.substr(length + 16));
  }

  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::promise<std::string> request_;
  std::jthread thread_;
};

// A proxy set in the environment must not be used for plain http to 127.0.0.1. The proxy address
// goes nowhere, so using it would time the request out within the 5 s polling interval.
TEST(PlainHttpTest, GoesStraightToTheLoopbackHostPastAnyProxy) {
  const std::string body =
      R"({"data":{"viewer":{"websocketSubscriptionUrl":"ws://127.0.0.1:1/s"}}})";
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  auto request = server.Request();
  // A proxy nothing answers at: used, it would make the request time out.
  setenv("http_proxy", "http://192.0.2.1:3128", 1);

  testing_support::TempDir dir;
  auto config = config::NewConfigService(dir.Path().string());
  ASSERT_OK(config->SetEnmiraGqlURL("http://127.0.0.1:" + std::to_string(server.Port()) + "/gql"));
  ASSERT_OK(config->SetAccessToken("loopback-token"));
  ASSERT_OK(config->SetPollingInterval(5s));
  // No lifecycle and no CA file are given; plain http needs neither.
  auto api = NewClient(config, NewGqlClient(config, nullptr));
  auto updated = api->UpdateSubscriptionURL({});
  // The variable is removed right after the call, before the assertions below, so it does not
  // reach other tests.
  unsetenv("http_proxy");

  ASSERT_OK(updated);
  EXPECT_EQ(config->WSSubscriptionURL(), "ws://127.0.0.1:1/s");
  const std::string received = request.get();
  EXPECT_THAT(received, testing::StartsWith("POST /gql HTTP/1.1\r\n"));
  // The Authorization header arrives with this capitalization and the configured token.
  EXPECT_THAT(received, testing::HasSubstr("\r\nAuthorization: Bearer loopback-token\r\n"));
}

}  // namespace
}  // namespace enmira::api

// A real mosquitto broker for tests, and a small raw MQTT client to talk to it.
//
//   testing_support::Mosquitto broker;          // running on a free loopback port
//   testing_support::MqttTestClient peer(broker);
//   peer.Subscribe("pt:j1/#");
//   peer.Publish("pt:j1/mt:evt/rt:app/rn:x/ad:1", payload);
//   auto m = peer.Receive(5s);
//
// Failures to start or to talk to the broker throw std::runtime_error, which
// fails the calling test with the reason.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kovobus/util/channel.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

struct mosquitto;  // libmosquitto's client

namespace testing_support {

// One mosquitto process bound to 127.0.0.1 on a port chosen once at
// construction, anonymous clients allowed, no persistence. Its configuration
// and log live in a temporary directory. Not thread-safe: the test thread
// starts and stops it.
class Mosquitto {
 public:
  // Starts the broker and waits until it accepts connections; with `tls`, a
  // second listener speaks TLS with that server certificate.
  explicit Mosquitto(const TestCertificates* tls = nullptr);
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  // Starts it again on the same port (no-op while running).
  void Start();
  // Ends the process and waits for it (no-op while stopped). Connected
  // clients see their connection lost.
  void Stop();

  // Freezes the process (SIGSTOP) and lets it go on (SIGCONT): meanwhile
  // connections stay open but nothing is read or answered.
  void Pause();
  void Resume();

  bool Running() const { return pid_ > 0; }
  // The broker's process id while it runs (benchmarks read its CPU time).
  pid_t Pid() const { return pid_; }
  int Port() const { return port_; }
  // "tcp://127.0.0.1:<port>".
  std::string Uri() const;
  // "ssl://localhost:<port>" of the TLS listener (none: empty).
  std::string TlsUri() const;
  // The broker's own log, for failure messages.
  std::string Log() const;

 private:
  void WaitAccepting();

  TempDir dir_;
  int port_ = 0;
  int tls_port_ = 0;
  pid_t pid_ = -1;
};

struct RawMessage {
  std::string topic;
  std::string payload;
  // When the client's network thread got it (benchmarks time the bus with it).
  std::chrono::steady_clock::time_point received_at;
};

// A connected MQTT 3.1.1 client with a clean session. Received messages are
// queued until taken with Receive. It is a different client library than the
// transport's, so tests also show that the two interoperate.
struct PeerEvents;

class MqttTestClient {
 public:
  explicit MqttTestClient(const Mosquitto& broker);
  ~MqttTestClient();
  MqttTestClient(const MqttTestClient&) = delete;
  MqttTestClient& operator=(const MqttTestClient&) = delete;

  // Subscribes with QoS 1 and waits for the broker's acknowledgement.
  void Subscribe(const std::string& topic);
  // Publishes with QoS 1 and waits until the broker has it.
  void Publish(const std::string& topic, std::string_view payload);
  // The next received message, or nothing after `timeout`.
  std::optional<RawMessage> Receive(std::chrono::milliseconds timeout);
  // How many messages were dropped because 10000 were waiting to be taken.
  std::size_t Dropped() const;

 private:
  // Waits until the broker acknowledged the request with id `mid`.
  void AwaitAck(int mid, const char* what);
  void Close();

  std::unique_ptr<PeerEvents> events_;  // filled by the client's network thread
  ::mosquitto* client_ = nullptr;
};

}  // namespace testing_support

#include "support/mosquitto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {
namespace {

using namespace std::chrono_literals;

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A port the kernel just handed out; the broker binds it right after.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr = Loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

const char* BrokerBinary() {
  return ::access("/usr/sbin/mosquitto", X_OK) == 0 ? "/usr/sbin/mosquitto" : "mosquitto";
}

std::string UniqueClientId() {
  static std::atomic<int> next{0};
  return "test-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

}  // namespace

Mosquitto::Mosquitto() : port_(FreeLoopbackPort()) {
  std::ofstream conf(dir_ / "mosquitto.conf");
  conf << "listener " << port_ << " 127.0.0.1\n"
       << "allow_anonymous true\n"
       << "persistence false\n"
       << "log_dest file " << (dir_ / "mosquitto.log").string() << "\n"
       << "log_type all\n";
  conf.close();
  Start();
}

Mosquitto::~Mosquitto() { Stop(); }

std::string Mosquitto::Uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

std::string Mosquitto::Log() const { return ReadFile(dir_ / "mosquitto.log"); }

void Mosquitto::Start() {
  if (Running()) return;
  std::string binary = BrokerBinary();
  std::string conf = (dir_ / "mosquitto.conf").string();
  std::string out = (dir_ / "mosquitto.out").string();
  char* argv[] = {binary.data(), const_cast<char*>("-c"), conf.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, binary.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start mosquitto: " + std::to_string(rc));
  pid_ = pid;
  WaitAccepting();
}

// Mosquitto gives no readiness signal we could wait on, so this probes the
// port with a short pause between tries, bounded, and notices an early exit.
void Mosquitto::WaitAccepting() {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!Accepts(port_)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("mosquitto exited at start: " + ReadFile(dir_ / "mosquitto.out") +
                               Log());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Stop();
      throw std::runtime_error("mosquitto does not accept connections: " + Log());
    }
    std::this_thread::sleep_for(5ms);
  }
}

void Mosquitto::Stop() {
  if (!Running()) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

MqttTestClient::MqttTestClient(const std::string& uri)
    : received_(std::make_shared<kovobus::Channel<RawMessage>>(10000)),
      client_(std::make_unique<mqtt::async_client>(uri, UniqueClientId())) {
  // Runs on the client's callback thread: hand off only.
  client_->set_message_callback([received = received_](mqtt::const_message_ptr m) {
    received->TryPut(RawMessage{m->get_topic(), m->get_payload_str()});
  });
  mqtt::connect_options opts;
  opts.set_clean_session(true);
  opts.set_mqtt_version(MQTTVERSION_3_1_1);
  try {
    if (!client_->connect(opts)->wait_for(10s)) throw std::runtime_error("test client: connect timeout");
  } catch (const mqtt::exception& e) {
    throw std::runtime_error(std::string("test client: connect: ") + e.what());
  }
}

MqttTestClient::~MqttTestClient() {
  try {
    if (client_->is_connected()) client_->disconnect(0)->wait_for(5s);
  } catch (const mqtt::exception&) {
    // already gone with the broker
  }
}

void MqttTestClient::Subscribe(const std::string& topic) {
  try {
    if (!client_->subscribe(topic, 1)->wait_for(10s)) {
      throw std::runtime_error("test client: subscribe timeout");
    }
  } catch (const mqtt::exception& e) {
    throw std::runtime_error(std::string("test client: subscribe: ") + e.what());
  }
}

void MqttTestClient::Publish(const std::string& topic, std::string_view payload) {
  try {
    if (!client_->publish(topic, payload.data(), payload.size(), 1, false)->wait_for(10s)) {
      throw std::runtime_error("test client: publish timeout");
    }
  } catch (const mqtt::exception& e) {
    throw std::runtime_error(std::string("test client: publish: ") + e.what());
  }
}

std::optional<RawMessage> MqttTestClient::Receive(std::chrono::milliseconds timeout) {
  return received_->TakeFor(timeout);
}

}  // namespace testing_support

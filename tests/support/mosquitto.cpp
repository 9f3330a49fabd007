/*
 * Runs a private mosquitto broker on loopback ports for tests, with a configuration generated in
 * dir_. It starts the broker with posix_spawnp and detects readiness by probing the port. Stop
 * kills and reaps the broker, and Pause and Resume freeze and thaw it with SIGSTOP and SIGCONT.
 * MqttTestClient connects through libmosquitto with its own network thread, whose callbacks only
 * record into PeerEvents under a mutex. Subscribe and Publish block until their message id is
 * acknowledged, and received messages go into a bounded channel that counts what it drops.
 */
#include "support/mosquitto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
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
  // Port and address are stored in network byte order.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A port the kernel just handed out; the broker binds it right after.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  // Binding port 0 makes the kernel pick a free port, and getsockname reads back which one it
  // picked.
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
  // A completed connect means something is listening on the port.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string CurrentUserName() {
  const passwd* pw = ::getpwuid(::getuid());
  // This is the fallback when the uid has no passwd entry.
  return pw != nullptr ? pw->pw_name : "mosquitto";
}

const char* BrokerBinary() {
  // Without the usual absolute path, posix_spawnp looks the name up in PATH.
  return ::access("/usr/sbin/mosquitto", X_OK) == 0 ? "/usr/sbin/mosquitto" : "mosquitto";
}

std::string UniqueClientId() {
  static std::atomic<int> next{0};
  // The pid and a counter keep ids distinct across test processes and clients. A broker
  // disconnects an older client when a new one connects with the same id.
  return "test-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

}  // namespace

Mosquitto::Mosquitto(const TestCertificates* tls) : port_(FreeLoopbackPort()) {
  std::ofstream conf(dir_ / "mosquitto.conf");
  // Listeners share the settings that follow them (per_listener_settings is off).
  if (tls) {
    // tls_port_ stays 0 without TLS, which makes TlsUri give an empty string.
    tls_port_ = FreeLoopbackPort();
    conf << "listener " << tls_port_ << " 127.0.0.1\n"
         << "certfile " << tls->cert_file.string() << "\n"
         << "keyfile " << tls->key_file.string() << "\n";
  }
  conf << "listener " << port_ << " 127.0.0.1\n"
       << "allow_anonymous true\n"
       << "persistence false\n"
       << "log_dest file " << (dir_ / "mosquitto.log").string() << "\n"
       << "log_type all\n"
       // Run as root, mosquitto would switch to its own user, which may not
       // write to the temporary directory.
       << "user " << CurrentUserName() << "\n";
  // Closed so the file is complete on disk before the broker reads it.
  conf.close();
  Start();
}

Mosquitto::~Mosquitto() { Stop(); }

std::string Mosquitto::Uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

std::string Mosquitto::TlsUri() const {
  return tls_port_ == 0 ? "" : "ssl://localhost:" + std::to_string(tls_port_);
}

std::string Mosquitto::Log() const { return ReadFile(dir_ / "mosquitto.log"); }

void Mosquitto::Start() {
  // Start after Stop starts the broker again, with the same configuration and ports.
  if (Running()) return;
  std::string binary = BrokerBinary();
  std::string conf = (dir_ / "mosquitto.conf").string();
  std::string out = (dir_ / "mosquitto.out").string();
  char* argv[] = {binary.data(), const_cast<char*>("-c"), conf.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened for appending, so the output of an earlier start is kept. Standard error is a copy of
  // standard output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawnp returns the error number rather than setting errno.
  int rc = ::posix_spawnp(&pid, binary.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start mosquitto: " + std::to_string(rc));
  pid_ = pid;
  WaitAccepting();
}

// Mosquitto gives no readiness signal we could wait on, so this probes the
// port with a short pause between tries, bounded, and notices an early exit.
void Mosquitto::WaitAccepting() {
  // The bound is fixed and not stretched by TimeScale.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!Accepts(port_)) {
    int status = 0;
    // WNOHANG only checks for an exit, and reaps the broker if it has exited.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Already reaped, so Stop must not signal or wait for this pid.
      pid_ = -1;
      throw std::runtime_error("mosquitto exited at start: " + ReadFile(dir_ / "mosquitto.out") +
                               Log());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // Start runs from the constructor, whose throw skips the destructor, so the broker is killed
      // and reaped here.
      Stop();
      throw std::runtime_error("mosquitto does not accept connections: " + Log());
    }
    std::this_thread::sleep_for(5ms);
  }
}

void Mosquitto::Stop() {
  if (!Running()) return;
  // SIGKILL, because mosquitto loses a SIGTERM that arrives while it is still
  // starting although it already accepts connections. Without persistence
  // there is nothing to flush; clients see their connection drop.
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Retried on EINTR, so the broker is always reaped before pid_ is cleared.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void Mosquitto::Pause() {
  // A stopped broker keeps its connections open but answers nothing until Resume.
  if (Running()) ::kill(pid_, SIGSTOP);
}

void Mosquitto::Resume() {
  if (Running()) ::kill(pid_, SIGCONT);
}

// What the peer's network thread reports; the callbacks only record.
struct PeerEvents {
  std::mutex mu;
  std::condition_variable cv;
  int connect_rc = -1;  // CONNACK code once answered
  std::set<int> acked;  // ids of acknowledged publications and subscriptions
  // Capacity 10000. OnMessage never blocks on it, so a full queue loses messages rather than
  // stalling the network thread.
  kovobus::Channel<RawMessage> received{10000};
  std::atomic<std::size_t> dropped{0};  // received while the queue was full

  // The change is made under the lock, and waiters are woken after it is released.
  template <typename F>
  void Record(F change) {
    {
      std::lock_guard lock(mu);
      change();
    }
    cv.notify_all();
  }

  static PeerEvents& Of(void* obj) { return *static_cast<PeerEvents*>(obj); }
  static void OnConnect(mosquitto*, void* obj, int rc) {
    // rc is the CONNACK code, 0 when the broker accepted. The constructor waits for it to leave
    // -1.
    Of(obj).Record([&] { Of(obj).connect_rc = rc; });
  }
  // It serves as the publish callback, which fires for QoS 1 on PUBACK, and through OnSubscribe on
  // SUBACK. Both ids come from the client's one id counter, so a single set holds them.
  static void OnAck(mosquitto*, void* obj, int mid) {
    Of(obj).Record([&] { Of(obj).acked.insert(mid); });
  }
  static void OnSubscribe(mosquitto* m, void* obj, int mid, int, const int*) { OnAck(m, obj, mid); }
  static void OnMessage(mosquitto*, void* obj, const mosquitto_message* m) {
    // Topic and payload are copied into RawMessage, because libmosquitto's message is only valid
    // during the callback.
    if (!Of(obj).received.TryPut(RawMessage{m->topic,
                                            std::string(static_cast<const char*>(m->payload),
                                                        static_cast<std::size_t>(m->payloadlen)),
                                            std::chrono::steady_clock::now()})) {
      ++Of(obj).dropped;
    }
  }
};

// events_ exists before mosquitto_new, because its address is the user data passed to every
// callback. The destructor's Close destroys the client before events_ goes.
MqttTestClient::MqttTestClient(const Mosquitto& broker) : events_(std::make_unique<PeerEvents>()) {
  static std::once_flag init;
  // Library initialisation is done once per process, whatever the number of clients.
  std::call_once(init, [] { mosquitto_lib_init(); });
  client_ = mosquitto_new(UniqueClientId().c_str(), true, events_.get());
  if (client_ == nullptr) throw std::runtime_error("test client: mosquitto_new failed");
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(client_, PeerEvents::OnConnect);
  mosquitto_publish_callback_set(client_, PeerEvents::OnAck);
  mosquitto_subscribe_callback_set(client_, PeerEvents::OnSubscribe);
  mosquitto_message_callback_set(client_, PeerEvents::OnMessage);
  // Keep-alive of 60 seconds. loop_start then runs the network thread that calls the callbacks.
  int rc = mosquitto_connect(client_, "127.0.0.1", broker.Port(), 60);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(client_);
  if (rc != MOSQ_ERR_SUCCESS) {
    // Close is needed here, because a throwing constructor never reaches the destructor.
    Close();
    throw std::runtime_error(std::string("test client: connect: ") + mosquitto_strerror(rc));
  }
  std::unique_lock lock(events_->mu);
  // The predicate also sees a CONNACK that arrived before the wait; a nonzero code means the
  // broker refused.
  if (!events_->cv.wait_for(lock, 10s, [&] { return events_->connect_rc >= 0; }) ||
      events_->connect_rc != 0) {
    // Unlocked first, because Close joins the network thread, whose callbacks take this mutex.
    lock.unlock();
    Close();
    throw std::runtime_error("test client: not accepted by the broker");
  }
}

MqttTestClient::~MqttTestClient() { Close(); }

void MqttTestClient::Close() {
  if (client_ == nullptr) return;
  mosquitto_disconnect(client_);
  // After disconnect the network loop ends, and loop_stop with force false waits for the thread to
  // exit.
  mosquitto_loop_stop(client_, false);
  mosquitto_destroy(client_);
  client_ = nullptr;
}

void MqttTestClient::AwaitAck(int mid, const char* what) {
  std::unique_lock lock(events_->mu);
  // An acknowledgement recorded before the wait is still found, and erase consumes it.
  if (!events_->cv.wait_for(lock, 10s, [&] { return events_->acked.erase(mid) > 0; })) {
    throw std::runtime_error(std::string("test client: no acknowledgement for ") + what);
  }
}

void MqttTestClient::Subscribe(const std::string& topic) {
  int mid = 0;
  // QoS 1, so the broker answers with SUBACK.
  int rc = mosquitto_subscribe(client_, &mid, topic.c_str(), 1);
  if (rc != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error(std::string("test client: subscribe: ") + mosquitto_strerror(rc));
  }
  AwaitAck(mid, "subscribe");
}

void MqttTestClient::Publish(const std::string& topic, std::string_view payload) {
  int mid = 0;
  // QoS 1 and not retained; the broker answers with PUBACK, which fires OnAck.
  int rc = mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, false);
  if (rc != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error(std::string("test client: publish: ") + mosquitto_strerror(rc));
  }
  AwaitAck(mid, "publish");
}

std::optional<RawMessage> MqttTestClient::Receive(std::chrono::milliseconds timeout) {
  // Gives the next message the network thread queued, or nothing after `timeout`.
  return events_->received.TakeFor(timeout);
}

// Counts messages lost because the 10000-entry queue was full.
std::size_t MqttTestClient::Dropped() const { return events_->dropped.load(); }

}  // namespace testing_support

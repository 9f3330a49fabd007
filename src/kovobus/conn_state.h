// The connection state of the bus transport: "connected" and "done" signals.
//
// `connected` is set while the broker connection is up and everything that
// must happen on connecting (renewing subscriptions) has happened; `done`
// fires once when the transport is stopped and stays fired until the next
// Init. All operations are thread-safe and never block except WaitConnected.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

#include "kovobus/util/error.h"

namespace kovobus {

class ConnStateT {
 public:
  // Fresh state for a new run: not connected, `done` not fired.
  void Init();

  // Marks the connection as up.
  void OnConnect();
  // Marks the connection as up only if nothing ended it since `epoch` was
  // read with Epoch(): a connection that was lost (or a transport that was
  // stopped or re-initialised) meanwhile stays down. True when it was marked.
  bool OnConnect(std::uint64_t epoch);

  // Fires `done` (once; nothing before the first Init) and marks the
  // connection as down.
  void OnDone();

  // Marks the connection as down until the next OnConnect.
  void OnConnectionLost();

  bool IsConnected() const;

  // Waits for the first of: connected (success), `done` fired
  // ("connection_lost"), `timeout` elapsed ("timeout").
  Result<void> WaitConnected(std::chrono::nanoseconds timeout) const;

  // The current `done` signal; a token that never fires before the first Init.
  std::stop_token DoneC() const;

  // Changes with every Init, OnDone and OnConnectionLost.
  std::uint64_t Epoch() const;

  // The state's mutex, which every operation above takes through these. A
  // caller may hold it to keep the state from changing across steps of its
  // own, and must not call the operations above meanwhile.
  void Lock() const { mu_.lock(); }
  void Unlock() const { mu_.unlock(); }

 private:
  // Holds the mutex, taken through Lock, for its lifetime; a condition wait
  // lets go of it and takes it again through lock and unlock.
  class Held {
   public:
    explicit Held(const ConnStateT& state) : state_(state) { state_.Lock(); }
    ~Held() { state_.Unlock(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    void lock() { state_.Lock(); }
    void unlock() { state_.Unlock(); }

   private:
    const ConnStateT& state_;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool connected_ = false;
  std::optional<std::stop_source> done_;  // absent until the first Init
  std::uint64_t epoch_ = 0;
};

}  // namespace kovobus

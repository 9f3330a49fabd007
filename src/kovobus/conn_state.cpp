/*
 * Keeps the connected flag, the done stop source and an epoch counter behind one mutex. Each
 * change that ends a connection bumps the epoch, so OnConnect(epoch) can ignore a connect that
 * began before that change.
 */
#include "kovobus/conn_state.h"

#include "kovobus/util/clock.h"

namespace kovobus {

void ConnStateT::Init() {
  Held held(*this);
  connected_ = false;
  // A fresh stop source replaces any fired one, so DoneC after Init returns an unfired token.
  done_.emplace();
  ++epoch_;
}

void ConnStateT::OnConnect() {
  {
    Held held(*this);
    connected_ = true;
  }
  cv_.notify_all();
}

bool ConnStateT::OnConnect(std::uint64_t epoch) {
  {
    Held held(*this);
    if (epoch != epoch_) return false;
    connected_ = true;
  }
  cv_.notify_all();
  return true;
}

void ConnStateT::OnDone() {
  Held held(*this);
  if (!done_) return;
  done_->request_stop();  // wakes WaitConnected through its stop token
  connected_ = false;
  ++epoch_;
}

void ConnStateT::OnConnectionLost() {
  Held held(*this);
  connected_ = false;
  ++epoch_;
}

bool ConnStateT::IsConnected() const {
  Held held(*this);
  return connected_;
}

Result<void> ConnStateT::WaitConnected(std::chrono::nanoseconds timeout) const {
  Held held(*this);
  std::stop_token done = done_ ? done_->get_token() : std::stop_token();
  // The stop-token overload returns the predicate's value, so false means either done fired or the
  // deadline passed; the next lines tell the two apart.
  if (cv_.wait_until(held, done, PlatformDeadline(timeout), [&] { return connected_; })) return {};
  if (done.stop_requested()) return Fail(Error("connection_lost"));
  return Fail(Error("timeout"));
}

std::stop_token ConnStateT::DoneC() const {
  Held held(*this);
  return done_ ? done_->get_token() : std::stop_token();
}

std::uint64_t ConnStateT::Epoch() const {
  Held held(*this);
  return epoch_;
}

}  // namespace kovobus

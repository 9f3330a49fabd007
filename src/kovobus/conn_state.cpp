#include "kovobus/conn_state.h"

#include "kovobus/util/clock.h"

namespace kovobus {

void ConnStateT::Init() {
  std::lock_guard lock(mu_);
  connected_ = false;
  done_.emplace();
  ++epoch_;
}

void ConnStateT::OnConnect() {
  {
    std::lock_guard lock(mu_);
    connected_ = true;
  }
  cv_.notify_all();
}

bool ConnStateT::OnConnect(std::uint64_t epoch) {
  {
    std::lock_guard lock(mu_);
    if (epoch != epoch_) return false;
    connected_ = true;
  }
  cv_.notify_all();
  return true;
}

void ConnStateT::OnDone() {
  std::lock_guard lock(mu_);
  if (!done_) return;
  done_->request_stop();  // wakes WaitConnected through its stop token
  connected_ = false;
  ++epoch_;
}

void ConnStateT::OnConnectionLost() {
  std::lock_guard lock(mu_);
  connected_ = false;
  ++epoch_;
}

bool ConnStateT::IsConnected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

Result<void> ConnStateT::WaitConnected(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  std::stop_token done = done_ ? done_->get_token() : std::stop_token();
  if (cv_.wait_until(lock, done, PlatformDeadline(timeout), [&] { return connected_; })) return {};
  if (done.stop_requested()) return Fail(Error("connection_lost"));
  return Fail(Error("timeout"));
}

std::stop_token ConnStateT::DoneC() const {
  std::lock_guard lock(mu_);
  return done_ ? done_->get_token() : std::stop_token();
}

std::uint64_t ConnStateT::Epoch() const {
  std::lock_guard lock(mu_);
  return epoch_;
}

}  // namespace kovobus

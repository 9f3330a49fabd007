// The program's I/O loop: one thread that runs an Asio io_context, on which
// the broker connection (and whatever else is built on the same context)
// does its socket work.
//
// Handlers posted to it run one after the other on the loop's thread. They
// must not block or wait: name lookups, file saves, HTTP calls and waits for
// a peer's answer run elsewhere. A handler that throws is logged with its
// stack and the loop goes on.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace kovobus {

class EventLoop {
 public:
  // Starts the loop's thread.
  EventLoop();
  // Stops the loop and joins its thread; handlers not run by then are
  // destroyed without running. Must not run on the loop's thread.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& Context() { return io_; }
  // Whether the caller runs on the loop's thread.
  bool InLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void Run();

  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::jthread thread_;
};

}  // namespace kovobus

/*
 * Runs the io_context on its own thread until the destructor drops the work guard and stops it. An
 * exception from a handler is logged, and run() is entered again.
 */
#include "kovobus/event_loop.h"

#include <pthread.h>

#include "kovobus/util/log.h"
#include "kovobus/util/stack.h"

namespace kovobus {

EventLoop::EventLoop() : work_(io_.get_executor()), thread_([this] { Run(); }) {}

EventLoop::~EventLoop() {
  work_.reset();
  io_.stop();
  thread_.join();
}

void EventLoop::Run() {
  pthread_setname_np(pthread_self(), "io-loop");
  for (;;) {
    try {
      io_.run();
      return;
    } catch (...) {
      log::With({{"stack", CurrentStack()}})
          .Errorf("[kovobus] I/O loop handler crash {}", CurrentExceptionText());
    }
  }
}

}  // namespace kovobus

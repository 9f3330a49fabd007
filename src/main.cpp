// The adapter's entry point.
#include <string>
#include <vector>

#include "cmd/factory.h"
#include "cmd/root.h"
#include "framework/utils/stack_filter.h"
#include "kovobus/util/log.h"
#include "kovobus/util/thread_dump.h"

#ifndef ENMIRA_VERSION
#error "ENMIRA_VERSION must be defined by the build"
#endif

int main() {
  auto executed = enmira::cmd::Execute("enmira", ENMIRA_VERSION);

  // Which threads still wait on what, for a stop that hangs or a failure.
  if (auto dump = kovobus::DumpAllThreadStacks(); dump) {
    kovobus::log::Infof(
        "{}\n", plinth::FilterStackDumpByKeywords(*dump, plinth::kDumpKeywords));
  }

  int status = 0;
  if (!executed) {
    kovobus::log::Errorf("{}", executed.error().Text());
    status = 1;
  }
  // The shared objects live for the whole process and some keep threads of
  // their own (timers, the I/O loop): the process ends without tearing
  // them down under those threads.
  enmira::cmd::EndProcess(status);
}

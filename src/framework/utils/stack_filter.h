// Keeps the threads of a stack dump that matter for a stuck process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plinth {

// Keeps the sections of a thread dump (kovobus/util/thread_dump.h) that have
// a line, other than the header, containing one of `keywords` as a whole
// word, letter case ignored. The keywords are regular expression text
// (ECMAScript), not escaped. Lines before the first section header are
// dropped. Each kept section is followed by an empty line; empty lines at the
// end are removed and the lines joined with "\n". When the keywords do not
// form a valid expression the dump is given back whole, so nothing is lost.
std::string FilterStackDumpByKeywords(std::string_view dump,
                                      const std::vector<std::string>& keywords);

// What a thread waits on when a process is stuck: the keywords of the dumps
// logged at a stop signal and at exit.
inline const std::vector<std::string> kDumpKeywords = {"mutex", "semaphore", "panic", "lock"};

}  // namespace plinth

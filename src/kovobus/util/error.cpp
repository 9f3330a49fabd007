/*
 * Walks an error's cause chain to find the innermost error or a text anywhere along it.
 */
#include "kovobus/util/error.h"

namespace kovobus {

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

bool Error::Is(std::string_view text) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->text_ == text) return true;
  }
  return false;
}

}  // namespace kovobus

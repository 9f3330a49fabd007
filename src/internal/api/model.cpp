/*
 * Derives a home's display label and its trimmed identifier from the decoded fields.
 */
#include "internal/api/model.h"

#include <fmt/format.h>

#include "kovobus/util/text.h"

namespace enmira::api {

std::string Home::GetLabel() const {
  // Blankness is judged on the trimmed text, but the text is returned untrimmed: a nickname of
  // spaces and Address1 " Main 1 " give " Main 1 ".
  for (const std::string* name :
       {&AppNickname, &Address.Address1, &Address.Address2, &Address.Address3}) {
    if (!kovobus::TrimSpace(*name).empty()) return *name;
  }
  return fmt::format("House with size {} square meters", Size);
}

std::string Home::GetID() const { return std::string(kovobus::TrimSpace(ID)); }

}  // namespace enmira::api

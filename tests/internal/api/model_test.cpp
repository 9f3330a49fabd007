/*
 * Checks Home::GetLabel and Home::GetID. The label is the first of nickname, address1, address2
 * and address3 that is not blank, returned with its spaces kept. When all are blank, the label is
 * "House with size N square meters". A no-break space also counts as blank. GetID trims
 * surrounding whitespace.
 */
#include "internal/api/model.h"

#include <gtest/gtest.h>

namespace enmira::api {
namespace {

// Only the fields the label uses are set; ID and Type keep their defaults.
Home Named(std::string nickname, HomeAddress address, int size = 0) {
  Home home;
  home.AppNickname = std::move(nickname);
  home.Address = std::move(address);
  home.Size = size;
  return home;
}

TEST(HomeTest, LabelIsTheFirstNameThatIsNotBlank) {
  struct Case {
    Home home;
    std::string label;
  };
  const Case cases[] = {
      {Named("Cottage", {"Birch Lane 4", "", ""}), "Cottage"},
      {Named("   ", {"Birch Lane 4", "b", "c"}), "Birch Lane 4"},
      {Named("\t", {" ", " Flat 3B ", "c"}), " Flat 3B "},
      {Named("", {"", "\u00a0", "4021 Lindenfeld"}), "4021 Lindenfeld"},
      {Named(" ", {" ", "", "\n"}, 120), "House with size 120 square meters"},
      {Home(), "House with size 0 square meters"},
  };
  // The fifth case is all blank, so the size of 120 shows in the label; a default Home gives size
  // 0.
  for (const auto& c : cases) EXPECT_EQ(c.home.GetLabel(), c.label);
}

TEST(HomeTest, IdIsTrimmed) {
  for (const auto& [id, want] : {std::pair{"  h-1\t", "h-1"}, std::pair{"h-2", "h-2"}}) {
    Home home;
    home.ID = id;
    EXPECT_EQ(home.GetID(), want);
  }
}

}  // namespace
}  // namespace enmira::api

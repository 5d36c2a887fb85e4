// The client's aligned tables.
#include "client/listings.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ClientListings, ColumnsAlignOnCharactersAndTheLastIsNotPadded) {
  EXPECT_EQ(client::table({"GAME", "STREAM", "NOTE"}, {{"g", "main", "-"}, {"ünï", "nightly-long", "x y"}}),
            "GAME  STREAM        NOTE\n"
            "g     main          -\n"
            "ünï   nightly-long  x y\n");
  EXPECT_EQ(client::table({"A"}, {}), "A\n");
  // A cell is measured as it is shown: escaped.
  EXPECT_EQ(client::table({"NAME", "X"}, {{"\xe2\x80\xae" "exe", "1"}, {"a\nb", "2"}}),
            "NAME" "       X\n"
            "\\u202eexe  1\n"
            "a\\x0ab" "     2\n");
}

}  // namespace

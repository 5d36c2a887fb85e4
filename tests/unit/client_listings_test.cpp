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
}

}  // namespace

#include "server/objstore/location.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using objstore::parse_location;

// AWS_REGION must not leak in from the machine running the tests.
class Location : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("AWS_REGION"); }
  void TearDown() override { ::unsetenv("AWS_REGION"); }
};

struct Good {
  const char* url;
  const char* region;
  const char* base_url;
  const char* bucket;
  const char* prefix;
  const char* signed_region;
  bool path_style;
};

TEST_F(Location, ParsesGoodUrls) {
  const Good cases[] = {
      {"s3://builds", "eu-west-1", "https://builds.s3.eu-west-1.amazonaws.com", "builds", "", "eu-west-1", false},
      {"s3://builds/zelvo/prod/", "us-east-2", "https://builds.s3.us-east-2.amazonaws.com", "builds", "zelvo/prod",
       "us-east-2", false},
      {"s3+http://127.0.0.1:7480/b-1", "", "http://127.0.0.1:7480/b-1", "b-1", "", "us-east-1", true},
      {"s3+http://127.0.0.1:7480/b-1/", "", "http://127.0.0.1:7480/b-1", "b-1", "", "us-east-1", true},
      {"s3+https://minio.lan/my.bucket/a/b", "home", "https://minio.lan/my.bucket", "my.bucket", "a/b", "home", true},
      {"s3+http://[::1]:9000/abc/x%20y", "", "http://[::1]:9000/abc", "abc", "x y", "us-east-1", true},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.url);
    auto loc = parse_location(c.url, c.region);
    ASSERT_TRUE(loc.has_value()) << loc.error();
    EXPECT_EQ(loc->base_url, c.base_url);
    EXPECT_EQ(loc->bucket, c.bucket);
    EXPECT_EQ(loc->prefix, c.prefix);
    EXPECT_EQ(loc->region, c.signed_region);
    EXPECT_EQ(loc->path_style, c.path_style);
  }
}

TEST_F(Location, RegionComesFromTheEnvironmentUnlessGiven) {
  ::setenv("AWS_REGION", "ap-south-1", 1);
  auto from_env = parse_location("s3://builds");
  ASSERT_TRUE(from_env.has_value()) << from_env.error();
  EXPECT_EQ(from_env->base_url, "https://builds.s3.ap-south-1.amazonaws.com");
  auto given = parse_location("s3://builds", "eu-north-1");
  ASSERT_TRUE(given.has_value()) << given.error();
  EXPECT_EQ(given->region, "eu-north-1");
}

TEST_F(Location, RefusesBadUrlsSayingWhy) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://host/bucket", "object store URL: scheme \"http\" is not s3, s3+http or s3+https"},
      {"s3://Builds", "object store URL: bucket name \"Builds\" may hold only lower-case letters, digits, '-' and '.'"},
      {"s3://ab", "object store URL: bucket name \"ab\" must be 3 to 63 characters long"},
      {"s3://-abc", "object store URL: bucket name \"-abc\" must begin and end with a letter or digit"},
      {"s3://a..b", "object store URL: bucket name \"a..b\" must not hold \"..\""},
      {"s3://a.b.c",
       "object store URL: bucket name \"a.b.c\" holds '.', which HTTPS to the bucket's own host name cannot serve; "
       "use s3+https://s3.REGION.amazonaws.com/a.b.c"},
      {"s3://builds:443/x", "object store URL: s3:// names a bucket, not a host and port; use s3+https://HOST:PORT/BUCKET"},
      {"s3+http://127.0.0.1:7480", "object store URL: no bucket name"},
      {"s3+http://127.0.0.1:7480/", "object store URL: no bucket name"},
      {"s3+http:///bucket", "object store URL: no host"},
      {"s3+http://host:/bucket", "object store URL: empty port"},
      {"s3+http://key:secret@host/bucket",
       "object store URL: credentials do not belong in the URL; set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"},
      {"s3+http://host/bucket?x=1", "object store URL: a query or fragment has no meaning here"},
      {"s3+http://host/bucket/a//b", "object store URL: prefix \"a//b\" has an empty segment"},
      {"s3+http://host/bucket/a/../b", "object store URL: prefix \"a/../b\" has a \".\" or \"..\" segment"},
      {"s3+http://host/bucket/a%0Ab", "object store URL: prefix holds a control character"},
  };
  for (const auto& [url, text] : cases) {
    SCOPED_TRACE(url);
    auto loc = parse_location(url, "us-east-1");
    ASSERT_FALSE(loc.has_value()) << loc->base_url;
    EXPECT_EQ(loc.error(), text);
  }
  auto no_region = parse_location("s3://builds");
  ASSERT_FALSE(no_region.has_value());
  EXPECT_EQ(no_region.error(), "object store URL: no region for s3://builds; set AWS_REGION or the region setting");
  auto bad_region = parse_location("s3://builds", "EU West");
  ASSERT_FALSE(bad_region.has_value());
  EXPECT_EQ(bad_region.error(), "object store URL: region \"EU West\" may hold only lower-case letters, digits and '-'");
}

TEST_F(Location, KeysKeepTheLocalLayoutUnderThePrefix) {
  const auto hash = core::ChunkHash::parse("0123456789abcdef0123456789ABCDEF");
  ASSERT_TRUE(hash.has_value());
  auto with = parse_location("s3+http://127.0.0.1:1/bucket/zelvo/prod");
  auto without = parse_location("s3+http://127.0.0.1:1/bucket");
  ASSERT_TRUE(with.has_value() && without.has_value());
  EXPECT_EQ(with->chunk_key(*hash), "zelvo/prod/objects/01/23456789abcdef0123456789abcdef");
  EXPECT_EQ(with->manifest_key(*hash), "zelvo/prod/manifests/0123456789abcdef0123456789abcdef");
  EXPECT_EQ(with->key_prefix(), "zelvo/prod/");
  EXPECT_EQ(without->chunk_key(*hash), "objects/01/23456789abcdef0123456789abcdef");
  EXPECT_EQ(without->manifest_key(*hash), "manifests/0123456789abcdef0123456789abcdef");
  EXPECT_EQ(without->key_prefix(), "");
}

TEST_F(Location, ObjectUrlsEncodeKeysAsSignaturesExpect) {
  auto loc = parse_location("s3+http://127.0.0.1:1/bucket");
  ASSERT_TRUE(loc.has_value());
  EXPECT_EQ(loc->object_url("a b/c+d~e_f.g-h/ü"), "http://127.0.0.1:1/bucket/a%20b/c%2Bd~e_f.g-h/%C3%BC");
  EXPECT_EQ(objstore::uri_encode("a/b=c&d", false), "a%2Fb%3Dc%26d");
}

}  // namespace

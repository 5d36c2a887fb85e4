// The S3 client against the run's Ceph engine, directly and through a proxy that injects faults.
#include "server/objstore/s3_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fault_proxy.hpp"
#include "tests/support/random_bytes.hpp"
#include "tests/support/s3_engine.hpp"

namespace {

using objstore::ObjectInfo;
using objstore::PutOutcome;
using objstore::S3Client;
using zelvo::test::FaultProxy;
using zelvo::test::S3Engine;

using zelvo::test::random_bytes;

// Runs body(i) for i in [0, n) on `threads` threads.
template <class F>
void in_parallel(int n, int threads, F body) {
  // Each thread claims the next index from the shared counter until the index reaches n. So every
  // i in [0, n) runs exactly once, whichever thread takes it, and all threads are joined before
  // returning.
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i; (i = next++) < n;) body(i);
    });
  }
  for (auto& t : pool) t.join();
}

// Collects every object under prefix; the visitor always returns true, so the client goes through
// the whole listing. On an error the failure is recorded and what was seen so far is returned.
std::vector<ObjectInfo> list_all(S3Client& client, const std::string& prefix) {
  std::vector<ObjectInfo> seen;
  auto done = client.list(prefix, [&](const ObjectInfo& o) {
    seen.push_back(o);
    return true;
  });
  EXPECT_TRUE(done.has_value()) << done.error().message;
  return seen;
}

class S3ClientTest : public ::testing::Test {
 protected:
  // Each test gets its own key prefix, so objects written by one test never show up in another
  // test's listings.
  S3ClientTest() : engine_(S3Engine::from_env()), prefix_(S3Engine::unique_prefix()) {}

  // Builds a new client for the prefix. Tests that go through the FaultProxy pass its port as
  // via_port; the others leave it 0.
  S3Client client(objstore::ClientOptions options = {}, std::uint16_t via_port = 0) {
    return S3Client(engine_.location(prefix_, via_port), engine_.credentials, options);
  }
  std::string key(const std::string& name) const { return prefix_ + "/" + name; }

  S3Engine engine_;
  std::string prefix_;
};

TEST_F(S3ClientTest, PutAndGetRoundTripWholeAndEmptyObjects) {
  S3Client c = client();
  const std::string big = random_bytes(1 << 20, 1);
  // A 1 MiB object and an empty one each make a round trip through unconditional puts, and both
  // puts are reported created.
  for (const auto& [name, bytes] : {std::pair{"big", big}, std::pair{"empty", std::string()}}) {
    SCOPED_TRACE(name);
    auto put = c.put(key(name), bytes, false);
    ASSERT_TRUE(put.has_value()) << put.error().message;
    EXPECT_EQ(*put, PutOutcome::created);
    auto got = c.get(key(name));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->size(), bytes.size());
    EXPECT_TRUE(*got == bytes);
  }
  // The keys of the location are those of the local layout, and they round-trip too.
  const auto hash = core::ChunkHash::of(big);
  const std::string chunk_key = c.location().chunk_key(hash);
  // The chunk key is the prefix, then objects, then the hash's first two hex digits as a directory
  // and the remaining digits as the name. A hash starting ab12 is stored at <prefix>/objects/ab/12
  // followed by the rest.
  EXPECT_EQ(chunk_key, prefix_ + "/objects/" + hash.to_hex().substr(0, 2) + "/" + hash.to_hex().substr(2));
  ASSERT_TRUE(c.put(chunk_key, big, true).has_value());
  auto got = c.get(chunk_key);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The bytes read back hash to the same chunk hash.
  EXPECT_TRUE(core::ChunkHash::of(*got) == hash);
}

TEST_F(S3ClientTest, ConditionalPutCreatesOnceAndKeepsTheFirstBytes) {
  S3Client c = client();
  auto first = c.put(key("once"), "first", true);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(*first, PutOutcome::created);
  // A conditional put to an existing key reports existed, and the stored bytes stay those of the
  // first put.
  auto second = c.put(key("once"), "second", true);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(*second, PutOutcome::existed);
  auto got = c.get(key("once"));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, "first");
}

TEST_F(S3ClientTest, MissingKeyIsNotFound) {
  S3Client c = client();
  auto got = c.get(key("never-written"));
  ASSERT_FALSE(got.has_value());
  // A missing key maps to ENOENT and the missing fault, with a message naming the method, the key
  // and the store's error code.
  EXPECT_EQ(got.error().code, ENOENT);
  EXPECT_EQ(got.error().fault(), core::Fault::missing);
  EXPECT_EQ(got.error().message, "GET " + key("never-written") + ": NoSuchKey");
}

TEST_F(S3ClientTest, WrongSecretIsACleanErrorWithoutTheSecret) {
  objstore::Credentials wrong = engine_.credentials;
  // Replaces the secret's first five characters, so the secret is wrong but has the same length.
  wrong.secret_key = "wrong" + wrong.secret_key.substr(5);
  S3Client c(engine_.location(prefix_), wrong);
  auto put = c.put(key("denied"), "x", true);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().code, EACCES);
  EXPECT_TRUE(put.error().message.starts_with("PUT " + key("denied") + ": SignatureDoesNotMatch"))
      << put.error().message;
  // Neither the wrong secret nor the real one appears anywhere in the error message.
  EXPECT_EQ(put.error().message.find(wrong.secret_key), std::string::npos);
  EXPECT_EQ(put.error().message.find(engine_.credentials.secret_key), std::string::npos);
  // Nothing was written: a client with the right secret finds no object.
  EXPECT_EQ(client().get(key("denied")).error().code, ENOENT);
}

TEST_F(S3ClientTest, ListingFollowsContinuationTokensInKeyOrder) {
  S3Client c = client();
  // 1100 objects is more than the 1000 keys one S3 listing page returns at most, so the listing
  // must follow a continuation token to see them all.
  constexpr int kCount = 1100;
  in_parallel(kCount, 8, [&](int i) {
    // Object i holds i % 7 bytes, which the listed sizes are checked against below.
    auto put = c.put(key("in/" + std::to_string(i)), std::string(static_cast<std::size_t>(i % 7), 'x'), false);
    ASSERT_TRUE(put.has_value()) << put.error().message;
  });
  // A neighbour that shares the prefix's letters but not its '/'.
  ASSERT_TRUE(c.put(key("inx"), "x", false).has_value());

  const std::vector<ObjectInfo> seen = list_all(c, key("in/"));
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCount));
  // Order is by key string, so in/10 comes before in/2.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end(), [](auto& a, auto& b) { return a.key < b.key; }));
  std::vector<bool> found(kCount, false);
  for (const ObjectInfo& o : seen) {
    const int i = std::stoi(o.key.substr(key("in/").size()));
    found.at(static_cast<std::size_t>(i)) = true;
    EXPECT_EQ(o.size, static_cast<std::uint64_t>(i % 7)) << o.key;
    EXPECT_GT(o.last_modified, 1'700'000'000) << o.key;
  }
  // Every index from 0 to 1099 is seen exactly once, and inx, outside the prefix, does not appear.
  EXPECT_EQ(std::count(found.begin(), found.end(), true), kCount);

  int visits = 0;
  // The visitor returns false on its third call; the listing stops there and still counts as a
  // success.
  auto stopped = c.list(key("in/"), [&](const ObjectInfo&) { return ++visits < 3; });
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
  EXPECT_EQ(visits, 3);
}

TEST_F(S3ClientTest, RemoveDeletesInBatchesAndAcceptsKeysAlreadyGone) {
  S3Client c = client();
  // 1500 keys is more than the 1000 that one S3 multi-object delete accepts, so the client has to
  // split them into batches.
  constexpr int kCount = 1500;
  std::vector<std::string> keys;
  for (int i = 0; i < kCount; ++i) keys.push_back(key("rm/" + std::to_string(i)));
  in_parallel(kCount, 8, [&](int i) { ASSERT_TRUE(c.put(keys[static_cast<std::size_t>(i)], "x", false).has_value()); });
  const std::vector<std::string> early(keys.begin(), keys.begin() + 200);
  auto first = c.remove(early);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // The result lists the keys that failed; an empty result means all 200 were removed.
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(list_all(c, key("rm/")).size(), static_cast<std::size_t>(kCount - 200));

  // Adds a key that was never written and holds characters that must be escaped in the XML delete
  // body. Together with the 200 keys already removed, the second call asks to delete keys that are
  // gone, and none of them is reported as a failure.
  keys.push_back(key("rm/never-written & <odd>"));
  auto all = c.remove(keys);
  ASSERT_TRUE(all.has_value()) << all.error().message;
  // The streamed message is evaluated only when the expectation fails, so front() is only read
  // from a non-empty result.
  EXPECT_TRUE(all->empty()) << all->front().key << ": " << all->front().code;
  EXPECT_TRUE(list_all(c, key("rm/")).empty());
}

TEST_F(S3ClientTest, ManyThreadsShareOneClient) {
  S3Client c = client();
  constexpr int kOps = 160;
  std::atomic<int> created{0};
  // 160 operations over 8 threads share one client. Each operation writes and reads back its own
  // key, then all of them race a conditional put to one shared key.
  in_parallel(kOps, 8, [&](int i) {
    const std::string mine = key("mt/" + std::to_string(i));
    const std::string bytes = random_bytes(4096 + static_cast<std::size_t>(i), static_cast<unsigned>(i));
    auto put = c.put(mine, bytes, true);
    ASSERT_TRUE(put.has_value()) << put.error().message;
    EXPECT_EQ(*put, PutOutcome::created);
    auto got = c.get(mine);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_TRUE(*got == bytes) << mine;
    // Every thread also races to create one shared key.
    auto shared = c.put(key("mt/shared"), "same bytes", true);
    ASSERT_TRUE(shared.has_value()) << shared.error().message;
    if (*shared == PutOutcome::created) ++created;
  });
  // Exactly one of the 160 shared puts created the object; the other 159 saw existed.
  EXPECT_EQ(created.load(), 1);
  // 160 keys of their own plus the shared one.
  EXPECT_EQ(list_all(c, key("mt/")).size(), static_cast<std::size_t>(kOps + 1));
}

// Short backoffs keep the retry tests quick.
objstore::ClientOptions quick_retries() {
  objstore::ClientOptions o;
  o.base_delay = std::chrono::milliseconds(5);
  o.max_delay = std::chrono::milliseconds(50);
  return o;
}

TEST_F(S3ClientTest, RetriesThroughSlowDownsAndResets) {
  FaultProxy proxy(engine_.port);
  // Routes the client through the proxy, which answers the next three requests with a 503
  // SlowDown; the put succeeds on its fourth try.
  S3Client c = client(quick_retries(), proxy.port());
  proxy.inject(FaultProxy::Fault::slow_down, 3);
  auto put = c.put(key("retried"), "payload", true);
  ASSERT_TRUE(put.has_value()) << put.error().message;
  EXPECT_EQ(*put, PutOutcome::created);
  EXPECT_EQ(proxy.faults_served(), 3);

  // faults_served is cumulative, so two resets on the GET take it from 3 to 5.
  proxy.inject(FaultProxy::Fault::reset, 2);
  auto got = c.get(key("retried"));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, "payload");
  EXPECT_EQ(proxy.faults_served(), 5);
}

// A streamed GET starts again from nothing when it is tried again, and a reader may stop it.
TEST_F(S3ClientTest, StreamedGetRestartsOnRetryAndStopsWhenAsked) {
  FaultProxy proxy(engine_.port);
  S3Client c = client(quick_retries(), proxy.port());
  const std::string bytes = random_bytes(3 << 20, 21);
  ASSERT_TRUE(c.put(key("streamed"), bytes, false).has_value());
  for (const int resets : {0, 2}) {
    SCOPED_TRACE(resets);
    proxy.inject(FaultProxy::Fault::reset, resets);
    std::string got;
    std::vector<std::optional<std::uint64_t>> starts;
    // The start callback runs at each try and clears whatever an earlier, broken try appended, so
    // the result holds exactly one copy. The last start reports the full length of 3 MiB.
    auto done = c.get_to(
        key("streamed"),
        [&](std::optional<std::uint64_t> length) {
          starts.push_back(length);
          got.clear();
          return true;
        },
        [&](std::string_view part) {
          got.append(part);
          return true;
        });
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_TRUE(got == bytes);
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts.back(), bytes.size());
  }
  // A part callback returning false stops the read with ECANCELED.
  auto stopped = c.get_to(key("streamed"), [](std::optional<std::uint64_t>) { return true; },
                          [](std::string_view) { return false; });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code, ECANCELED);
  auto missing = c.get_to(key("never"), [](std::optional<std::uint64_t>) { return true; },
                          [](std::string_view) { return true; });
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().not_found());
  // An empty object is started, with nothing after.
  ASSERT_TRUE(c.put(key("empty"), std::string_view(), false).has_value());
  int empty_starts = 0;
  // The start sees a length of 0 and runs once. Had the part callback run, its false would have
  // stopped the read as shown above, so the success shows that no part was delivered.
  ASSERT_TRUE(c.get_to(key("empty"), [&](std::optional<std::uint64_t> n) { return ++empty_starts, n == 0u; },
                       [](std::string_view) { return false; })
                  .has_value());
  EXPECT_EQ(empty_starts, 1);
}

// Uploads signed as UNSIGNED-PAYLOAD are accepted (forced on over plain http here), plain and
// conditional alike; the bytes stored are those sent.
TEST_F(S3ClientTest, UnsignedPayloadUploadsAreStoredAsSent) {
  objstore::ClientOptions options;
  options.unsigned_payload = true;
  S3Client c = client(options);
  const std::string bytes = random_bytes(1 << 20, 22);
  auto put = c.put(key("unsigned"), bytes, true);
  ASSERT_TRUE(put.has_value()) << put.error().message;
  EXPECT_EQ(*put, PutOutcome::created);
  auto again = c.put(key("unsigned"), "other", true);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, PutOutcome::existed);
  // Read back through a default client, so the check is on the stored bytes and not on the
  // uploading client's view.
  auto got = client().get(key("unsigned"));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(*got == bytes);
  // Deletes keep their signed body.
  const std::vector<std::string> keys{key("unsigned")};
  auto removed = c.remove(keys);
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  EXPECT_TRUE(removed->empty());
  EXPECT_TRUE(c.get(key("unsigned")).error().not_found());
}

TEST_F(S3ClientTest, EndlessSlowDownsEndInTheStoresOwnError) {
  FaultProxy proxy(engine_.port);
  objstore::ClientOptions o = quick_retries();
  // Four attempts against a proxy that throttles every request. Exactly four requests reach it,
  // and the final error carries the store's own code and message from the proxy's XML, with EIO.
  o.max_attempts = 4;
  S3Client c = client(o, proxy.port());
  proxy.inject(FaultProxy::Fault::slow_down, 1000);
  auto put = c.put(key("k"), "payload", false);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().message, "PUT " + key("k") + ": SlowDown: Please reduce your request rate.");
  EXPECT_EQ(put.error().code, EIO);
  EXPECT_EQ(proxy.requests(), 4);

  proxy.inject(FaultProxy::Fault::reset, 1000);
  auto got = c.get(key("k"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message.starts_with("GET " + key("k") + ": ")) << got.error().message;
  EXPECT_EQ(got.error().code, EIO);
  // Four tries; libcurl itself sends a request again once when a reused connection was reset.
  EXPECT_GE(proxy.requests(), 8);
  EXPECT_LE(proxy.requests(), 12);
}

TEST_F(S3ClientTest, AStallLongerThanTheTimeoutEndsInAnError) {
  FaultProxy proxy(engine_.port);
  objstore::ClientOptions o = quick_retries();
  // The proxy holds each stalled request without a reply for up to five seconds, far past the 300
  // ms total timeout. Each of the two attempts times out, and the error carries libcurl's timeout
  // message.
  o.total_timeout = std::chrono::milliseconds(300);
  o.max_attempts = 2;
  S3Client c = client(o, proxy.port());
  proxy.inject(FaultProxy::Fault::stall, 1000);
  auto got = c.get(key("stalled"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message.starts_with("GET " + key("stalled") + ": Operation timed out"))
      << got.error().message;
  EXPECT_EQ(proxy.requests(), 2);
}

TEST_F(S3ClientTest, WithoutConditionalPutsFallsBackToPlainPutsForGood) {
  FaultProxy proxy(engine_.port);
  S3Client c = client(quick_retries(), proxy.port());
  // One 501 NotImplemented answer to the conditional put: the client retries the same put
  // unconditionally, and from then on sends plain puts.
  proxy.inject(FaultProxy::Fault::not_implemented, 1);
  auto first = c.put(key("plain"), "one", true);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(*first, PutOutcome::created);
  // Now plain: it overwrites (the bytes of a key never differ in use) instead of asking again.
  auto second = c.put(key("plain"), "two", true);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(*second, PutOutcome::created);
  EXPECT_EQ(proxy.faults_served(), 1);
  // Three requests: the refused conditional put, its plain retry, and the second put sent plain
  // once. Only the first of them met a fault.
  EXPECT_EQ(proxy.requests(), 3);
  EXPECT_EQ(c.get(key("plain")).value_or(""), "two");
}

TEST_F(S3ClientTest, CountsEveryRequestByOperationRetriesIncluded) {
  FaultProxy proxy(engine_.port);
  S3Client c = client(quick_retries(), proxy.port());
  EXPECT_EQ(c.requests().put + c.requests().get + c.requests().remove + c.requests().list, 0u);
  ASSERT_TRUE(c.put(key("count/a"), "a", true).has_value());
  EXPECT_EQ(c.put(key("count/a"), "a", true).value_or(PutOutcome::created), PutOutcome::existed);
  ASSERT_TRUE(c.get(key("count/a")).has_value());
  EXPECT_EQ(c.get(key("count/none")).error().code, ENOENT);
  EXPECT_EQ(list_all(c, key("count/")).size(), 1u);
  const std::vector<std::string> gone{key("count/a"), key("count/none")};
  ASSERT_TRUE(c.remove(gone).has_value());
  // Two throttled tries and the one that succeeds: three requests, three to pay for.
  proxy.inject(FaultProxy::Fault::slow_down, 2);
  ASSERT_TRUE(c.put(key("count/b"), "b", false).has_value());

  const objstore::RequestCounts n = c.requests();
  // Puts: count/a twice, then count/b through two throttled tries and one success, 5 in all. Gets:
  // one hit and one miss, 2. There is one listing and one delete request for both keys. The total
  // equals the requests the proxy saw, so faulted requests are counted too.
  EXPECT_EQ(n.put, 5u);
  EXPECT_EQ(n.get, 2u);
  EXPECT_EQ(n.list, 1u);
  EXPECT_EQ(n.remove, 1u);
  EXPECT_EQ(static_cast<int>(n.put + n.get + n.list + n.remove), proxy.requests());
}

}  // namespace

#include "core/chunk_hash.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ChunkHash, EmptyInputMatchesStandardBlake3) {
  // The published BLAKE3 digest of the empty input.
  EXPECT_EQ(core::to_hex(core::blake3("").data(), 32),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(core::ChunkHash::of("").to_hex(), "af1349b9f5f9a1a6a0404dea36dcc949");
}

TEST(ChunkHash, IncrementalEqualsOneShot) {
  std::string data(100000, 'x');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  core::Blake3 h;
  h.update(std::string_view(data).substr(0, 777));
  h.update(std::string_view(data).substr(777));
  EXPECT_EQ(h.finalize(), core::blake3(data));
}

TEST(ChunkHash, TextRoundTripNormalisesCase) {
  core::ChunkHash h;
  for (int i = 0; i < 16; ++i) h.bytes[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(h.to_hex(), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(core::ChunkHash::parse("000102030405060708090a0b0c0d0e0f").value(), h);
  auto upper = core::ChunkHash::parse("AF1349B9F5F9A1A6A0404DEA36DCC949");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(upper->to_hex(), "af1349b9f5f9a1a6a0404dea36dcc949");
}

TEST(ChunkHash, ParseRejections) {
  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {"", "expected 32 hex chars, got 0"},
      {std::string(31, 'a'), "expected 32 hex chars, got 31"},
      {std::string(33, 'a'), "expected 32 hex chars, got 33"},
      {"zz" + std::string(28, '0') + "zz", "not hex: \"zz\""},
      {std::string(30, '0') + "z1", "not hex: \"z1\""},
      {"0g" + std::string(30, '0'), "not hex: \"0g\""},
      {std::string(30, '0') + "\"\\", "not hex: \"\\\"\\\\\""},
      // Sixteen two-byte characters: 32 bytes, every pair one whole character.
      {[] { std::string s; for (int i = 0; i < 16; ++i) s += "\xc3\xa9"; return s; }(), "not hex: \"\xc3\xa9\""},
      // A three-byte character straddles the first pair boundary.
      {"a\xe2\x82\xac" + std::string(28, '0'), "not hex"},
      {"0\n" + std::string(30, '0'), "not hex: \"0\\n\""},
  };
  for (const auto& c : cases) {
    auto r = core::ChunkHash::parse(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error(), c.message) << c.input;
  }
}

TEST(ChunkHash, SipHashMatchesTheReferenceVectors) {
  // Key 00..0f; messages 00..(n-1): the published SipHash-2-4 vectors.
  unsigned char key[16], msg[64];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i);
  for (int i = 0; i < 64; ++i) msg[i] = static_cast<unsigned char>(i);
  std::uint64_t k0 = 0, k1 = 0;
  for (int i = 7; i >= 0; --i) {
    k0 = (k0 << 8) | key[i];
    k1 = (k1 << 8) | key[8 + i];
  }
  EXPECT_EQ(core::siphash24(k0, k1, msg, 15), 0xa129ca6149be45e5ULL);  // the paper's example
  EXPECT_EQ(core::siphash24(k0, k1, msg, 0), 0x726fdb47dd0e0e31ULL);
}

TEST(ChunkHash, TableIndexDependsOnEveryByte) {
  // Client-chosen hashes sharing their leading bytes must still spread over a table.
  std::set<std::size_t> seen;
  for (int i = 0; i < 256; ++i) {
    core::ChunkHash h;
    h.bytes[15] = static_cast<std::uint8_t>(i);
    seen.insert(std::hash<core::ChunkHash>{}(h));
  }
  EXPECT_EQ(seen.size(), 256u);
}


TEST(ChunkHash, SortKeysOrderHashesAsTheirBytesDo) {
  // Hashes differing in one byte each, first and last bytes included, and a byte with its
  // top bit set (a signed or little-endian comparison would misplace it).
  std::vector<core::ChunkHash> hashes;
  for (std::size_t pos : {0u, 7u, 8u, 15u})
    for (std::uint8_t v : {0x01, 0x80, 0xff}) {
      core::ChunkHash h;
      h.bytes[pos] = v;
      hashes.push_back(h);
    }
  hashes.push_back(core::ChunkHash{});
  auto by_key = hashes;
  std::sort(by_key.begin(), by_key.end(),
            [](const auto& a, const auto& b) { return core::sort_key(a) < core::sort_key(b); });
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(by_key, hashes);
}

TEST(ChunkHash, SortKeyIsTheBytesReadBigEndian) {
  // The same words on every machine, whatever its own byte order.
  core::ChunkHash h;
  for (std::size_t i = 0; i < h.bytes.size(); ++i) h.bytes[i] = static_cast<std::uint8_t>(0xf0 + i);
  const auto [hi, lo] = core::sort_key(h);
  EXPECT_EQ(hi, 0xf0f1f2f3f4f5f6f7ULL);
  EXPECT_EQ(lo, 0xf8f9fafbfcfdfeffULL);
}
}  // namespace

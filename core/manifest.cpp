#include "core/manifest.hpp"

#include <algorithm>
#include <utility>

#include "core/format.hpp"

namespace core {
namespace {

constexpr std::string_view kMagic = "zem1";
// A count read from the input only sizes a reservation up to this many elements; a larger
// real list still decodes, it just grows as it goes.
constexpr std::size_t kMaxReserve = 1048576;
// Smallest encodings of one file record and one chunk record: no count can promise more
// elements than the remaining bytes could hold.
constexpr std::size_t kMinFileRecord = 2 + 4;
constexpr std::size_t kChunkRecord = 16 + 4;

std::size_t reservation(std::uint32_t count, std::size_t remaining, std::size_t record) {
  return std::min({static_cast<std::size_t>(count), kMaxReserve, remaining / record});
}

void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xff);
}

std::uint32_t get_le(std::string_view b) {
  std::uint32_t v = 0;
  for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[i]);
  return v;
}

Result<std::uint32_t> take_le(Reader& r, std::size_t width) {
  auto b = r.take(width);
  if (!b) return std::unexpected(std::move(b.error()));
  return get_le(*b);
}

}  // namespace

Result<std::string_view> Reader::take(std::size_t n) {
  if (n > rest_.size()) return std::unexpected(other_error("truncated manifest"));
  auto head = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return head;
}

std::uint64_t FileEntry::size() const {
  std::uint64_t total = 0;
  for (const auto& c : chunks) total += c.len;
  return total;
}

std::string to_bytes(const Manifest& m) {
  std::size_t chunk_count = 0;
  for (const auto& f : m.files) chunk_count += f.chunks.size();
  std::string out;
  out.reserve(64 + 64 * m.files.size() + kChunkRecord * chunk_count);
  out += kMagic;
  put_u32(out, static_cast<std::uint32_t>(m.files.size()));
  for (const auto& f : m.files) {
    put_u16(out, static_cast<std::uint16_t>(f.path.size()));
    out += f.path;
    put_u32(out, static_cast<std::uint32_t>(f.chunks.size()));
    for (const auto& c : f.chunks) {
      out.append(reinterpret_cast<const char*>(c.hash.bytes.data()), c.hash.bytes.size());
      put_u32(out, c.len);
    }
  }
  return out;
}

bool is_safe_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find_first_of("\\:") != std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    auto end = path.find('/', start);
    auto part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Result<Manifest> from_bytes(std::string_view bytes) {
  Reader r(bytes);
  auto magic = r.take(kMagic.size());
  if (!magic) return std::unexpected(std::move(magic.error()));
  if (*magic != kMagic) return std::unexpected(other_error("not a zelvo manifest"));

  auto file_count = take_le(r, 4);
  if (!file_count) return std::unexpected(std::move(file_count.error()));
  Manifest m;
  m.files.reserve(reservation(*file_count, r.remaining(), kMinFileRecord));

  for (std::uint32_t i = 0; i < *file_count; ++i) {
    auto path_len = take_le(r, 2);
    if (!path_len) return std::unexpected(std::move(path_len.error()));
    auto path = r.take(*path_len);
    if (!path) return std::unexpected(std::move(path.error()));
    if (!is_valid_utf8(*path)) return std::unexpected(other_error("manifest path is not UTF-8"));
    if (!is_safe_path(*path)) {
      return std::unexpected(other_error("unsafe path in manifest: " + quote(*path)));
    }

    auto chunk_count = take_le(r, 4);
    if (!chunk_count) return std::unexpected(std::move(chunk_count.error()));
    FileEntry entry;
    entry.path = *path;
    entry.chunks.reserve(reservation(*chunk_count, r.remaining(), kChunkRecord));
    for (std::uint32_t j = 0; j < *chunk_count; ++j) {
      auto record = r.take(kChunkRecord);
      if (!record) return std::unexpected(std::move(record.error()));
      ChunkRef c;
      std::copy_n(record->data(), c.hash.bytes.size(), reinterpret_cast<char*>(c.hash.bytes.data()));
      c.len = get_le(record->substr(c.hash.bytes.size()));
      entry.chunks.push_back(c);
    }
    m.files.push_back(std::move(entry));
  }

  if (r.remaining() != 0) return std::unexpected(other_error("trailing bytes in manifest"));
  return m;
}

BuildFigures figures(const Manifest& m) {
  BuildFigures out;
  out.files = m.files.size();
  std::size_t refs = 0;
  for (const auto& f : m.files) refs += f.chunks.size();
  // Sorted, not a hash set: a million references cost one allocation instead of a million,
  // and the sort walks memory in order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> hashes;
  hashes.reserve(refs);
  for (const auto& f : m.files) {
    for (const auto& c : f.chunks) {
      out.size += c.len;
      hashes.push_back(sort_key(c.hash));
    }
  }
  std::sort(hashes.begin(), hashes.end());
  out.chunks = static_cast<std::size_t>(std::unique(hashes.begin(), hashes.end()) - hashes.begin());
  return out;
}

}  // namespace core

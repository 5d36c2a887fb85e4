#include "core/manifest.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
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

std::uint32_t load_be32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

Error too_many_refs() {
  return other_error("manifest has more than " + std::to_string(kMaxChunkRefs) + " chunk references");
}

// One pass over an encoding making every check that can be made file by file, in the order of
// the bytes. Calls on_count(F, bytes left) once the file count is read, then
// on_file(record, path, records) for each file that passed: record is the offset of its file
// record, records its chunk records (20 bytes each).
template <class OnCount, class OnFile>
Result<void> walk(std::string_view bytes, OnCount&& on_count, OnFile&& on_file) {
  Reader r(bytes);
  auto magic = r.take(kMagic.size());
  if (!magic) return std::unexpected(std::move(magic.error()));
  if (*magic != kMagic) return std::unexpected(other_error("not a zelvo manifest"));

  auto file_count = take_le(r, 4);
  if (!file_count) return std::unexpected(std::move(file_count.error()));
  on_count(*file_count, r.remaining());

  std::uint64_t refs = 0;
  for (std::uint32_t i = 0; i < *file_count; ++i) {
    const std::size_t record = bytes.size() - r.remaining();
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
    // Compared before taking: a hostile count times 20 may not fit a size_t everywhere.
    if (std::uint64_t{*chunk_count} * kChunkRecord > r.remaining()) {
      return std::unexpected(other_error("truncated manifest"));
    }
    auto records = r.take(std::size_t{*chunk_count} * kChunkRecord);
    if (!records) return std::unexpected(std::move(records.error()));
    refs += *chunk_count;
    if (refs > kMaxChunkRefs) return std::unexpected(too_many_refs());
    on_file(record, *path, *records);
  }

  if (r.remaining() != 0) return std::unexpected(other_error("trailing bytes in manifest"));
  return {};
}

// Orders paths byte by byte, except that "/" comes before every other byte: then the entries
// of a folder directly follow its own name ("a", "a/b", "a.txt"), so a duplicate or a file
// that is also a folder always sits next to its twin.
bool path_before(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  const auto [pa, pb] = std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(common), b.begin());
  if (pa == a.begin() + static_cast<std::ptrdiff_t>(common)) return a.size() < b.size();
  auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  return rank(*pa) < rank(*pb);
}

// Sorts the files (named by whatever path_of takes) in path order and fails at the first
// duplicate or file that is also a folder.
template <class Index, class PathOf>
Result<void> check_distinct_paths(std::vector<Index>& order, PathOf&& path_of) {
  std::sort(order.begin(), order.end(),
            [&](Index x, Index y) { return path_before(path_of(x), path_of(y)); });
  for (std::size_t i = 1; i < order.size(); ++i) {
    const std::string_view prev = path_of(order[i - 1]);
    const std::string_view cur = path_of(order[i]);
    if (cur == prev) return std::unexpected(other_error("duplicate path in manifest: " + quote(cur)));
    if (cur.size() > prev.size() && cur[prev.size()] == '/' && cur.starts_with(prev)) {
      return std::unexpected(other_error("path is both a file and a folder in manifest: " + quote(prev)));
    }
  }
  return {};
}

// Counts the distinct hashes among chunk records. Each key holds the first four bytes of a
// record's hash above the record's offset in bytes: sorting machine words orders almost every
// hash at once, and only runs of keys sharing those four bytes (mostly repeats of one hash)
// are compared in full. Half the memory of whole 16-byte keys, and faster to sort.
std::uint64_t count_distinct(std::string_view bytes, std::vector<std::uint64_t>& keys) {
  std::sort(keys.begin(), keys.end());
  auto hash_at = [&bytes](std::uint64_t key) { return bytes.data() + (key & 0xffffffffu); };
  auto hash_less = [&](std::uint64_t x, std::uint64_t y) { return std::memcmp(hash_at(x), hash_at(y), 16) < 0; };
  std::uint64_t distinct = 0;
  for (auto run = keys.begin(); run != keys.end();) {
    auto end = std::find_if(run, keys.end(), [&](std::uint64_t k) { return (k >> 32) != (*run >> 32); });
    ++distinct;
    if (end - run > 1) {
      std::sort(run, end, hash_less);
      for (auto k = run + 1; k != end; ++k) distinct += hash_less(*(k - 1), *k) ? 1 : 0;
    }
    run = end;
  }
  return distinct;
}

// check_manifest for input whose offsets fit 32 bits (every upload does).
Result<BuildFigures> check_in_place(std::string_view bytes) {
  std::vector<std::uint32_t> files;
  std::uint64_t refs = 0;
  auto walked = walk(
      bytes,
      [&](std::uint32_t count, std::size_t remaining) {
        // All at once, not grown by doubling: growing would hold the old and the new array
        // together. The bytes present bound it (an accepted path is never empty).
        files.reserve(std::min<std::size_t>(count, remaining / (kMinFileRecord + 1)));
      },
      [&](std::size_t record, std::string_view, std::string_view records) {
        files.push_back(static_cast<std::uint32_t>(record));
        refs += records.size() / kChunkRecord;
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  auto path_at = [&bytes](std::uint32_t record) {
    return bytes.substr(record + 2, get_le(bytes.substr(record, 2)));
  };
  if (auto distinct = check_distinct_paths(files, path_at); !distinct) {
    return std::unexpected(std::move(distinct.error()));
  }

  BuildFigures out;
  out.files = files.size();
  std::vector<std::uint32_t>().swap(files);

  // The bytes are known good now: walk them again without checks, collecting the keys.
  std::vector<std::uint64_t> keys;
  keys.reserve(refs);
  std::size_t at = kMagic.size() + 4;
  for (std::uint64_t f = 0; f < out.files; ++f) {
    at += 2 + get_le(bytes.substr(at, 2));
    const std::uint32_t count = get_le(bytes.substr(at, 4));
    at += 4;
    for (std::uint32_t j = 0; j < count; ++j, at += kChunkRecord) {
      keys.push_back((std::uint64_t{load_be32(bytes.data() + at)} << 32) | at);
      out.size += get_le(bytes.substr(at + 16, 4));
    }
  }
  out.chunks = count_distinct(bytes, keys);
  return out;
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
  // No client file system takes C0 controls in a name; C1 controls and bidirectional
  // overrides would make a listing show another path than the one written.
  if (has_control_char(path)) return false;
  for (std::size_t start = 0;;) {
    auto end = path.find('/', start);
    auto part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Result<Manifest> from_bytes(std::string_view bytes) {
  Manifest m;
  auto walked = walk(
      bytes,
      [&](std::uint32_t count, std::size_t remaining) {
        m.files.reserve(reservation(count, remaining, kMinFileRecord));
      },
      [&](std::size_t, std::string_view path, std::string_view records) {
        FileEntry entry;
        entry.path = path;
        entry.chunks.resize(records.size() / kChunkRecord);
        for (auto& c : entry.chunks) {
          std::memcpy(c.hash.bytes.data(), records.data(), c.hash.bytes.size());
          c.len = get_le(records.substr(c.hash.bytes.size(), 4));
          records.remove_prefix(kChunkRecord);
        }
        m.files.push_back(std::move(entry));
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  // A file count fits 32 bits, so file indices do too.
  std::vector<std::uint32_t> order(m.files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  auto path_of = [&m](std::uint32_t i) -> std::string_view { return m.files[i].path; };
  if (auto distinct = check_distinct_paths(order, path_of); !distinct) {
    return std::unexpected(std::move(distinct.error()));
  }
  return m;
}

Result<BuildFigures> check_manifest(std::string_view bytes) {
  if (bytes.size() <= std::numeric_limits<std::uint32_t>::max()) return check_in_place(bytes);
  // Beyond 32-bit offsets (never an upload, whose body is at most 256 MiB): the full decoder.
  auto m = from_bytes(bytes);
  if (!m) return std::unexpected(std::move(m.error()));
  return figures(*m);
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

Result<void> ChunkStream::fail(Error e) {
  stage_ = Stage::failed;
  error_ = e;
  return std::unexpected(std::move(e));
}

void ChunkStream::next_file() { stage_ = --files_left_ == 0 ? Stage::done : Stage::path_len; }

Result<void> ChunkStream::feed(std::string_view piece, const std::function<void(const ChunkHash&)>& on_chunk) {
  return feed_refs(piece, [&on_chunk](const ChunkRef& ref) { on_chunk(ref.hash); });
}

Result<void> ChunkStream::feed_refs(std::string_view piece, const std::function<void(const ChunkRef&)>& on_ref) {
  if (stage_ == Stage::failed) return std::unexpected(error_);
  while (!piece.empty()) {
    if (stage_ == Stage::done) return fail(other_error("trailing bytes in manifest"));
    if (stage_ == Stage::path) {
      const std::size_t n = std::min(skip_left_, piece.size());
      piece.remove_prefix(n);
      skip_left_ -= n;
      if (skip_left_ == 0) stage_ = Stage::chunk_count;
      continue;
    }
    // Every other stage reads one fixed-width field, straight from the piece when it holds
    // the whole field, else gathered across pieces.
    const std::size_t width = stage_ == Stage::chunk ? kChunkRecord : stage_ == Stage::path_len ? 2 : 4;
    std::string_view field;
    if (field_len_ == 0 && piece.size() >= width) {
      field = piece.substr(0, width);
      piece.remove_prefix(width);
    } else {
      const std::size_t n = std::min(width - field_len_, piece.size());
      std::memcpy(field_ + field_len_, piece.data(), n);
      field_len_ += n;
      piece.remove_prefix(n);
      if (field_len_ < width) break;
      field = std::string_view(field_, width);
      field_len_ = 0;
    }
    switch (stage_) {
      case Stage::magic:
        if (field != kMagic) return fail(other_error("not a zelvo manifest"));
        stage_ = Stage::file_count;
        break;
      case Stage::file_count:
        files_left_ = get_le(field);
        stage_ = files_left_ == 0 ? Stage::done : Stage::path_len;
        break;
      case Stage::path_len:
        skip_left_ = get_le(field);
        stage_ = skip_left_ == 0 ? Stage::chunk_count : Stage::path;
        break;
      case Stage::chunk_count:
        chunks_left_ = get_le(field);
        if (chunks_left_ == 0) next_file();
        else stage_ = Stage::chunk;
        break;
      case Stage::chunk: {
        ChunkRef ref;
        std::memcpy(ref.hash.bytes.data(), field.data(), ref.hash.bytes.size());
        ref.len = get_le(field.substr(ref.hash.bytes.size()));
        on_ref(ref);
        if (--chunks_left_ == 0) next_file();
        break;
      }
      default:
        break;
    }
  }
  return {};
}

Result<void> ChunkStream::finish() const {
  if (stage_ == Stage::failed) return std::unexpected(error_);
  if (stage_ != Stage::done) return std::unexpected(other_error("truncated manifest"));
  return {};
}

}  // namespace core

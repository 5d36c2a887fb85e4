#include "core/manifest.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "core/format.hpp"

namespace core {
namespace {

constexpr std::string_view kMagic = "zem1";
constexpr std::string_view kMagic2 = "zem2";
constexpr std::uint8_t kExecutable = 1;  // the one file flag; others are refused
// A count read from the input only sizes a reservation up to this many elements; a larger
// real list still decodes, it just grows as it goes.
constexpr std::size_t kMaxReserve = 1048576;
// Smallest encodings of one file record and one chunk record: no count can promise more
// elements than the remaining bytes could hold.
constexpr std::size_t kMinFileRecord = 2 + 4;
constexpr std::size_t kMinLinkRecord = 2 + 2;
constexpr std::size_t kMinFolderRecord = 2;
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

void put_text(std::string& out, std::string_view text) {
  put_u16(out, static_cast<std::uint16_t>(text.size()));
  out += text;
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

enum class EntryKind { file, link, folder };

// One entry as walk found it, viewing the input.
struct EntryView {
  EntryKind kind = EntryKind::file;
  std::size_t record = 0;    // offset of the entry's u16 path length
  std::string_view path;
  std::string_view records;  // a file's chunk records, 20 bytes each
  std::string_view target;   // a link's target
  bool executable = false;
};

// Takes a u16-counted path and checks it.
Result<std::string_view> take_path(Reader& r) {
  auto path_len = take_le(r, 2);
  if (!path_len) return std::unexpected(std::move(path_len.error()));
  auto path = r.take(*path_len);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!is_valid_utf8(*path)) return std::unexpected(other_error("manifest path is not UTF-8"));
  if (!is_safe_path(*path)) return std::unexpected(other_error("unsafe path in manifest: " + quote(*path)));
  return *path;
}

// A link target the server keeps: text a listing shows as it is, that every system can store.
bool is_usable_target(std::string_view target) {
  return !target.empty() && is_valid_utf8(target) && !has_control_char(target);
}

// One pass over an encoding making every check that can be made entry by entry, in the order
// of the bytes. Calls on_count(kind, count, bytes left) as each count is read, then
// on_entry(view) for each entry that passed.
template <class OnCount, class OnEntry>
Result<void> walk(std::string_view bytes, OnCount&& on_count, OnEntry&& on_entry) {
  Reader r(bytes);
  auto magic = r.take(kMagic.size());
  if (!magic) return std::unexpected(std::move(magic.error()));
  const bool zem2 = *magic == kMagic2;
  if (*magic != kMagic && !zem2) return std::unexpected(other_error("not a zelvo manifest"));
  auto offset = [&] { return bytes.size() - r.remaining(); };
  bool needs_zem2 = false;

  auto file_count = take_le(r, 4);
  if (!file_count) return std::unexpected(std::move(file_count.error()));
  on_count(EntryKind::file, *file_count, r.remaining());

  std::uint64_t refs = 0;
  for (std::uint32_t i = 0; i < *file_count; ++i) {
    EntryView e;
    if (zem2) {
      auto flags = take_le(r, 1);
      if (!flags) return std::unexpected(std::move(flags.error()));
      if ((*flags & ~std::uint32_t{kExecutable}) != 0) return std::unexpected(other_error("unknown file flags in manifest"));
      e.executable = *flags == kExecutable;
      needs_zem2 = needs_zem2 || e.executable;
    }
    e.record = offset();
    auto path = take_path(r);
    if (!path) return std::unexpected(std::move(path.error()));
    e.path = *path;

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
    e.records = *records;
    on_entry(e);
  }

  if (zem2) {
    auto link_count = take_le(r, 4);
    if (!link_count) return std::unexpected(std::move(link_count.error()));
    on_count(EntryKind::link, *link_count, r.remaining());
    for (std::uint32_t i = 0; i < *link_count; ++i) {
      EntryView e{EntryKind::link, offset(), {}, {}, {}, false};
      auto path = take_path(r);
      if (!path) return std::unexpected(std::move(path.error()));
      e.path = *path;
      auto target_len = take_le(r, 2);
      if (!target_len) return std::unexpected(std::move(target_len.error()));
      auto target = r.take(*target_len);
      if (!target) return std::unexpected(std::move(target.error()));
      if (!is_usable_target(*target)) return std::unexpected(other_error("unusable link target in manifest: " + quote(e.path)));
      e.target = *target;
      needs_zem2 = true;
      on_entry(e);
    }
    auto folder_count = take_le(r, 4);
    if (!folder_count) return std::unexpected(std::move(folder_count.error()));
    on_count(EntryKind::folder, *folder_count, r.remaining());
    for (std::uint32_t i = 0; i < *folder_count; ++i) {
      EntryView e{EntryKind::folder, offset(), {}, {}, {}, false};
      auto path = take_path(r);
      if (!path) return std::unexpected(std::move(path.error()));
      e.path = *path;
      needs_zem2 = true;
      on_entry(e);
    }
  }

  if (r.remaining() != 0) return std::unexpected(other_error("trailing bytes in manifest"));
  // One build, one id: a zem2 encoding of what zem1 holds would be a second one.
  if (zem2 && !needs_zem2) return std::unexpected(other_error("zem2 manifest holds nothing zem1 cannot"));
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

// Sorts the entries (named by whatever path_of takes, of the kind kind_of tells) in path order
// and fails at the first duplicate, file or link that is also a folder, or listed empty
// folder that holds entries.
template <class Index, class PathOf, class KindOf>
Result<void> check_distinct_paths(std::vector<Index>& order, PathOf&& path_of, KindOf&& kind_of) {
  std::sort(order.begin(), order.end(),
            [&](Index x, Index y) { return path_before(path_of(x), path_of(y)); });
  for (std::size_t i = 1; i < order.size(); ++i) {
    const std::string_view prev = path_of(order[i - 1]);
    const std::string_view cur = path_of(order[i]);
    if (cur == prev) return std::unexpected(other_error("duplicate path in manifest: " + quote(cur)));
    if (cur.size() > prev.size() && cur[prev.size()] == '/' && cur.starts_with(prev)) {
      if (kind_of(order[i - 1]) == EntryKind::folder)
        return std::unexpected(other_error("empty folder in manifest holds entries: " + quote(prev)));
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
  // Offsets of every entry's path length; the sections follow each other in the input, so an
  // offset tells its entry's kind too.
  std::vector<std::uint32_t> entries;
  std::uint64_t refs = 0, file_count = 0;
  std::size_t links_from = bytes.size(), folders_from = bytes.size();
  auto walked = walk(
      bytes,
      [&](EntryKind kind, std::uint32_t count, std::size_t remaining) {
        if (kind == EntryKind::link) links_from = bytes.size() - remaining;
        if (kind == EntryKind::folder) folders_from = bytes.size() - remaining;
        // All at once, not grown by doubling: growing would hold the old and the new array
        // together. The bytes present bound it (an accepted path is never empty).
        const std::size_t least = kind == EntryKind::file ? kMinFileRecord : kind == EntryKind::link ? kMinLinkRecord : kMinFolderRecord;
        entries.reserve(entries.size() + std::min<std::size_t>(count, remaining / (least + 1)));
      },
      [&](const EntryView& e) {
        entries.push_back(static_cast<std::uint32_t>(e.record));
        if (e.kind == EntryKind::file) {
          ++file_count;
          refs += e.records.size() / kChunkRecord;
        }
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  auto path_at = [&bytes](std::uint32_t record) {
    return bytes.substr(record + 2, get_le(bytes.substr(record, 2)));
  };
  auto kind_at = [&](std::uint32_t record) {
    return record >= folders_from ? EntryKind::folder : record >= links_from ? EntryKind::link : EntryKind::file;
  };
  if (auto distinct = check_distinct_paths(entries, path_at, kind_at); !distinct) {
    return std::unexpected(std::move(distinct.error()));
  }

  BuildFigures out;
  out.files = file_count;
  std::vector<std::uint32_t>().swap(entries);

  // The bytes are known good now: walk the files again without checks, collecting the keys.
  const bool zem2 = bytes.starts_with(kMagic2);
  std::vector<std::uint64_t> keys;
  keys.reserve(refs);
  std::size_t at = kMagic.size() + 4;
  for (std::uint64_t f = 0; f < out.files; ++f) {
    if (zem2) ++at;  // the flags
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

bool needs_zem2(const Manifest& m) {
  return !m.links.empty() || !m.folders.empty() ||
         std::any_of(m.files.begin(), m.files.end(), [](const FileEntry& f) { return f.executable; });
}

std::string to_bytes(const Manifest& m) {
  const bool zem2 = needs_zem2(m);
  std::size_t chunk_count = 0;
  for (const auto& f : m.files) chunk_count += f.chunks.size();
  std::string out;
  out.reserve(64 + 64 * (m.files.size() + m.links.size() + m.folders.size()) + kChunkRecord * chunk_count);
  out += zem2 ? kMagic2 : kMagic;
  put_u32(out, static_cast<std::uint32_t>(m.files.size()));
  for (const auto& f : m.files) {
    if (zem2) out += static_cast<char>(f.executable ? kExecutable : 0);
    put_text(out, f.path);
    put_u32(out, static_cast<std::uint32_t>(f.chunks.size()));
    for (const auto& c : f.chunks) {
      out.append(reinterpret_cast<const char*>(c.hash.bytes.data()), c.hash.bytes.size());
      put_u32(out, c.len);
    }
  }
  if (!zem2) return out;
  put_u32(out, static_cast<std::uint32_t>(m.links.size()));
  for (const auto& l : m.links) {
    put_text(out, l.path);
    put_text(out, l.target);
  }
  put_u32(out, static_cast<std::uint32_t>(m.folders.size()));
  for (const auto& d : m.folders) put_text(out, d);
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
      [&](EntryKind kind, std::uint32_t count, std::size_t remaining) {
        if (kind == EntryKind::file) m.files.reserve(reservation(count, remaining, kMinFileRecord));
        if (kind == EntryKind::link) m.links.reserve(reservation(count, remaining, kMinLinkRecord));
        if (kind == EntryKind::folder) m.folders.reserve(reservation(count, remaining, kMinFolderRecord));
      },
      [&](const EntryView& e) {
        if (e.kind == EntryKind::link) {
          m.links.push_back(LinkEntry{std::string(e.path), std::string(e.target)});
          return;
        }
        if (e.kind == EntryKind::folder) {
          m.folders.emplace_back(e.path);
          return;
        }
        FileEntry entry;
        entry.path = e.path;
        entry.executable = e.executable;
        std::string_view records = e.records;
        entry.chunks.resize(records.size() / kChunkRecord);
        for (auto& c : entry.chunks) {
          std::memcpy(c.hash.bytes.data(), records.data(), c.hash.bytes.size());
          c.len = get_le(records.substr(c.hash.bytes.size(), 4));
          records.remove_prefix(kChunkRecord);
        }
        m.files.push_back(std::move(entry));
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  // Entry counts fit 32 bits each, so indices over all three lists fit 64.
  const std::size_t files = m.files.size(), links = m.links.size();
  std::vector<std::uint64_t> order(files + links + m.folders.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto path_of = [&](std::uint64_t i) -> std::string_view {
    if (i < files) return m.files[i].path;
    if (i < files + links) return m.links[i - files].path;
    return m.folders[i - files - links];
  };
  auto kind_of = [&](std::uint64_t i) {
    return i < files ? EntryKind::file : i < files + links ? EntryKind::link : EntryKind::folder;
  };
  if (auto distinct = check_distinct_paths(order, path_of, kind_of); !distinct) {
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

void ChunkStream::next_file() {
  if (--files_left_ == 0) after_files();
  else stage_ = zem2_ ? Stage::flags : Stage::path_len;
}

void ChunkStream::after_files() { stage_ = zem2_ ? Stage::link_count : Stage::done; }

void ChunkStream::next_link() { stage_ = --links_left_ == 0 ? Stage::folder_count : Stage::link_path_len; }

void ChunkStream::next_folder() { stage_ = --folders_left_ == 0 ? Stage::done : Stage::folder_path_len; }

void ChunkStream::skip(Stage skip, std::size_t n) {
  stage_ = skip;
  skip_left_ = n;
  if (n == 0) end_skip();
}

void ChunkStream::end_skip() {
  switch (stage_) {
    case Stage::path: stage_ = Stage::chunk_count; break;
    case Stage::link_path: stage_ = Stage::target_len; break;
    case Stage::target: next_link(); break;
    case Stage::folder_path: next_folder(); break;
    default: break;
  }
}

Result<void> ChunkStream::feed(std::string_view piece, const std::function<void(const ChunkHash&)>& on_chunk) {
  return feed_refs(piece, [&on_chunk](const ChunkRef& ref) { on_chunk(ref.hash); });
}

Result<void> ChunkStream::feed_refs(std::string_view piece, const std::function<void(const ChunkRef&)>& on_ref) {
  if (stage_ == Stage::failed) return std::unexpected(error_);
  while (!piece.empty()) {
    if (stage_ == Stage::done) return fail(other_error("trailing bytes in manifest"));
    if (stage_ == Stage::path || stage_ == Stage::link_path || stage_ == Stage::target || stage_ == Stage::folder_path) {
      const std::size_t n = std::min(skip_left_, piece.size());
      piece.remove_prefix(n);
      skip_left_ -= n;
      if (skip_left_ == 0) end_skip();
      continue;
    }
    // Every other stage reads one fixed-width field, straight from the piece when it holds
    // the whole field, else gathered across pieces.
    std::size_t width = 4;
    if (stage_ == Stage::chunk) width = kChunkRecord;
    else if (stage_ == Stage::flags) width = 1;
    else if (stage_ == Stage::path_len || stage_ == Stage::link_path_len || stage_ == Stage::target_len ||
             stage_ == Stage::folder_path_len)
      width = 2;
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
        if (field != kMagic && field != kMagic2) return fail(other_error("not a zelvo manifest"));
        zem2_ = field == kMagic2;
        stage_ = Stage::file_count;
        break;
      case Stage::file_count:
        files_left_ = get_le(field);
        if (files_left_ == 0) after_files();
        else stage_ = zem2_ ? Stage::flags : Stage::path_len;
        break;
      case Stage::flags:
        if ((get_le(field) & ~std::uint32_t{kExecutable}) != 0) return fail(other_error("unknown file flags in manifest"));
        stage_ = Stage::path_len;
        break;
      case Stage::path_len:
        skip(Stage::path, get_le(field));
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
      case Stage::link_count:
        links_left_ = get_le(field);
        stage_ = links_left_ == 0 ? Stage::folder_count : Stage::link_path_len;
        break;
      case Stage::link_path_len:
        skip(Stage::link_path, get_le(field));
        break;
      case Stage::target_len:
        skip(Stage::target, get_le(field));
        break;
      case Stage::folder_count:
        folders_left_ = get_le(field);
        stage_ = folders_left_ == 0 ? Stage::done : Stage::folder_path_len;
        break;
      case Stage::folder_path_len:
        skip(Stage::folder_path, get_le(field));
        break;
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

// zelvo-load: a load client that speaks zelvo-server's protocol, or plain GET/PUT of the same
// object paths to a static file server (--plain), plus the store-sized micro-benchmark steps
// and their plain file-system baselines.
//
// Every loop is bounded: by its item count and by --time-limit (the run fails once it passes).
// Each connection is one thread with its own keep-alive socket; every socket operation has
// --io-timeout. Results are printed as one human line and one "result {json}" line per phase.

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/phase.hpp"
#include "core/chunk_hash.hpp"
#include "core/manifest.hpp"

namespace bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using core::ChunkHash;

// Every failure in this file travels as a readable message; it ends up in Phase::error, in a
// report line or on stderr through fail.
template <class T>
using Expected = std::expected<T, std::string>;

// ---------------------------------------------------------------------------------------------
// Deterministic content

std::uint64_t splitmix(std::uint64_t& s) {
  // Advances the caller's state by a fixed step and returns a scrambled copy of it, so repeated
  // calls on one state give a deterministic sequence.
  std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Folds up to four words into one key: each step reseeds from the previous output xor the next
// input. The defaults make mix(a, b, c) equal mix(a, b, c, 0), while mix(a, b, c, 1) gives a
// different key.
std::uint64_t mix(std::uint64_t a, std::uint64_t b, std::uint64_t c = 0, std::uint64_t d = 0) {
  std::uint64_t s = a;
  s ^= splitmix(s) + b;
  s ^= splitmix(s) + c;
  s ^= splitmix(s) + d;
  return splitmix(s);
}

// Fills out with pseudo-random bytes that depend only on key (xoshiro256**).
void fill_random(std::uint64_t key, char* out, std::size_t len) {
  // The four state words come from four successive splitmix calls on key, so the key alone fixes
  // the whole output stream.
  std::uint64_t s[4];
  for (auto& w : s) w = splitmix(key);
  // Only called with k of 7 and 45, so neither shift is ever by 64.
  auto rotl = [](std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
  std::size_t i = 0;
  while (i < len) {
    // The output word is taken from s[1] before the state is stepped.
    std::uint64_t r = rotl(s[1] * 5, 7) * 9;
    std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    // The last word may be partial: for len 13 the loop copies 8 bytes, then the first 5 of the
    // next word, and the rest of that word is dropped.
    std::size_t n = std::min<std::size_t>(8, len - i);
    std::memcpy(out + i, &r, n);
    i += n;
  }
}

// The store's object path below the root: objects/<2 hex>/<30 hex>.
std::string object_path(const ChunkHash& h) {
  // The same two-level layout is used by chunk_target for plain servers, by verify_object, by
  // cmd_seed and by the stat-loop path. For a hex of "ab" followed by 30 digits, the result is
  // "objects/ab/" followed by those 30 digits.
  std::string hex = h.to_hex();
  return "objects/" + hex.substr(0, 2) + "/" + hex.substr(2);
}

// Accepts 1 to 64 characters from ASCII letters, digits, '.', '_' and '-'. Game, platform, stream
// and version are pasted into request targets without escaping, and this set keeps '/', '?', '&'
// and spaces out of them.
bool valid_name(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// One synthesised build: all bytes in one buffer, cut into fixed-size chunks per file.
struct Build {
  // One chunk reference. offset and len locate its bytes in data, so two pieces with the same hash
  // still have their own offsets.
  struct Piece {
    std::size_t offset = 0;  // into data
    std::uint32_t len = 0;
    ChunkHash hash;
  };
  std::string data;
  std::vector<Piece> pieces;                      // every chunk reference, file by file
  std::vector<std::vector<std::size_t>> files;    // piece indexes per file
  std::vector<std::size_t> distinct;              // first piece of each distinct hash
  // One FileEntry per file, listing every piece in order, duplicates included; manifest_bytes is
  // its encoding and id the hash of those exact bytes.
  core::Manifest manifest;
  std::string manifest_bytes;
  ChunkHash id;
};

struct BuildShape {
  std::vector<std::uint64_t> sizes;  // one per file
  // The last chunk of a file is shorter when the size is not a multiple. cmd_push caps it at 256
  // MiB, which also keeps it within 32 bits.
  std::uint32_t chunk_size = 1 << 20;
  std::uint64_t seed = 1;
  std::optional<double> next;  // share this fraction of chunks with the build of `seed`
};

// Chunk content is a function of (seed, file, index); a --next build draws each chunk from
// the first build's key with probability `next`, from a second key otherwise.
Build synthesise(const BuildShape& shape) {
  // Lays every file's chunks end to end in one buffer and records each piece's offset, length and
  // hash. It then builds the manifest from those pieces and derives the build id from the encoded
  // manifest.
  Build b;
  std::uint64_t total = 0;
  for (auto s : shape.sizes) total += s;
  // data is sized once to the whole build, so the offsets stay contiguous across files and no
  // later growth moves the bytes that are being hashed.
  b.data.resize(total);
  std::size_t off = 0;
  for (std::size_t f = 0; f < shape.sizes.size(); ++f) {
    core::FileEntry entry;
    entry.path = "data/file-" + std::to_string(f) + ".bin";
    auto& idx = b.files.emplace_back();
    std::uint64_t left = shape.sizes[f];
    // The loop runs until the file's bytes are used up. A 2.5 MiB file with 1 MiB chunks gets
    // chunks of 1, 1 and 0.5 MiB, and a zero-size file gets an entry with no chunks.
    for (std::uint64_t c = 0; left > 0; ++c) {
      auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, shape.chunk_size));
      // Content depends only on (seed, file, index), so the same seed always yields the same
      // chunks and the same build id.
      std::uint64_t key = mix(shape.seed, f, c);
      if (shape.next) {
        // The top 53 bits scaled by 2^-53 give u in [0, 1), drawn from (seed, file, index) alone.
        // With next = 1, u is always below it and every chunk keeps the first build's key; with
        // next = 0, every chunk is replaced.
        double u = static_cast<double>(mix(shape.seed, f, c, 0x5eed) >> 11) * 0x1.0p-53;
        // The replacement key comes from a changed seed and an extra word, so it differs from the
        // key used for the first build's chunk.
        if (u >= *shape.next) key = mix(shape.seed ^ 0xa5a5a5a5a5a5a5a5ULL, f, c, 1);
      }
      fill_random(key, b.data.data() + off, len);
      // The piece is hashed in place, straight from the bytes just written into data.
      Build::Piece p{off, len, ChunkHash::of(b.data.data() + off, len)};
      // The index is recorded before push_back, so it equals the position the new piece takes in
      // pieces.
      idx.push_back(b.pieces.size());
      b.pieces.push_back(p);
      entry.chunks.push_back({p.hash, len});
      off += len;
      left -= len;
    }
    b.manifest.files.push_back(std::move(entry));
  }
  // distinct keeps the first index of each hash in piece order. For piece hashes A, B, A it holds
  // {0, 1}, so push asks about and sends each chunk once.
  std::unordered_set<ChunkHash> seen;
  for (std::size_t i = 0; i < b.pieces.size(); ++i)
    if (seen.insert(b.pieces[i].hash).second) b.distinct.push_back(i);
  // Encoded only after every file is added; the id is the hash of these exact bytes, and pull
  // checks the manifest it fetches against that relation.
  b.manifest_bytes = core::to_bytes(b.manifest);
  b.id = ChunkHash::of(b.manifest_bytes);
  return b;
}

// ---------------------------------------------------------------------------------------------
// HTTP

struct Target {
  // The token is sent only when plain is false. io_timeout, in seconds, becomes each socket's
  // receive and send timeout.
  std::string host = "127.0.0.1";
  std::string port = "7770";
  std::string token;
  bool plain = false;
  double io_timeout = 60;
};

// Accepts http://HOST:PORT with an optional trailing slash.
Expected<Target> parse_url(std::string_view url) {
  // Takes only a host and a port: a path, an empty host or an empty port is refused.
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::unexpected("url must start with http://");
  url.remove_prefix(scheme.size());
  if (url.ends_with('/')) url.remove_suffix(1);
  auto colon = url.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == url.size() ||
      url.find('/') != std::string_view::npos)
    return std::unexpected("url must be http://HOST:PORT");
  Target t;
  t.host = std::string(url.substr(0, colon));
  // A non-zero colon guarantees a non-empty host here; the brackets are stripped because the
  // resolver takes the bare address.
  if (t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = std::string(url.substr(colon + 1));
  return t;
}

// body_bytes counts every body byte delivered, whether it went to a sink or into text, so with a
// sink it still gives the length while text stays empty.
struct Reply {
  unsigned status = 0;
  std::string text;  // the body, unless a sink consumed it
  std::uint64_t body_bytes = 0;
};

using Sink = std::function<void(const char*, std::size_t)>;

// One keep-alive connection, used by one thread at a time. Plain blocking sockets with
// SO_RCVTIMEO/SO_SNDTIMEO and large reads straight into the hasher: the client shares the
// machine with the server, so it spends as little CPU per byte as it can.
class Conn {
 public:
  // t_ is kept by reference, so the Target must outlive the connection. The receive buffer starts
  // at 1 MiB.
  explicit Conn(const Target& t) : t_(t), in_(kReadSize) {}
  // The connection owns its socket, so it cannot be copied. run_phase's factory returns Conn(t) as
  // a prvalue, which C++17 constructs in place, so the class needs no move either.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { close(); }

  // Sends one request and reads the whole reply. The body goes to sink when given and the
  // status is 2xx, into Reply::text otherwise. A reused connection the peer already closed is
  // reopened once.
  Expected<Reply> exchange(http::verb verb, const std::string& target, std::string_view body = {},
                           std::string_view content_type = {}, const Sink* sink = nullptr,
                           std::string_view cookie = {}) {
    // reused is true only when a socket was already open before this call, which is the one case
    // where the peer may have closed it while it sat idle.
    bool reused = fd_ >= 0;
    auto r = once(verb, target, body, content_type, sink, cookie);
    // A stale keep-alive socket fails on the write or before any reply header, so only then is the
    // request repeated once on a fresh socket. Once a header has been read, the server has seen
    // the request, and the failure is returned as it is.
    if (!r && reused && !got_header_) {
      close();
      r = once(verb, target, body, content_type, sink, cookie);
    }
    // After a failure the socket may hold part of a reply, so it is dropped and the next exchange
    // connects afresh.
    if (!r) close();
    return r;
  }

 private:
  // Size of the initial receive buffer and of the decode buffer used for chunked bodies.
  static constexpr std::size_t kReadSize = 1 << 20;

  // errno is read before any string is built, since building the string can change it. With
  // SO_RCVTIMEO or SO_SNDTIMEO set, a blocking call that times out fails with EAGAIN, which is
  // reported as "timed out".
  std::string os_text(const std::string& what) const {
    int e = errno;
    return what + ": " + (e == EAGAIN ? std::string("timed out") : std::string(std::strerror(e)));
  }

  Expected<void> connect() {
    // Name resolution happens once per connection; every reconnect reuses the cached addresses.
    if (endpoints_.empty()) {
      tcp::resolver resolver(ioc_);
      beast::error_code ec;
      auto found = resolver.resolve(t_.host, t_.port, ec);
      if (ec) return std::unexpected("resolving " + t_.host + ": " + ec.message());
      endpoints_.assign(found.begin(), found.end());
    }
    std::string last = "no address";
    // Addresses are tried in resolver order and the first that connects wins; last keeps the error
    // of the most recent failure for the message.
    for (const auto& ep : endpoints_) {
      int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
      // A failure to create a socket ends the attempt at once, without trying the remaining
      // addresses.
      if (fd < 0) return std::unexpected(os_text("socket"));
      timeval tv{};
      // The timeout is split into whole seconds and microseconds: 2.5 becomes 2 s and 500000 µs.
      tv.tv_sec = static_cast<time_t>(t_.io_timeout);
      tv.tv_usec = static_cast<suseconds_t>((t_.io_timeout - static_cast<double>(tv.tv_sec)) * 1e6);
      // TCP_NODELAY stops small requests from waiting on Nagle's algorithm, which would add delay
      // to every latency figure.
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) {
        fd_ = fd;
        return {};
      }
      last = os_text("connecting to " + t_.host + ":" + t_.port);
      ::close(fd);
    }
    return std::unexpected(last);
  }

  // have_ is cleared together with the socket, so bytes read from an old connection are never
  // parsed as part of a new reply.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    have_ = 0;
  }

  // Sends header and body with one writev and resumes after partial writes until both are out.
  // EINTR is retried; any other error fails the request.
  Expected<void> send_all(std::string_view head, std::string_view body) {
    iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    int first = 0;
    while (first < 2) {
      ssize_t n = ::writev(fd_, iov + first, 2 - first);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_text("writing request"));
      }
      auto left = static_cast<std::size_t>(n);
      while (first < 2 && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (first < 2) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    return {};
  }

  // Reads more bytes into in_ after the have_ bytes already there.
  Expected<std::size_t> fill() {
    // in_ is doubled only when it is full. That can happen only while a header is being collected,
    // because the body paths reset have_ to 0 before every read.
    if (have_ == in_.size()) in_.resize(in_.size() * 2);
    for (;;) {
      // Reads into the free space after the have_ bytes already buffered.
      ssize_t n = ::recv(fd_, in_.data() + have_, in_.size() - have_, 0);
      if (n > 0) {
        have_ += static_cast<std::size_t>(n);
        return static_cast<std::size_t>(n);
      }
      // A zero-byte read is an orderly close. When it comes before any header on a reused socket,
      // exchange retries on a new connection.
      if (n == 0) return std::unexpected(std::string("connection closed by the server"));
      // EINTR is retried; anything else, a timeout included, ends the request.
      if (errno != EINTR) return std::unexpected(os_text("reading reply"));
    }
  }

  Expected<Reply> once(http::verb verb, const std::string& target, std::string_view body,
                       std::string_view content_type, const Sink* sink, std::string_view cookie) {
    // Cleared on every attempt, so exchange can tell whether this attempt got as far as a reply
    // header.
    got_header_ = false;
    // The socket is opened lazily: on first use, and again after close.
    if (fd_ < 0)
      if (auto c = connect(); !c) return std::unexpected(c.error());
    std::string head;
    head.reserve(256 + target.size() + t_.token.size());
    head.append(http::to_string(verb)).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(t_.host);
    // A static server gets no Authorization header.
    if (!t_.token.empty() && !t_.plain) head.append("\r\nAuthorization: Bearer ").append(t_.token);
    if (!content_type.empty()) head.append("\r\nContent-Type: ").append(content_type);
    if (!cookie.empty()) head.append("\r\nCookie: ").append(cookie);
    // PUT and POST always carry a Content-Length, even of 0, as does any request with a body; a
    // GET without a body carries none.
    if (verb == http::verb::put || verb == http::verb::post || !body.empty())
      head.append("\r\nContent-Length: ").append(std::to_string(body.size()));
    head.append("\r\n\r\n");
    if (auto s = send_all(head, body); !s) return std::unexpected(target + ": " + s.error());

    // The header, through Beast's parser; it stops at the end of the header.
    http::response_parser<http::buffer_body> p;
    // The limit is raised to 2^40 bytes so that large chunk replies are not refused by the
    // parser's default body limit.
    p.body_limit(std::uint64_t{1} << 40);
    // Only one request is ever in flight, so nothing buffered from the previous reply belongs to
    // this one.
    have_ = 0;
    std::size_t used = 0;
    for (;;) {
      if (have_ > 0) {
        beast::error_code ec;
        // When the header is complete, used is its length; whatever lies in in_ beyond used is
        // body that arrived in the same reads.
        used = p.put(asio::buffer(in_.data(), have_), ec);
        // need_more only means the header is incomplete, so another fill follows; any other parser
        // error fails the request.
        if (!ec && p.is_header_done()) break;
        if (ec && ec != http::error::need_more) return std::unexpected(target + ": bad reply header: " + ec.message());
      }
      if (auto f = fill(); !f) return std::unexpected(target + ": " + f.error());
    }
    got_header_ = true;
    Reply r;
    r.status = p.get().result_int();
    // Error replies always go to text, so describe can show what the server said even when the
    // caller gave a sink.
    bool to_sink = sink && r.status / 100 == 2;
    auto deliver = [&](const char* d, std::size_t n) {
      r.body_bytes += n;
      if (to_sink)
        (*sink)(d, n);
      else
        r.text.append(d, n);
    };

    // The parser is already done when the header shows no body, for example Content-Length: 0.
    if (p.is_done()) {
      // No body.
    } else if (p.content_length() && !p.chunked()) {
      // The common case: hash straight from the receive buffer, no copy.
      std::uint64_t left = *p.content_length();
      // extra is the body that arrived with the header. More than the declared length means bytes
      // beyond this reply on a kept-alive socket, which is refused.
      std::size_t extra = have_ - used;
      if (extra > left) return std::unexpected(target + ": more bytes than the reply's length");
      deliver(in_.data() + used, extra);
      left -= extra;
      while (left > 0) {
        // Each read lands at the start of in_ and is handed to the sink from there, so the body is
        // never copied.
        have_ = 0;
        auto f = fill();
        if (!f) return std::unexpected(target + ": " + f.error());
        // A read that goes past the declared length is refused for the same reason.
        if (*f > left) return std::unexpected(target + ": more bytes than the reply's length");
        deliver(in_.data(), *f);
        left -= *f;
      }
    } else {
      // Chunked or read-to-close bodies go through the parser.
      std::vector<char> out(kReadSize);
      std::size_t start = used;
      for (;;) {
        // Each put consumes raw bytes from start and fills out. need_buffer means out is full and
        // need_more means the input ran out in the middle of a piece; both are cleared so the loop
        // delivers what was decoded and continues.
        while (start < have_ && !p.is_done()) {
          p.get().body().data = out.data();
          p.get().body().size = out.size();
          beast::error_code ec;
          start += p.put(asio::buffer(in_.data() + start, have_ - start), ec);
          if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
          if (ec) return std::unexpected(target + ": bad reply body: " + ec.message());
          deliver(out.data(), out.size() - p.get().body().size);
        }
        // Once the buffered input is used up, the next read starts over at the front of in_.
        if (p.is_done()) break;
        have_ = 0;
        start = 0;
        auto f = fill();
        // A failed read may just be the server closing a body that has no length. put_eof tells
        // the parser the stream ended, and if that completes the message, the reply counts as
        // whole; otherwise the read error is returned.
        if (!f) {
          beast::error_code eof;
          p.put_eof(eof);
          if (!eof && p.is_done()) break;
          return std::unexpected(target + ": " + f.error());
        }
      }
    }
    // The reply is fully consumed, so the buffer is emptied for the next exchange.
    have_ = 0;
    // When the reply does not allow keep-alive, the socket is closed here and the next exchange
    // reconnects.
    if (!p.keep_alive()) close();
    return r;
  }

  const Target& t_;
  asio::io_context ioc_;  // for the resolver only
  // Resolved addresses, filled on first connect and reused afterwards.
  std::vector<tcp::endpoint> endpoints_;
  // Receive buffer; only header collection makes it grow.
  std::vector<char> in_;
  // Number of valid bytes at the start of in_.
  std::size_t have_ = 0;
  // -1 whenever no connection is open.
  int fd_ = -1;
  // Set once a reply header has been parsed in the current attempt; exchange reads it to decide on
  // a retry.
  bool got_header_ = false;
};

// Shows at most 200 bytes of the reply text, for example "status 404: " followed by the server's
// message; with an empty text only the status is shown.
std::string describe(const Reply& r) {
  std::string text = r.text.substr(0, 200);
  return "status " + std::to_string(r.status) + (text.empty() ? "" : ": " + text);
}

// ---------------------------------------------------------------------------------------------
// Phases and figures

// Returns the bytes moved by item i, or why it failed.
using Item = std::function<Expected<std::uint64_t>(Conn&, std::size_t)>;

// Runs items [0, count) over k connections, each item one timed request. Stops at the first
// failure or at the deadline.
Phase run_phase(std::string name, const Target& t, int k, std::size_t count,
                Clock::time_point deadline, const Item& item) {
  // run_parallel calls the factory on each worker thread, so every thread gets its own Conn and
  // socket; t must outlive the phase.
  return run_parallel(std::move(name), k, count, deadline, [&t] { return Conn(t); }, item);
}

// Runs one request as a phase of its own.
Phase single(std::string name, const std::function<Expected<std::uint64_t>()>& fn) {
  // A failed call leaves requests and bytes at 0 but still records its time as the one latency
  // sample.
  Phase ph;
  ph.name = std::move(name);
  auto t0 = Clock::now();
  auto r = fn();
  ph.seconds = seconds_since(t0);
  ph.lat_ms.push_back(ph.seconds * 1e3);
  if (r) {
    ph.requests = 1;
    ph.bytes = *r;
  } else {
    ph.error = r.error();
  }
  return ph;
}

// Prints the runs of a repeated single-request step and their median.
bool report_repeats(const std::string& name, const std::vector<Phase>& runs, boost::json::object extra) {
  // Reports each run with the shared extras and returns false at the first failed run, printing no
  // summary. The median takes the lower middle value: runs of 0.1, 0.2, 0.3 and 0.4 s give 0.2.
  // With no runs at all it prints a median of 0.
  std::vector<double> secs;
  boost::json::array all;
  for (const auto& r : runs) {
    report(r, extra);
    if (!r.error.empty()) return false;
    secs.push_back(r.seconds);
    all.push_back(r.seconds);
  }
  extra["runs"] = all;
  extra["median_s"] = median(secs);
  extra["step"] = name;
  std::printf("%-9s median %.4f s over %zu runs\n", name.c_str(), median(secs), runs.size());
  std::printf("summary %s\n", boost::json::serialize(extra).c_str());
  return true;
}

// ---------------------------------------------------------------------------------------------
// push / pull

struct Common {
  std::string url = "http://127.0.0.1:7770";
  std::string token;
  bool plain = false;
  int connections = 16;
  double time_limit = 600;
  double io_timeout = 60;
  std::string game = "bench";
  std::string platform = "linux";
  std::string stream = "bench";
};

// The token comes from --token, then from ZELVO_TOKEN. Only a non-plain target requires one, and
// the names are checked here because they go into request targets unescaped.
Expected<Target> make_target(const Common& c) {
  auto t = parse_url(c.url);
  if (!t) return t;
  t->token = c.token;
  if (t->token.empty())
    if (const char* env = std::getenv("ZELVO_TOKEN")) t->token = env;
  if (!c.plain && t->token.empty()) return std::unexpected("a token is needed: --token or ZELVO_TOKEN");
  t->plain = c.plain;
  t->io_timeout = c.io_timeout;
  if (!valid_name(c.game) || !valid_name(c.platform) || !valid_name(c.stream))
    return std::unexpected("game, platform and stream must be 1-64 of [A-Za-z0-9._-]");
  return t;
}

std::string chunk_target(const Target& t, const ChunkHash& h) {
  // A plain server is addressed by the store's own object path; zelvo-server takes /chunks/
  // followed by the full hex.
  return t.plain ? "/" + object_path(h) : "/chunks/" + h.to_hex();
}

Expected<std::uint64_t> put_piece(Conn& c, const Target& t, const Build& b, const Build::Piece& p) {
  // The body is a view into the build's buffer, so nothing is copied per request; any 2xx status
  // counts as success.
  auto r = c.exchange(http::verb::put, chunk_target(t, p.hash), std::string_view(b.data).substr(p.offset, p.len),
                      "application/octet-stream");
  if (!r) return std::unexpected(r.error());
  if (r->status / 100 != 2) return std::unexpected("PUT chunk " + p.hash.to_hex() + ": " + describe(*r));
  return p.len;
}

struct PushArgs {
  // Files listed here come first, followed by --files copies of --file-size.
  std::vector<std::string> sizes;  // e.g. 64M
  std::size_t files = 0;
  std::string file_size = "64M";
  std::string chunk_size = "1M";
  std::uint64_t seed = 1;
  std::optional<double> next;
  std::optional<std::string> version;
};

// One optional binary suffix: "64M" gives 64 × 2^20 = 67108864, and no suffix means bytes. "1.5M"
// fails because from_chars stops at the dot, "-1" fails for an unsigned value, and a lone "M"
// leaves nothing to parse.
Expected<std::uint64_t> parse_size(std::string_view s) {
  if (s.empty()) return std::unexpected("empty size");
  std::uint64_t mult = 1;
  char last = s.back();
  if (last == 'K' || last == 'k') mult = 1ULL << 10;
  if (last == 'M' || last == 'm') mult = 1ULL << 20;
  if (last == 'G' || last == 'g') mult = 1ULL << 30;
  if (mult != 1) s.remove_suffix(1);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::unexpected("bad size " + std::string(s));
  return v * mult;
}

int fail(const std::string& msg) {
  std::fprintf(stderr, "error: %s\n", msg.c_str());
  return 1;
}

// Synthesises the build, asks a non-plain server which chunks it lacks, PUTs those over k
// connections, then registers the manifest and moves the stream. The later steps run only while
// every earlier one succeeded.
int cmd_push(const Common& c, const PushArgs& a) {
  auto t = make_target(c);
  if (!t) return fail(t.error());
  BuildShape shape;
  shape.seed = a.seed;
  shape.next = a.next;
  auto cs = parse_size(a.chunk_size);
  // 256 MiB is the ceiling; it also keeps the value within the 32-bit chunk_size.
  if (!cs || *cs == 0 || *cs > (1ULL << 28)) return fail("chunk size must be 1 byte to 256 MiB");
  shape.chunk_size = static_cast<std::uint32_t>(*cs);
  for (const auto& s : a.sizes) {
    auto v = parse_size(s);
    if (!v) return fail(v.error());
    shape.sizes.push_back(*v);
  }
  // --file-size is parsed even when --files is 0, so a bad value fails the run either way.
  auto fs = parse_size(a.file_size);
  if (!fs) return fail(fs.error());
  for (std::size_t i = 0; i < a.files; ++i) shape.sizes.push_back(*fs);
  if (shape.sizes.empty()) return fail("no files: give --files or --sizes");
  std::uint64_t volume = 0;
  for (auto s : shape.sizes) volume += s;
  // The whole build lives in one buffer, so its total is capped at 16 GiB.
  if (volume > (16ULL << 30)) return fail("a build is held in memory: keep it under 16 GiB");
  if (a.version && !valid_name(*a.version)) return fail("version must be 1-64 of [A-Za-z0-9._-]");

  // Synthesis is timed separately, and the deadline and start are taken after it, so building the
  // content counts neither against --time-limit nor in the push total.
  auto t0 = Clock::now();
  Build b = synthesise(shape);
  std::printf("synthesised %zu files, %zu chunks (%zu distinct), %.1f MiB in %.2f s; build %s\n",
              b.files.size(), b.pieces.size(), b.distinct.size(), static_cast<double>(b.data.size()) / (1 << 20),
              seconds_since(t0), b.id.to_hex().c_str());
  std::printf("build %s\n", b.id.to_hex().c_str());
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(c.time_limit * 1000));
  auto start = Clock::now();
  bool ok = true;

  // Which chunks to send: the server's answer, or all of them for a plain server.
  std::vector<std::size_t> send = b.distinct;
  if (!t->plain) {
    Conn conn(*t);
    std::string body;
    // The /have body is the raw 16-byte hashes of the distinct chunks end to end; three distinct
    // chunks make 48 bytes.
    for (auto i : b.distinct) body.append(reinterpret_cast<const char*>(b.pieces[i].hash.bytes.data()), 16);
    std::string missing;
    auto ph = single("have", [&]() -> Expected<std::uint64_t> {
      auto r = conn.exchange(http::verb::post, "/have", body, "application/octet-stream");
      if (!r) return std::unexpected(r.error());
      if (r->status != 200) return std::unexpected("POST /have: " + describe(*r));
      // The reply lists the missing hashes in the same raw 16-byte form, so its length must be a
      // multiple of 16.
      if (r->text.size() % 16 != 0) return std::unexpected("POST /have: reply is not whole hashes");
      missing = std::move(r->text);
      return body.size();
    });
    report(ph, {{"missing", missing.size() / 16}});
    if (!ph.error.empty()) return 1;
    std::unordered_set<ChunkHash> want;
    for (std::size_t off = 0; off < missing.size(); off += 16) {
      ChunkHash h;
      std::memcpy(h.bytes.data(), missing.data() + off, 16);
      want.insert(h);
    }
    // send is rebuilt in distinct order from the returned set; returned hashes that are not in
    // this build are ignored.
    send.clear();
    for (auto i : b.distinct)
      if (want.contains(b.pieces[i].hash)) send.push_back(i);
  }

  // Item i sends piece send[i]. With nothing missing, the count is 0, run_parallel starts no
  // threads, and the put phase reports zero requests.
  auto put = run_phase("put", *t, c.connections, send.size(), deadline, [&](Conn& conn, std::size_t i) {
    return put_piece(conn, *t, b, b.pieces[send[i]]);
  });
  report(put, {{"connections", c.connections}, {"chunk_size", shape.chunk_size}});
  ok = put.error.empty();

  // The manifest goes up only after every chunk has been sent. cmd_manifest shows the server
  // answering 400 "missing chunks: " for references it does not hold.
  if (ok) {
    Conn conn(*t);
    auto ph = single("manifest", [&]() -> Expected<std::uint64_t> {
      std::string target = "/manifests/" + b.id.to_hex();
      if (!t->plain) {
        // Only zelvo-server gets the game, platform and optional version in the query; a plain
        // server stores the manifest at the bare path.
        target += "?game=" + c.game + "&platform=" + c.platform;
        if (a.version) target += "&version=" + *a.version;
      }
      auto r = conn.exchange(http::verb::put, target, b.manifest_bytes, "application/octet-stream");
      if (!r) return std::unexpected(r.error());
      if (r->status / 100 != 2) return std::unexpected("PUT manifest: " + describe(*r));
      return b.manifest_bytes.size();
    });
    report(ph);
    ok = ph.error.empty();

    if (ok && !t->plain) {
      bool skipped = false;
      auto st = single("stream", [&]() -> Expected<std::uint64_t> {
        boost::json::object o{{"game", c.game}, {"platform", c.platform}, {"build_id", b.id.to_hex()}};
        std::string body = boost::json::serialize(o);
        auto r = conn.exchange(http::verb::put, "/streams/" + c.stream, body, "application/json");
        if (!r) return std::unexpected(r.error());
        // A 303, or a 404 whose text does not start with "no build", is taken as a missing
        // endpoint and skipped with no error. A 404 that starts "no build" falls through and fails
        // the step.
        if (r->status == 303 || (r->status == 404 && !r->text.starts_with("no build"))) {
          skipped = true;
          return 0;
        }
        if (r->status != 200) return std::unexpected("PUT stream: " + describe(*r));
        return body.size();
      });
      if (skipped)
        std::printf("stream    skipped: the server has no stream endpoint yet (PUT /streams answered 303/404)\n");
      else
        report(st);
      // A skipped step has an empty error, so it does not fail the push.
      ok = st.error.empty();
    }
  }

  // The total spans the time from after synthesis through /have, the chunk PUTs, the manifest and
  // the stream step. Its requests, bytes and latencies are the put phase's, so its MB/s comes out
  // below the put line's.
  Phase total;
  total.name = "push";
  total.seconds = seconds_since(start);
  total.requests = put.requests;
  total.bytes = put.bytes;
  total.lat_ms = put.lat_ms;
  if (!ok) total.error = "see above";
  report(total, {{"build", b.id.to_hex()}, {"sent_chunks", send.size()}, {"distinct_chunks", b.distinct.size()}});
  return ok ? 0 : 1;
}

struct PullArgs {
  std::optional<std::string> build;
  int passes = 1;
  std::string verify_from;
};

// What a verifying server does for each GET before it sends a byte: read the object from the
// page cache in 256 KiB pieces and hash it. Run in the connection's thread before each GET of a
// plain server, it puts that work on the same cores and in each request's latency, so the
// plain server's figure becomes the ceiling a verifying server can reach here.
std::optional<std::string> verify_object(const std::string& path, const ChunkHash& hash) {
  // Each connection thread reuses its own 256 KiB buffer, sized to the reads this function
  // imitates.
  thread_local std::vector<char> buf(256 * 1024);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  core::Blake3 h;
  off_t at = 0;
  for (;;) {
    // pread takes explicit offsets, so the descriptor's file position is never used; EINTR is
    // retried.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which could overwrite it.
      const int err = errno;
      ::close(fd);
      return "read " + path + ": " + std::strerror(err);
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(n));
    at += n;
  }
  ::close(fd);
  // The object passes when the digest of its whole content equals the hash in its name; a message
  // means failure and nullopt means success.
  if (ChunkHash::from_digest(h.finalize()) != hash) return path + " does not hash to its name";
  return std::nullopt;
}

// Finds the build id from --build or the stream, fetches and checks the manifest on one
// connection, then GETs every distinct chunk over k connections, --passes times, verifying the
// length and BLAKE3 of each.
int cmd_pull(const Common& c, const PullArgs& a) {
  auto t = make_target(c);
  if (!t) return fail(t.error());
  if (a.passes < 1 || a.passes > 1000) return fail("--passes must be 1..1000");
  // --verify-from reads from a store directory beside a static server, so it is refused against
  // zelvo-server.
  if (!a.verify_from.empty() && !t->plain) return fail("--verify-from is for a plain server");
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(c.time_limit * 1000));
  auto start = Clock::now();
  Conn conn(*t);

  ChunkHash id;
  if (a.build) {
    auto h = ChunkHash::parse(*a.build);
    if (!h) return fail("--build: " + h.error());
    id = *h;
  } else {
    if (t->plain) return fail("a plain server has no streams: pass --build");
    std::string found;
    auto ph = single("stream", [&]() -> Expected<std::uint64_t> {
      auto r = conn.exchange(http::verb::get, "/streams/" + c.stream + "?game=" + c.game + "&platform=" + c.platform);
      if (!r) return std::unexpected(r.error());
      // The same test as push uses for a missing stream endpoint, but here it is an error that
      // asks for --build, because pull needs a build id.
      if (r->status == 303 || (r->status == 404 && !r->text.starts_with("no stream")))
        return std::unexpected("the server has no stream endpoint yet (GET /streams answered " +
                               std::to_string(r->status) + "): pass --build");
      if (r->status != 200) return std::unexpected("GET stream: " + describe(*r));
      boost::system::error_code ec;
      auto v = boost::json::parse(r->text, ec);
      // A parse failure, a non-object reply or a missing key all give a null pointer and fail the
      // step below.
      const boost::json::value* bid = (!ec && v.is_object()) ? v.as_object().if_contains("build_id") : nullptr;
      if (!bid || !bid->is_string()) return std::unexpected("GET stream: no build_id in " + r->text);
      found = std::string(bid->as_string());
      return r->body_bytes;
    });
    report(ph);
    if (!ph.error.empty()) return 1;
    auto h = ChunkHash::parse(found);
    if (!h) return fail("stream build_id: " + h.error());
    id = *h;
  }

  core::Manifest m;
  auto mph = single("manifest", [&]() -> Expected<std::uint64_t> {
    auto r = conn.exchange(http::verb::get, "/manifests/" + id.to_hex());
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return std::unexpected("GET manifest: " + describe(*r));
    // The body is hashed before it is decoded, so a manifest that is not the requested build fails
    // before its contents are used.
    if (ChunkHash::of(r->text) != id) return std::unexpected("manifest does not hash to " + id.to_hex());
    auto dec = core::from_bytes(r->text);
    if (!dec) return std::unexpected("manifest: " + dec.error().message);
    m = std::move(*dec);
    return r->body_bytes;
  });
  report(mph);
  if (!mph.error.empty()) return 1;

  // Chunks are deduplicated in order of first appearance. With no chunks, the item count is 0 and
  // the lambda never runs, so the modulo by refs.size() is never reached.
  std::vector<core::ChunkRef> refs;
  std::unordered_set<ChunkHash> seen;
  for (const auto& f : m.files)
    for (const auto& ch : f.chunks)
      if (seen.insert(ch.hash).second) refs.push_back(ch);

  auto get = run_phase("get", *t, c.connections, refs.size() * static_cast<std::size_t>(a.passes), deadline,
                       [&](Conn& cn, std::size_t i) -> Expected<std::uint64_t> {
                         // Later passes wrap around the list: 3 refs and 2 passes give items 0 to
                         // 5, fetching refs 0, 1, 2, 0, 1, 2.
                         const auto& ref = refs[i % refs.size()];
                         // The local read and hash happen inside the timed item, so they add to
                         // each request's latency as the comment on verify_object describes.
                         if (!a.verify_from.empty())
                           if (auto bad = verify_object(a.verify_from + "/" + object_path(ref.hash), ref.hash))
                             return std::unexpected(*bad);
                         core::Blake3 h;
                         // The sink hashes each body piece as it arrives, straight from the
                         // receive buffer, so no whole chunk is ever held.
                         Sink sink = [&h](const char* p, std::size_t n) { h.update(p, n); };
                         auto r = cn.exchange(http::verb::get, chunk_target(*t, ref.hash), {}, {}, &sink);
                         if (!r) return std::unexpected(r.error());
                         if (r->status != 200) return std::unexpected("GET chunk " + ref.hash.to_hex() + ": " + describe(*r));
                         if (r->body_bytes != ref.len || ChunkHash::from_digest(h.finalize()) != ref.hash)
                           return std::unexpected("chunk " + ref.hash.to_hex() + " failed verification");
                         return r->body_bytes;
                       });
  report(get, {{"connections", c.connections}});

  // The totals are the get phase's figures, but the wall time also covers the stream and manifest
  // steps.
  Phase total = get;
  total.name = "pull";
  total.seconds = seconds_since(start);
  report(total, {{"build", id.to_hex()}, {"distinct_chunks", refs.size()}, {"passes", a.passes}});
  return get.error.empty() ? 0 : 1;
}

// Moves streams back and forth between builds already registered: each of k connections owns
// its own stream, so the figure is the server's commit rate for moves, not one row's queue.
int cmd_moves(const Common& c, const std::vector<std::string>& builds, std::size_t moves) {
  auto t = make_target(c);
  if (!t) return fail(t.error());
  if (t->plain) return fail("a plain server has no streams");
  if (builds.size() < 2) return fail("--builds needs at least two build ids");
  // Only the form of each id is checked; whether the server knows the build shows in the PUT
  // replies.
  for (const auto& b : builds)
    if (!ChunkHash::parse(b)) return fail("--builds: not a build id: " + b);
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(c.time_limit * 1000));
  auto per = static_cast<std::size_t>(std::max(c.connections, 1));
  auto ph = run_phase("move", *t, c.connections, moves, deadline,
                      [&](Conn& cn, std::size_t i) -> Expected<std::uint64_t> {
                        // Item i goes to stream i % k, pointing it at a build it does not point at yet.
                        boost::json::object o{{"game", c.game}, {"platform", c.platform},
                                              {"build_id", builds[(i / per) % builds.size()]}};
                        std::string body = boost::json::serialize(o);
                        auto r = cn.exchange(http::verb::put, "/streams/" + c.stream + "-" + std::to_string(i % per),
                                             body, "application/json");
                        if (!r) return std::unexpected(r.error());
                        if (r->status != 200) return std::unexpected("PUT stream: " + describe(*r));
                        return body.size();
                      });
  report(ph, {{"connections", c.connections}});
  return ph.error.empty() ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Micro-benchmark steps

Expected<std::string> read_file(const std::string& path) {
  // The whole file is read into memory; a file that cannot be opened gives an error.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The 16 bytes (seed, i) that make the i-th seeded chunk; tiny, so a million fit on disk.
std::string seed_content(std::uint64_t seed, std::uint64_t i) {
  // Seed and index in the machine's native byte order; the 16 bytes are both the content and, once
  // hashed, the object's name.
  std::string s(16, '\0');
  std::memcpy(s.data(), &seed, 8);
  std::memcpy(s.data() + 8, &i, 8);
  return s;
}

struct SeedArgs {
  std::string root;
  std::uint64_t chunks = 100000;
  std::uint64_t builds = 0;
  std::uint64_t seed = 7;
  std::string hashes_out;
};

// Writes chunk objects straight into a store's objects/ (as if pushed long ago), writes a
// /have list of chunks/2 present and chunks/2 absent hashes, and registers builds over HTTP,
// each a manifest of its own slice of the chunks.
int cmd_seed(const Common& c, const SeedArgs& a) {
  namespace fs = std::filesystem;
  // 20 million is the ceiling; each chunk becomes one small file, and every hash is kept in
  // memory.
  if (a.chunks == 0 || a.chunks > 20'000'000) return fail("--chunks must be 1..20000000");
  std::error_code ec;
  fs::create_directories(fs::path(a.root) / "objects", ec);
  if (ec) return fail("creating " + a.root + ": " + ec.message());
  // All 256 two-hex fan-out directories that object_path can name are created up front, so writing
  // an object never has to create its directory.
  for (int d = 0; d < 256; ++d) {
    char dir[8];
    std::snprintf(dir, sizeof dir, "%02x", d);
    fs::create_directories(fs::path(a.root) / "objects" / dir, ec);
    if (ec) return fail("creating fan-out directory: " + ec.message());
  }
  std::vector<ChunkHash> present(a.chunks);
  auto t0 = Clock::now();
  for (std::uint64_t i = 0; i < a.chunks; ++i) {
    std::string content = seed_content(a.seed, i);
    present[i] = ChunkHash::of(content);
    std::string path = a.root + "/" + object_path(present[i]);
    // O_EXCL leaves an object that already exists untouched and skips it, so a rerun with the same
    // seed only adds what is absent. The count printed after the loop still includes the skipped
    // objects.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail("creating " + path + ": " + std::strerror(errno));
    }
    // A short write fails the run.
    bool whole = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    if (!whole) return fail("writing " + path);
  }
  std::printf("seeded %llu chunk files in %.2f s\n", static_cast<unsigned long long>(a.chunks), seconds_since(t0));

  if (!a.hashes_out.empty()) {
    std::string list;
    list.reserve(a.chunks * 16);
    // The list alternates the hash of a stored chunk with one of content made from the
    // complemented seed. Those 16 bytes differ from every chunk of this seed in their first 8. For
    // 5 chunks it holds 2 pairs, 64 bytes.
    for (std::uint64_t i = 0; i < a.chunks / 2; ++i) {
      list.append(reinterpret_cast<const char*>(present[i].bytes.data()), 16);
      auto absent = ChunkHash::of(seed_content(~a.seed, i));
      list.append(reinterpret_cast<const char*>(absent.bytes.data()), 16);
    }
    std::ofstream out(a.hashes_out, std::ios::binary | std::ios::trunc);
    out.write(list.data(), static_cast<std::streamsize>(list.size()));
    if (!out) return fail("writing " + a.hashes_out);
  }

  // Without builds, nothing goes over HTTP, so no token or server is needed.
  if (a.builds == 0) return 0;
  if (a.builds > a.chunks) return fail("--builds must not exceed --chunks");
  auto t = make_target(c);
  if (!t) return fail(t.error());
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(c.time_limit * 1000));
  auto ph = run_phase("register", *t, c.connections, a.builds, deadline, [&](Conn& conn, std::size_t b) -> Expected<std::uint64_t> {
    // Build b takes the slice [chunks·b/builds, chunks·(b+1)/builds). For 10 chunks and 3 builds
    // the slices are [0,3), [3,6) and [6,10), so every chunk is in exactly one build and no build
    // is empty.
    std::uint64_t from = a.chunks * b / a.builds, to = a.chunks * (b + 1) / a.builds;
    core::Manifest m;
    auto& f = m.files.emplace_back();
    f.path = "seed.bin";
    // Each reference carries length 16, the size of seed_content.
    for (auto i = from; i < to; ++i) f.chunks.push_back({present[i], 16});
    std::string bytes = core::to_bytes(m);
    // The manifest id is the hash of its encoded bytes, the same rule push uses.
    auto r = conn.exchange(http::verb::put,
                           "/manifests/" + ChunkHash::of(bytes).to_hex() + "?game=" + c.game + "&platform=" + c.platform,
                           bytes, "application/octet-stream");
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return std::unexpected("PUT manifest: " + describe(*r));
    return bytes.size();
  });
  report(ph);
  return ph.error.empty() ? 0 : 1;
}

// Posts the same hash list repeatedly on one connection, starting no new run once the deadline has
// passed, and reports each run and their median.
int cmd_have(const Common& c, const std::string& hashes, int repeat) {
  auto t = make_target(c);
  if (!t) return fail(t.error());
  auto body = read_file(hashes);
  if (!body) return fail(body.error());
  Conn conn(*t);
  std::vector<Phase> runs;
  std::size_t missing = 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(c.time_limit * 1000));
  for (int i = 0; i < repeat && Clock::now() < deadline; ++i)
    runs.push_back(single("have", [&]() -> Expected<std::uint64_t> {
      auto r = conn.exchange(http::verb::post, "/have", *body, "application/octet-stream");
      if (!r) return std::unexpected(r.error());
      if (r->status != 200) return std::unexpected("POST /have: " + describe(*r));
      // Holds the missing count of the latest run.
      missing = r->text.size() / 16;
      return body->size();
    }));
  return report_repeats("have", runs, {{"hashes", body->size() / 16}, {"missing", missing}}) ? 0 : 1;
}

// Plain baseline for /have: stat() every path of the list on one thread.
int cmd_stat_loop(const std::string& root, const std::string& hashes, int repeat) {
  auto body = read_file(hashes);
  if (!body) return fail(body.error());
  std::vector<Phase> runs;
  std::size_t found = 0;
  for (int r = 0; r < repeat; ++r) {
    Phase ph;
    ph.name = "stat-loop";
    auto t0 = Clock::now();
    found = 0;
    // root/objects/xx/ + 30 hex digits, rewritten in place for every hash.
    std::string buf = root + "/objects/xx/" + std::string(30, '0');
    char* path = buf.data();
    // tail points just past "/objects/", which is 9 characters, at the two fan-out digits. The
    // separating '/' at tail[2] is never touched, and the 30 remaining digits start at tail[3].
    char* tail = path + root.size() + 9;
    static constexpr char digits[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(body->data());
    // Only whole 16-byte hashes are read; a shorter tail of the list is ignored.
    for (std::size_t off = 0; off + 16 <= body->size(); off += 16) {
      tail[0] = digits[p[off] >> 4];
      tail[1] = digits[p[off] & 15];
      for (std::size_t i = 1; i < 16; ++i) {
        tail[1 + 2 * i] = digits[p[off + i] >> 4];
        tail[2 + 2 * i] = digits[p[off + i] & 15];
      }
      struct stat st;
      // Any failing stat, whatever the error, simply counts as not found.
      if (::stat(path, &st) == 0) ++found;
    }
    ph.seconds = seconds_since(t0);
    // requests counts the paths tried; bytes stays 0, so the MB/s figure reads 0 for this step.
    ph.requests = body->size() / 16;
    runs.push_back(ph);
  }
  return report_repeats("stat-loop", runs, {{"paths", body->size() / 16}, {"found", found}}) ? 0 : 1;
}

// Plain baseline for the sweep's listing: readdir the fan-out tree and fstatat every entry.
int cmd_walk(const std::string& root, int repeat) {
  std::vector<Phase> runs;
  std::uint64_t entries = 0, bytes = 0;
  for (int r = 0; r < repeat; ++r) {
    Phase ph;
    ph.name = "walk";
    auto t0 = Clock::now();
    entries = bytes = 0;
    std::string top = root + "/objects";
    DIR* d = ::opendir(top.c_str());
    if (!d) return fail("opening " + top + ": " + std::strerror(errno));
    while (dirent* e = ::readdir(d)) {
      // Skips every name starting with '.', which covers "." and "..".
      if (e->d_name[0] == '.') continue;
      int sub = ::openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      // A top-level entry that cannot be opened as a directory is skipped.
      if (sub < 0) continue;
      DIR* sd = ::fdopendir(sub);
      if (!sd) {
        ::close(sub);
        continue;
      }
      while (dirent* f = ::readdir(sd)) {
        if (f->d_name[0] == '.') continue;
        struct stat st;
        // AT_SYMLINK_NOFOLLOW stats a link itself rather than its target.
        if (::fstatat(sub, f->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          ++entries;
          bytes += static_cast<std::uint64_t>(st.st_size);
        }
      }
      ::closedir(sd);
    }
    ::closedir(d);
    ph.seconds = seconds_since(t0);
    ph.requests = entries;
    runs.push_back(ph);
  }
  return report_repeats("walk", runs, {{"entries", entries}, {"bytes", bytes}}) ? 0 : 1;
}

// Uploads `repeat` fresh manifests of `files` files and `chunks` chunk references each.
int cmd_manifest(const Common& c, std::uint64_t files, std::uint64_t chunks, std::uint64_t seed, int repeat) {
  auto t = make_target(c);
  if (!t) return fail(t.error());
  // chunks ≥ files gives every file at least one reference.
  if (files == 0 || chunks < files || chunks > 16'000'000) return fail("need 1 <= files <= chunks <= 16000000");
  std::vector<std::string> bodies;
  for (int r = 0; r < repeat; ++r) {
    core::Manifest m;
    std::uint64_t n = 0;
    for (std::uint64_t f = 0; f < files; ++f) {
      auto& e = m.files.emplace_back();
      // Paths spread over 1000 directory names by f % 1000.
      e.path = "dir-" + std::to_string(f % 1000) + "/file-" + std::to_string(f) + ".dat";
      // File f gets references [chunks·f/files, chunks·(f+1)/files); 10 chunks over 3 files gives
      // 3, 3 and 4.
      for (std::uint64_t k = chunks * f / files; k < chunks * (f + 1) / files; ++k, ++n) {
        ChunkHash h;
        // The hash is two mix words rather than a hash of any content, and it varies with the run
        // r, so each repeat uploads a manifest with a new id.
        std::uint64_t a = mix(seed, static_cast<std::uint64_t>(r), k), b = mix(seed, static_cast<std::uint64_t>(r), k, 1);
        std::memcpy(h.bytes.data(), &a, 8);
        std::memcpy(h.bytes.data() + 8, &b, 8);
        // Each reference claims 1 MiB.
        e.chunks.push_back({h, 1u << 20});
      }
    }
    // The encoded bodies are all built before any upload, so encoding never counts in a run's
    // time.
    bodies.push_back(core::to_bytes(m));
  }
  Conn conn(*t);
  std::vector<Phase> runs;
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(c.time_limit * 1000));
  for (const auto& body : bodies) {
    if (Clock::now() > deadline) break;
    runs.push_back(single("manifest", [&]() -> Expected<std::uint64_t> {
      auto r = conn.exchange(http::verb::put,
                             "/manifests/" + ChunkHash::of(body).to_hex() + "?game=" + c.game + "&platform=" + c.platform,
                             body, "application/octet-stream");
      if (!r) return std::unexpected(r.error());
      // The references are made up, so the upload ends at the presence pass over its chunks:
      // decoding, checking and that pass are what this step measures.
      if (r->status != 400 || !r->text.starts_with("missing chunks: "))
        return std::unexpected("PUT manifest: " + describe(*r));
      return body.size();
    }));
  }
  return report_repeats("manifest", runs, {{"files", files}, {"chunks", chunks}}) ? 0 : 1;
}

// GETs one page repeatedly; exits 3 (skip) when the server does not serve it with 200.
int cmd_get(const Common& c, const std::string& path, const std::string& cookie, int repeat) {
  auto t = make_target(c);
  if (!t) return fail(t.error());
  Conn conn(*t);
  // The cookie goes out as the Cookie header; an empty value sends none.
  auto probe = conn.exchange(http::verb::get, path, {}, {}, nullptr, cookie);
  if (!probe) return fail(probe.error());
  if (probe->status != 200) {
    std::printf("skipped: GET %s answered %u\n", path.c_str(), probe->status);
    return 3;
  }
  std::vector<Phase> runs;
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(c.time_limit * 1000));
  for (int i = 0; i < repeat && Clock::now() < deadline; ++i)
    runs.push_back(single("get", [&]() -> Expected<std::uint64_t> {
      auto r = conn.exchange(http::verb::get, path, {}, {}, nullptr, cookie);
      if (!r) return std::unexpected(r.error());
      if (r->status != 200) return std::unexpected("GET " + path + ": " + describe(*r));
      return r->body_bytes;
    }));
  return report_repeats("get", runs, {{"path", path}}) ? 0 : 1;
}

void add_common(CLI::App* cmd, Common& c) {
  cmd->add_option("--url", c.url, "Server address, http://HOST:PORT")->capture_default_str();
  cmd->add_option("--token", c.token, "Bearer token (default: $ZELVO_TOKEN)");
  // Switches object paths to the store layout and turns off the token, /have and the stream steps.
  cmd->add_flag("--plain", c.plain, "Talk to a static server: GET/PUT objects/xx/rest, no /have, no streams");
  cmd->add_option("-k,--connections", c.connections, "Parallel keep-alive connections")->capture_default_str()->check(CLI::Range(1, 1024));
  cmd->add_option("--time-limit", c.time_limit, "Seconds before the run gives up")->capture_default_str()->check(CLI::Range(0.1, 86400.0));
  cmd->add_option("--io-timeout", c.io_timeout, "Seconds allowed for any one socket operation")->capture_default_str()->check(CLI::Range(0.1, 3600.0));
  cmd->add_option("--game", c.game)->capture_default_str();
  cmd->add_option("--platform", c.platform)->capture_default_str();
  cmd->add_option("--stream", c.stream)->capture_default_str();
}

}  // namespace
}  // namespace bench

// Exactly one subcommand must be given. Several option variables, such as repeat, hashes and root,
// are shared between subcommands because only one of them runs.
int main(int argc, char** argv) {
  using namespace bench;
  CLI::App app{"Load client and micro-benchmark steps for zelvo-server", "zelvo-load"};
  app.require_subcommand(1);
  Common common;
  // The one default for the have, stat-loop, walk, manifest and get subcommands.
  int repeat = 3;
  std::string hashes, root, path = "/admin", cookie;

  PushArgs push;
  auto* p = app.add_subcommand("push", "Synthesise a build, send what the server lacks, register it, move a stream");
  add_common(p, common);
  // Accepts a comma-separated list as well as repeated values.
  p->add_option("--sizes", push.sizes, "File sizes, e.g. 64M 1G 300K")->delimiter(',');
  p->add_option("--files", push.files, "Number of files of --file-size");
  p->add_option("--file-size", push.file_size)->capture_default_str();
  p->add_option("--chunk-size", push.chunk_size)->capture_default_str();
  p->add_option("--seed", push.seed, "Content seed; one seed, one build")->capture_default_str();
  // Left unset, the build is synthesised without drawing any chunks from a second key.
  p->add_option("--next", push.next, "Push the build after --seed's, sharing this fraction of its chunks")
      ->check(CLI::Range(0.0, 1.0));
  p->add_option("--version", push.version, "Version label of the build");

  PullArgs pull;
  auto* l = app.add_subcommand("pull", "Read the stream and manifest, GET every chunk and verify it");
  add_common(l, common);
  l->add_option("--build", pull.build, "Build id (default: the stream's build)");
  l->add_option("--passes", pull.passes, "Fetch the chunk list this many times")->capture_default_str();
  l->add_option("--verify-from", pull.verify_from,
                "With --plain: before each GET, read and hash the object from this store directory, "
                "as a verifying server would");

  SeedArgs seed;
  auto* s = app.add_subcommand("seed", "Write chunk objects into a store directly and register builds over HTTP");
  add_common(s, common);
  s->add_option("--root", seed.root)->required();
  s->add_option("--chunks", seed.chunks)->capture_default_str();
  s->add_option("--builds", seed.builds, "Builds to register (needs a running server)")->capture_default_str();
  s->add_option("--seed", seed.seed)->capture_default_str();
  s->add_option("--hashes-out", seed.hashes_out, "Write a /have list: half present, half absent");

  auto* h = app.add_subcommand("have", "POST /have with a list of raw hashes, repeatedly");
  add_common(h, common);
  h->add_option("--hashes", hashes)->required();
  h->add_option("--repeat", repeat)->capture_default_str()->check(CLI::Range(1, 1000));

  auto* sl = app.add_subcommand("stat-loop", "stat() every object path of a hash list (baseline for /have)");
  sl->add_option("--root", root)->required();
  sl->add_option("--hashes", hashes)->required();
  sl->add_option("--repeat", repeat)->capture_default_str()->check(CLI::Range(1, 1000));

  auto* w = app.add_subcommand("walk", "readdir + fstatat over objects/ (baseline for the sweep)");
  w->add_option("--root", root)->required();
  w->add_option("--repeat", repeat)->capture_default_str()->check(CLI::Range(1, 1000));

  std::uint64_t mfiles = 10000, mchunks = 100000, mseed = 11;
  auto* m = app.add_subcommand("manifest", "Upload fresh manifests of a given size, repeatedly");
  add_common(m, common);
  m->add_option("--files", mfiles)->capture_default_str();
  m->add_option("--chunks", mchunks)->capture_default_str();
  m->add_option("--seed", mseed)->capture_default_str();
  m->add_option("--repeat", repeat)->capture_default_str()->check(CLI::Range(1, 100));

  auto* g = app.add_subcommand("get", "GET one page repeatedly (exit 3 when it is not served)");
  add_common(g, common);
  g->add_option("--path", path)->capture_default_str();
  g->add_option("--cookie", cookie, "Cookie header value");
  g->add_option("--repeat", repeat)->capture_default_str()->check(CLI::Range(1, 1000));

  std::vector<std::string> move_builds;
  std::size_t moves = 10000;
  auto* mv = app.add_subcommand("moves", "Move k streams back and forth between registered builds");
  add_common(mv, common);
  // At least two ids are enforced later by cmd_moves, not here.
  mv->add_option("--builds", move_builds, "Two or more build ids of --game/--platform")->delimiter(',')->required();
  mv->add_option("--moves", moves, "Moves in all")->capture_default_str();

  CLI11_PARSE(app, argc, argv);
  if (p->parsed()) return cmd_push(common, push);
  if (l->parsed()) return cmd_pull(common, pull);
  if (s->parsed()) return cmd_seed(common, seed);
  if (h->parsed()) return cmd_have(common, hashes, repeat);
  if (sl->parsed()) return cmd_stat_loop(root, hashes, repeat);
  if (w->parsed()) return cmd_walk(root, repeat);
  if (m->parsed()) return cmd_manifest(common, mfiles, mchunks, mseed, repeat);
  if (mv->parsed()) return cmd_moves(common, move_builds, moves);
  // require_subcommand(1) guarantees one subcommand was parsed, so reaching here means "get" was
  // given.
  return cmd_get(common, path, cookie, repeat);
}

#include "server/objstore/location.hpp"

#include <cstdlib>

#include <boost/url/parse.hpp>

namespace objstore {

namespace {

constexpr std::string_view kPrefix = "object store URL: ";

// Every error goes through here so all messages share kPrefix; the unexpected converts into any
// std::expected with a string error.
std::unexpected<std::string> fail(std::string_view what) {
  return std::unexpected(std::string(kPrefix) + std::string(what));
}

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Bucket naming rules of S3 (general purpose buckets).
std::expected<void, std::string> check_bucket(std::string_view b) {
  const std::string named = "bucket name \"" + std::string(b) + "\" ";
  if (b.empty()) return fail("no bucket name");
  if (b.size() < 3 || b.size() > 63) return fail(named + "must be 3 to 63 characters long");
  for (char c : b) {
    if (!is_lower_alnum(c) && c != '-' && c != '.')
      return fail(named + "may hold only lower-case letters, digits, '-' and '.'");
  }
  if (!is_lower_alnum(b.front()) || !is_lower_alnum(b.back()))
    return fail(named + "must begin and end with a letter or digit");
  // Catches names such as "a..b" that pass the character and end checks.
  if (b.find("..") != std::string_view::npos) return fail(named + "must not hold \"..\"");
  return {};
}

bool valid_region(std::string_view r) {
  if (r.empty()) return false;
  for (char c : r) {
    if (!is_lower_alnum(c) && c != '-') return false;
  }
  return true;
}

// The decoded path after the bucket, as a key prefix: no leading or trailing '/', no empty,
// "." or ".." segment, no control character.
std::expected<std::string, std::string> clean_prefix(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // S3 keys are at most 1024 bytes; the longest key under the prefix adds 43.
  if (p.size() > 960) return fail("prefix is longer than 960 bytes");
  for (unsigned char c : p) {
    if (c < 0x20 || c == 0x7f) return fail("prefix holds a control character");
  }
  // Leading and trailing slashes are already gone, so an empty segment can only come from "//"
  // inside, e.g. "a//b".
  std::size_t start = 0;
  while (start < p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view segment = p.substr(start, end - start);
    if (segment.empty()) return fail("prefix \"" + std::string(p) + "\" has an empty segment");
    if (segment == "." || segment == "..")
      return fail("prefix \"" + std::string(p) + "\" has a \".\" or \"..\" segment");
    start = end + 1;
  }
  return std::string(p);
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble, then low: a space (0x20) becomes %20, and each byte of a multi-byte character
      // is encoded on its own.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Location::object_url(std::string_view key) const {
  // Slashes in the key stay literal, so its segments remain path segments of the URL.
  return base_url + "/" + uri_encode(key, true);
}

// An empty prefix gives "" rather than "/", so keys never begin with a slash.
std::string Location::key_prefix() const { return prefix.empty() ? std::string() : prefix + "/"; }

std::string Location::chunk_key(const core::ChunkHash& hash) const {
  const std::string hex = hash.to_hex();
  // The hex name splits after two characters: "ab12..." becomes objects/ab/12... under the prefix.
  return key_prefix() + "objects/" + hex.substr(0, 2) + "/" + hex.substr(2);
}

std::string Location::manifest_key(const core::ChunkHash& id) const {
  return key_prefix() + "manifests/" + id.to_hex();
}

std::expected<Location, std::string> parse_location(std::string_view url, std::string_view region) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("not a URL: " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = u.scheme();
  if (scheme != "s3" && scheme != "s3+http" && scheme != "s3+https")
    return fail("scheme \"" + scheme + "\" is not s3, s3+http or s3+https");
  // Credentials come from the environment only, never from a URL that gets logged.
  if (u.has_userinfo())
    return fail("credentials do not belong in the URL; set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
  if (u.has_query() || u.has_fragment()) return fail("a query or fragment has no meaning here");
  if (!u.has_authority() || u.encoded_host().empty()) return fail("no host");

  Location loc;
  loc.region = std::string(region);
  // An explicit region wins; AWS_REGION is read only when none was given.
  if (loc.region.empty()) {
    const char* env = std::getenv("AWS_REGION");
    if (env != nullptr) loc.region = env;
  }
  // Checked before the scheme branch, so a bad region fails alike for all three schemes; an empty
  // one passes on to each branch's own handling.
  if (!loc.region.empty() && !valid_region(loc.region))
    return fail("region \"" + loc.region + "\" may hold only lower-case letters, digits and '-'");

  std::string path = u.path();
  if (scheme == "s3") {
    if (u.has_port()) return fail("s3:// names a bucket, not a host and port; use s3+https://HOST:PORT/BUCKET");
    loc.bucket = u.host();
    if (auto ok = check_bucket(loc.bucket); !ok) return std::unexpected(ok.error());
    // A dotted name breaks the TLS certificate of BUCKET.s3.REGION.amazonaws.com.
    if (loc.bucket.find('.') != std::string::npos)
      return fail("bucket name \"" + loc.bucket +
                  "\" holds '.', which HTTPS to the bucket's own host name cannot serve; use "
                  "s3+https://s3.REGION.amazonaws.com/" + loc.bucket);
    if (loc.region.empty()) return fail("no region for s3://" + loc.bucket + "; set AWS_REGION or the region setting");
    loc.base_url = "https://" + loc.bucket + ".s3." + loc.region + ".amazonaws.com";
  } else {
    if (u.has_port() && u.port().empty()) return fail("empty port");
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    const std::size_t slash = path.find('/');
    loc.bucket = path.substr(0, slash);
    path = slash == std::string::npos ? std::string() : path.substr(slash);
    if (auto ok = check_bucket(loc.bucket); !ok) return std::unexpected(ok.error());
    if (loc.region.empty()) loc.region = "us-east-1";
    loc.path_style = true;
    // The host and port are kept as written, giving HOST:PORT/BUCKET after the scheme.
    loc.base_url = (scheme == "s3+http" ? "http://" : "https://") + std::string(u.encoded_host_and_port()) +
                   "/" + loc.bucket;
  }
  auto prefix = clean_prefix(path);
  if (!prefix) return std::unexpected(prefix.error());
  loc.prefix = std::move(*prefix);
  return loc;
}

}  // namespace objstore

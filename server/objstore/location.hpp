#pragma once
// Where chunks and manifests live in an S3-compatible object store, parsed from the store's URL,
// and the keys of both under the location's prefix. Plain data, safe to copy and share.
//
//   s3://BUCKET[/PREFIX]                   AWS: https://BUCKET.s3.REGION.amazonaws.com/KEY
//   s3+http://HOST:PORT/BUCKET[/PREFIX]    that endpoint, path style: http://HOST:PORT/BUCKET/KEY
//   s3+https://HOST[:PORT]/BUCKET[/PREFIX] the same over TLS
//
// Keys keep the local store's layout under the prefix: PREFIX/objects/ab/<30 hex> and
// PREFIX/manifests/<32 hex>, so a local store can be copied into a bucket and back unrenamed.

#include <expected>
#include <string>
#include <string_view>

#include "core/chunk_hash.hpp"

namespace objstore {

struct Location {
  std::string bucket;
  std::string prefix;  // without a leading or trailing '/'; may be empty
  std::string region;  // what requests are signed for
  // The bucket's URL without a trailing '/': https://BUCKET.s3.REGION.amazonaws.com or
  // http://HOST:PORT/BUCKET. Objects are at base_url + "/" + encoded key.
  std::string base_url;
  bool path_style = false;

  // Returns the URL of an object, its key encoded as request signatures expect.
  std::string object_url(std::string_view key) const;
  // Returns the key of a chunk object: PREFIX/objects/ab/<30 hex>.
  std::string chunk_key(const core::ChunkHash& hash) const;
  // Returns the key of a manifest: PREFIX/manifests/<32 hex>.
  std::string manifest_key(const core::ChunkHash& id) const;
  // Returns the key prefix under which all of the store's keys lie: "PREFIX/", or "" without a
  // prefix.
  std::string key_prefix() const;
};

// Parses an object-store URL. The region is the given one, else AWS_REGION; endpoints of
// their own (s3+http, s3+https) fall back to "us-east-1", which engines other than AWS accept.
// Returns a text naming what is wrong on failure, e.g. "s3://B: bucket name ...".
std::expected<Location, std::string> parse_location(std::string_view url, std::string_view region = {});

// Encodes text for a request path or query value the way request signatures expect: every
// byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex), and '/' kept when keep_slash is true.
std::string uri_encode(std::string_view text, bool keep_slash);

}  // namespace objstore

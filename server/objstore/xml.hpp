#pragma once
// A minimal reader for the small XML replies of an S3-compatible store (listings, delete
// results, error bodies). It builds a tree of elements with their decoded text and skips
// attributes, the declaration, comments and processing instructions; it refuses what such
// replies never hold (DTDs, CDATA) and anything malformed. Pure functions, thread-safe.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace objstore {

struct XmlElement {
  std::string name;  // without a namespace prefix
  std::string text;  // the element's own character data, entities decoded, untrimmed
  std::vector<XmlElement> children;

  // Returns the first child of that name, or nullptr.
  const XmlElement* child(std::string_view child_name) const;
  // Returns the text of the first child of that name, or "" without one.
  std::string_view child_text(std::string_view child_name) const;
};

// Parses a whole document into its root element. Returns a text naming the fault (and its byte
// offset) on failure.
std::expected<XmlElement, std::string> parse_xml(std::string_view document);

}  // namespace objstore

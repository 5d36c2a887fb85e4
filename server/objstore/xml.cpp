/*
 * A small XML reader for object store replies: it turns a whole document into a tree of
 * XmlElement, each holding its tag name (namespace prefix dropped), its decoded character data and
 * its child elements in document order. Reader walks the text once with a single cursor, pos_,
 * recursing one level per nested element, and skips attributes, comments and processing
 * instructions. The first failure records its text in error_ and unwinds through false returns,
 * and document() turns that into an error message ending with the byte offset where reading
 * stopped. DTDs and CDATA sections are rejected, not skipped.
 */
#include "server/objstore/xml.hpp"

#include <charconv>
#include <cstdint>

#include "core/utf8.hpp"

namespace objstore {

namespace {

// Replies nest three or four levels; anything far deeper is not a reply of a store.
constexpr int kMaxDepth = 64;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Anything that is not markup, a quote, '=' or whitespace counts, so ':' and non-ASCII bytes stay
// in the name.
bool is_name_char(char c) {
  return c != '>' && c != '/' && c != '=' && c != '<' && c != '&' && c != '"' && c != '\'' && !is_space(c);
}

class Reader {
 public:
  explicit Reader(std::string_view doc) : doc_(doc) {}

  std::expected<XmlElement, std::string> document() {
    if (!skip_misc()) return fail(error_);
    if (at_end() || doc_[pos_] != '<') return fail("no root element");
    XmlElement root;
    if (!element(root, 0)) return fail(error_);
    if (!skip_misc()) return fail(error_);
    if (!at_end()) return fail("content after the root element");
    return root;
  }

 private:
  std::string_view doc_;
  std::size_t pos_ = 0;
  std::string error_;

  bool at_end() const { return pos_ >= doc_.size(); }
  bool starts(std::string_view s) const { return doc_.substr(pos_).starts_with(s); }

  // pos_ is where reading stopped, which may lie past the start of the construct at fault.
  std::unexpected<std::string> fail(const std::string& what) const {
    return std::unexpected("XML: " + what + " at byte " + std::to_string(pos_));
  }
  // Returns false so a caller can write `return error(...)`, and document() later reads error_
  // through fail().
  bool error(std::string what) {
    error_ = std::move(what);
    return false;
  }

  // Skips to just past `end`; false when it never comes.
  bool skip_past(std::string_view end, const char* what) {
    const std::size_t at = doc_.find(end, pos_);
    if (at == std::string_view::npos) return error(std::string("unterminated ") + what);
    pos_ = at + end.size();
    return true;
  }

  // Whitespace, the declaration, processing instructions and comments, outside the root.
  bool skip_misc() {
    for (;;) {
      while (!at_end() && is_space(doc_[pos_])) ++pos_;
      if (starts("<?")) {
        if (!skip_past("?>", "processing instruction")) return false;
      } else if (starts("<!--")) {
        if (!skip_past("-->", "comment")) return false;
      } else if (starts("<!")) {
        return error("a DTD or CDATA section is not expected");
      } else {
        return true;
      }
    }
  }

  // Decodes one reference at pos_ ('&') into out.
  bool reference(std::string& out) {
    const std::size_t semi = doc_.find(';', pos_);
    // The cap bounds the name between '&' and ';' at 11 characters: "&#x10FFFF;" has its ';' 9
    // bytes after '&'. A stray '&' whose next ';' lies far on is rejected, not read as a long
    // name.
    if (semi == std::string_view::npos || semi - pos_ > 12) return error("bad entity reference");
    const std::string_view ref = doc_.substr(pos_ + 1, semi - pos_ - 1);
    if (ref == "amp") out += '&';
    else if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "quot") out += '"';
    else if (ref == "apos") out += '\'';
    else if (ref.size() > 1 && ref[0] == '#') {
      // "&#x41;" gives hex digits "41", code point 65, appended as "A". Zero, surrogates and
      // anything above U+10FFFF are refused, so append_utf8 only gets valid scalar values.
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || cp == 0 ||
          cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return error("bad character reference &" + std::string(ref) + ";");
      core::append_utf8(out, cp);
    } else {
      return error("unknown entity &" + std::string(ref) + ";");
    }
    pos_ = semi + 1;
    return true;
  }

  // Reads the tag name at pos_, dropping a namespace prefix.
  bool name(std::string& out) {
    const std::size_t start = pos_;
    while (!at_end() && is_name_char(doc_[pos_])) ++pos_;
    if (pos_ == start) return error("missing tag name");
    std::string_view n = doc_.substr(start, pos_ - start);
    // Everything through the last colon goes: "s3:Key" becomes "Key". End tags pass through here
    // too, so the match at the end of element() compares local names only.
    if (const std::size_t colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
    out = n;
    return true;
  }

  // Skips the attributes of a start tag; sets self_closing when it ends in "/>".
  bool attributes(bool& self_closing) {
    for (;;) {
      if (at_end()) return error("unterminated start tag");
      const char c = doc_[pos_];
      if (c == '>') {
        ++pos_;
        self_closing = false;
        return true;
      }
      if (c == '/') {
        if (!starts("/>")) return error("stray '/' in a start tag");
        pos_ += 2;
        self_closing = true;
        return true;
      }
      // A quoted value is skipped whole, so a '>' or '/' inside it does not end the tag.
      if (c == '"' || c == '\'') {
        const std::size_t close = doc_.find(c, pos_ + 1);
        if (close == std::string_view::npos) return error("unterminated attribute value");
        pos_ = close + 1;
      } else if (c == '<') {
        return error("'<' in a start tag");
      } else {
        ++pos_;
      }
    }
  }

  // Reads an element starting at '<' into e.
  bool element(XmlElement& e, int depth) {
    // The root is depth 0; the cap keeps the recursion, one stack frame per level, bounded.
    if (depth >= kMaxDepth) return error("elements nested too deep");
    ++pos_;  // '<'
    if (!name(e.name)) return false;
    bool self_closing = false;
    if (!attributes(self_closing)) return false;
    if (self_closing) return true;
    for (;;) {
      if (at_end()) return error("unterminated element <" + e.name + ">");
      const char c = doc_[pos_];
      if (c == '&') {
        if (!reference(e.text)) return false;
      } else if (c != '<') {
        // Text is kept untrimmed, and pieces on either side of a child are joined.
        // child_text("IsTruncated") equals "true" only when the store writes no whitespace around
        // it.
        e.text += c;
        ++pos_;
      } else if (starts("</")) {
        pos_ += 2;
        std::string closing;
        if (!name(closing)) return false;
        while (!at_end() && is_space(doc_[pos_])) ++pos_;
        if (at_end() || doc_[pos_] != '>') return error("unterminated end tag");
        ++pos_;
        if (closing != e.name) return error("<" + e.name + "> closed by </" + closing + ">");
        return true;
      } else if (starts("<!--")) {
        if (!skip_past("-->", "comment")) return false;
      } else if (starts("<?")) {
        if (!skip_past("?>", "processing instruction")) return false;
      } else if (starts("<!")) {
        return error("a DTD or CDATA section is not expected");
      } else {
        XmlElement child;
        if (!element(child, depth + 1)) return false;
        e.children.push_back(std::move(child));
      }
    }
  }
};

}  // namespace

// Returns the first child with that name; later ones with the same name are reached only through
// children.
const XmlElement* XmlElement::child(std::string_view child_name) const {
  for (const XmlElement& c : children) {
    if (c.name == child_name) return &c;
  }
  return nullptr;
}

std::string_view XmlElement::child_text(std::string_view child_name) const {
  const XmlElement* c = child(child_name);
  // The view points into the child's text and lives as long as this element does. A missing child
  // and an empty one both give an empty view.
  return c != nullptr ? std::string_view(c->text) : std::string_view();
}

std::expected<XmlElement, std::string> parse_xml(std::string_view document) {
  // A fresh Reader each call, so parsing always begins at byte 0 with no error left over.
  return Reader(document).document();
}

}  // namespace objstore

#include "server/objstore/xml.hpp"
#include "server/objstore/s3_client.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using objstore::parse_xml;

TEST(ObjstoreXml, ReadsAListingPage) {
  const std::string page =
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      R"(<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>b</Name>)"
      R"(<IsTruncated>true</IsTruncated><Contents><Key>a &amp; b/&lt;c&gt;</Key>)"
      R"(<LastModified>2026-12-15T21:09:53.518Z</LastModified><ETag>&quot;5d41&quot;</ETag><Size>5</Size></Contents>)"
      "<!-- a comment -->\n  <Contents><Key> spaced </Key><Size>0</Size><Owner/></Contents>"
      R"(<NextContinuationToken>1/x+y=</NextContinuationToken></ListBucketResult>)";
  auto doc = parse_xml(page);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->name, "ListBucketResult");
  EXPECT_EQ(doc->child_text("IsTruncated"), "true");
  EXPECT_EQ(doc->child_text("NextContinuationToken"), "1/x+y=");
  EXPECT_EQ(doc->child_text("Missing"), "");
  ASSERT_EQ(doc->children.size(), 5u);
  const auto& first = doc->children[2];
  EXPECT_EQ(first.child_text("Key"), "a & b/<c>");
  EXPECT_EQ(first.child_text("ETag"), "\"5d41\"");
  EXPECT_EQ(first.child_text("Size"), "5");
  EXPECT_EQ(doc->children[3].child_text("Key"), " spaced ");
  EXPECT_NE(doc->children[3].child("Owner"), nullptr);
}

TEST(ObjstoreXml, DecodesEntitiesAndCharacterReferences) {
  const std::pair<const char*, const char*> cases[] = {
      {"<K>&amp;&lt;&gt;&quot;&apos;</K>", "&<>\"'"},
      {"<K>&#65;&#x42;&#xe9;&#x20AC;&#x1F600;</K>", "AB\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"<s3:K xmlns:s3=\"u\" a='x>y'>t</s3:K >", "t"},
  };
  for (const auto& [xml, text] : cases) {
    SCOPED_TRACE(xml);
    auto doc = parse_xml(xml);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ(doc->name, "K");
    EXPECT_EQ(doc->text, text);
  }
}

TEST(ObjstoreXml, RefusesMalformedDocuments) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "XML: no root element at byte 0"},
      {"just text", "XML: no root element at byte 0"},
      {"<a><b></a>", "XML: <b> closed by </a> at byte 10"},
      {"<a>", "XML: unterminated element <a> at byte 3"},
      {"<a>&bogus;</a>", "XML: unknown entity &bogus; at byte 3"},
      {"<a>&amp</a>", "XML: bad entity reference at byte 3"},
      {"<a>&#0;</a>", "XML: bad character reference &#0; at byte 3"},
      {"<a>&#xD800;</a>", "XML: bad character reference &#xD800; at byte 3"},
      {"<a><![CDATA[x]]></a>", "XML: a DTD or CDATA section is not expected at byte 3"},
      {"<!DOCTYPE a><a/>", "XML: a DTD or CDATA section is not expected at byte 0"},
      {"<a/><b/>", "XML: content after the root element at byte 4"},
      {"<a x=\"1></a>", "XML: unterminated attribute value at byte 5"},
      {"<a><!-- x </a>", "XML: unterminated comment at byte 3"},
  };
  for (const auto& [xml, text] : cases) {
    SCOPED_TRACE(xml);
    auto doc = parse_xml(xml);
    ASSERT_FALSE(doc.has_value()) << doc->name;
    EXPECT_EQ(doc.error(), text);
  }
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<a>";
  auto doc = parse_xml(deep);
  ASSERT_FALSE(doc.has_value());
  EXPECT_TRUE(doc.error().starts_with("XML: elements nested too deep")) << doc.error();
}

TEST(ObjstoreXml, ErrorBodiesReadAsCodeAndMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(<?xml version="1.0"?><Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>)",
       "SlowDown: Please reduce your request rate."},
      {"<Error><Code>NoSuchKey</Code><Message></Message><BucketName>b</BucketName></Error>", "NoSuchKey"},
      {"<Error><Message>no code</Message></Error>", ""},
      {"<ListBucketResult/>", ""},
      {"<html>Bad Gateway", ""},
      {"", ""},
  };
  for (const auto& [body, text] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(objstore::error_text(body), text);
  }
}

TEST(ObjstoreXml, ReadsStoreTimes) {
  const std::pair<const char*, std::int64_t> good[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-15T21:09:53.518Z", 1797368993},
      {"2000-02-29T12:00:00.000000Z", 951825600},
  };
  for (const auto& [text, secs] : good) {
    SCOPED_TRACE(text);
    auto t = objstore::parse_time(text);
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(*t, secs);
  }
  for (const char* bad : {"", "2026-12-15", "2026-12-15T21:09:53", "2026-12-15 21:09:53Z", "2026-13-01T00:00:00Z",
                          "2026-12-15T21:09:53.Z", "2026-12-15T21:09:5xZ"}) {
    SCOPED_TRACE(bad);
    auto t = objstore::parse_time(bad);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), "bad time \"" + std::string(bad) + "\"");
  }
}

}  // namespace

// Windows' rules for names, judged on a build's paths.
#include "client/windows_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> judge(const std::vector<std::string>& paths) {
  const std::vector<std::string_view> views(paths.begin(), paths.end());
  std::vector<std::string> out;
  for (const auto& o : client::windows_offences(views)) out.push_back(client::describe(o));
  return out;
}

struct Case {
  std::vector<std::string> paths;
  std::vector<std::string> expected;
};

TEST(ClientWindowsNames, EachRuleNamesThePathAndTheRule) {
  const std::string device = " is a device name on Windows";
  const std::string dot = " ends in a dot or a space, which Windows drops";
  const std::string chars = R"( holds one of < > : " | ? * \ or a control character, which Windows does not allow in a name)";
  const std::string letter_case = " differ only in letter case, which Windows does not tell apart";
  const std::vector<Case> cases = {
      // Device names, in any letter case, with any extension, as a file or as a folder.
      {{"CON.txt", "nul", "Com1.tar.gz", "lpt9", "PRN.", "aux .log"},
       {R"("CON.txt": "CON.txt")" + device, R"("nul": "nul")" + device, R"("Com1.tar.gz": "Com1.tar.gz")" + device,
        R"("lpt9": "lpt9")" + device, R"("PRN.": "PRN.")" + device, R"("aux .log": "aux .log")" + device}},
      {{"Aux.txt/x", "Aux.txt/y"}, {R"("Aux.txt/x": "Aux.txt")" + device}},
      {{"COM\u00b9", "lpt\u00b3.dat", "com\u00b2/a"},
       {"\"COM\u00b9\": \"COM\u00b9\"" + device, "\"lpt\u00b3.dat\": \"lpt\u00b3.dat\"" + device,
        "\"com\u00b2/a\": \"com\u00b2\"" + device}},
      // Near misses are ordinary names.
      {{"COM10", "LPT", "console.txt", "nullable", "x.CON", "xaux", "COM\u2074", "CON_1"}, {}},
      // A trailing dot or space, in a folder or a file.
      {{"dir./f", "a/b ", "a/ c", "a/.hidden", "a/x.y"},
       {R"("dir./f": "dir.")" + dot, R"("a/b ": "b ")" + dot}},
      // Characters Windows does not allow.
      {{"a<b", "a>b", "a\"b", "q|r", "why?", "star*", "x/a:b", "back\\slash", "tab\tx"},
       {R"("a<b": "a<b")" + chars, R"("a>b": "a>b")" + chars, R"("a\"b": "a\"b")" + chars,
        R"("q|r": "q|r")" + chars, R"("why?": "why?")" + chars, R"("star*": "star*")" + chars,
        R"("x/a:b": "a:b")" + chars, R"("back\\slash": "back\\slash")" + chars,
        R"("tab\tx": "tab\tx")" + chars}},
      // Names that differ only in letter case, files or the folders paths imply.
      {{"a/README", "a/Readme", "a/readme.txt"}, {R"("a/README" and "a/Readme")" + letter_case}},
      {{"Dir/x", "dir/X", "dir/y", "DIR/z"}, {R"("Dir" and "dir")" + letter_case, R"("Dir" and "DIR")" + letter_case}},
      {{"dir/x", "dir/X", "Dir/x"}, {R"("dir/x" and "dir/X")" + letter_case, R"("dir" and "Dir")" + letter_case}},
      {{"notes", "Notes/a"}, {R"("notes" and "Notes")" + letter_case}},
      // Beyond ASCII: Latin-1, Latin Extended, Greek (final sigma too), Cyrillic, fullwidth.
      {{"\u00c9mile", "\u00e9mile", "\u0141\u00f3d\u017a", "\u0142\u00d3D\u0179", "\u03a3", "\u03c2",
        "\u0424\u0430\u0439\u043b", "\u0444\u0410\u0419\u041b", "\uff21", "\uff41"},
       {"\"\u00c9mile\" and \"\u00e9mile\"" + letter_case, "\"\u0141\u00f3d\u017a\" and \"\u0142\u00d3D\u0179\"" + letter_case,
        "\"\u03a3\" and \"\u03c2\"" + letter_case, "\"\u0424\u0430\u0439\u043b\" and \"\u0444\u0410\u0419\u041b\"" + letter_case,
        "\"\uff21\" and \"\uff41\"" + letter_case}},
      // Windows compares by upper case, character by character: these stay apart.
      {{"stra\u00dfe", "STRASSE", "\u212a", "k", "\u1e9e", "\u00df", "a/x", "b/X", "ab", "a/b"}, {}},
      // Ordinary builds, and a path listed twice (another check's business), are clean.
      {{"Readme.txt", "data/level1.pak", "data/Level2.pak", "\u00fcn\u00ef/\u65e5\u672c\u8a9e \u30d5\u30a1\u30a4\u30eb.txt"}, {}},
      {{"same", "same"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths.empty() ? std::string("(none)") : c.paths.front());
    EXPECT_EQ(judge(c.paths), c.expected);
  }
}

TEST(ClientWindowsNames, OneNameBreakingTwoRulesIsOneOffence) {
  const std::vector<std::string_view> paths = {"CON./a", "CON./b"};
  const auto found = client::windows_offences(paths);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].rule, client::WindowsRule::device_name);
  EXPECT_EQ(found[0].path, "CON./a");
  EXPECT_EQ(found[0].name, "CON.");
}

TEST(ClientWindowsNames, TheFirstFewAreDescribedThenACount) {
  const std::vector<std::string_view> paths = {"nul", "a.", "b?", "x", "X"};
  const auto found = client::windows_offences(paths);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(client::describe_first(found, 2),
            R"("nul": "nul" is a device name on Windows; "a.": "a." ends in a dot or a space, which Windows drops; and 2 more)");
  EXPECT_EQ(client::describe_first(found, 4).find("more"), std::string::npos);
  EXPECT_EQ(client::describe_first({}, 3), "");
}

}  // namespace

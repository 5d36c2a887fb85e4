#pragma once
// Windows' rules for names, judged on a build's paths before anything is written: a build
// that Windows cannot hold is refused whole rather than half-written or silently merged.
// Pure functions, safe from any thread.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace client {

// Whether this client runs on Windows: there a pull always judges the build.
#ifdef _WIN32
inline constexpr bool kWindowsHost = true;
#else
inline constexpr bool kWindowsHost = false;
#endif

enum class WindowsRule {
  letter_case,   // two names differ only in letter case
  device_name,   // CON, PRN, AUX, NUL, COM1-9, LPT1-9, COM¹²³, LPT¹²³, with any extension
  dot_or_space,  // a name ends in a dot or a space, which Windows drops
  character,     // a name holds < > : " | ? * \ or a control character
};

struct WindowsOffence {
  WindowsRule rule;
  // The path of the build that breaks the rule; for letter_case the later of the two names
  // (a file's path, or a folder a path implies).
  std::string path;
  // The name that breaks the rule; for letter_case, the earlier name it collides with.
  std::string name;
};

// Returns what in paths ("/"-separated UTF-8, each already a safe relative path) Windows
// cannot hold, in the order of paths. Each offending name is reported once, with the first path
// that holds it: a folder named AUX is one offence, however many files it holds. Names collide
// when they are equal under Unicode's simple upper-case mapping of the Basic Multilingual Plane,
// which is how Windows compares them: "ß" and "SS" or "k" and the Kelvin sign stay apart. Two
// folders that collide are reported, not every pair of files below them. A path listed twice
// is no offence here.
std::vector<WindowsOffence> windows_offences(std::span<const std::string_view> paths);

// Returns the offence as a sentence naming the path and the rule, e.g.
// "Aux.txt/x": "Aux.txt" is a device name on Windows.
std::string describe(const WindowsOffence& o);

// Returns the first `shown` offences as one line, separated by "; ", then "; and N more".
std::string describe_first(std::span<const WindowsOffence> found, std::size_t shown);

}  // namespace client

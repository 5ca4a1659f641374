// The one place that says which build's rules apply.
//
// The two deliverables differ in a closed list of points (line ends,
// free-format layout, reader separators, stops, failure reports, exit
// statuses, when an old output file is cut, a few floating-point details).
// Every such point asks this value; nothing else in the tree tests the
// platform for behaviour.
#pragma once

namespace mk {

enum class Rules { windows, gnulinux };

// Chosen at build time from the target platform; CMake's MORVAK_RULES option
// can force either set (a native build with the Windows rules serves the
// tests, the sanitizers and the fuzzers).
#if defined(MORVAK_RULES_WINDOWS)
inline constexpr Rules build_rules = Rules::windows;
#elif defined(MORVAK_RULES_GNULINUX)
inline constexpr Rules build_rules = Rules::gnulinux;
#elif defined(_WIN32)
inline constexpr Rules build_rules = Rules::windows;
#else
inline constexpr Rules build_rules = Rules::gnulinux;
#endif

inline constexpr bool is_windows(Rules r) { return r == Rules::windows; }

}  // namespace mk

// Comparing a program's output with what a test expects, and showing how
// they differ.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "grade/exercise.hpp"

namespace grade {

// Whether the output is what the test asks for (Match::None: always).
bool outputMatches(Match match, const std::string& expected, std::string_view actual);

// The text as Match::Trimmed compares it: each line without its trailing
// spaces, tabs and carriage returns, and no blank lines at the end.
std::string trimmed(std::string_view text);

// The offset of the first byte where the two differ (one being shorter
// counts at its end), or -1 when they are equal.
int64_t firstDifference(std::string_view expected, std::string_view actual);

// A unified diff, line by line, of expected against actual ("--- expected",
// "+++ actual", hunks with three lines of context); "" when they are equal.
// A last line without a line end is marked "\ No newline at end of file".
std::string unifiedDiff(std::string_view expected, std::string_view actual);

// Bytes shown as a C string would write them, so that control characters and
// bytes past ASCII are seen: "a\tb\n" -> "a\\tb\\n".
std::string visible(std::string_view bytes);

}  // namespace grade

// Coverage as an lcov tracefile (.info), which genhtml renders: per source
// file, the lines (DA), the labels reached by CALL as functions (FN, FNDA)
// and both ways of each conditional JUMP as branches (BRDA: branch 0 jumps,
// branch 1 goes on below), with their totals.
#pragma once

#include <string>
#include <string_view>

#include "prof/profile.hpp"

namespace prof {

// The tracefile of one run. File names are made absolute, as genhtml wants
// them; a program file (no source) is covered by instruction, line N + 1
// for instruction N.
std::string lcovTrace(const Profile& profile);

// Two tracefiles as one: counts of the same file, line, function and branch
// added up, records of other files kept. Lines it does not know are
// dropped. False, with `error` set, when `earlier` is not a tracefile.
bool mergeLcov(std::string_view earlier, std::string_view later, std::string& merged, std::string& error);

}  // namespace prof

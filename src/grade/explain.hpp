// Why a submission failed a test, in the words of the checks b21dbg --check
// makes: the failing test's run is made again, one instruction at a time,
// with the checks watching it.
#pragma once

#include <string>
#include <string_view>

#include "grade/exercise.hpp"
#include "grade/submission.hpp"

namespace grade {

// Instructions the checks watch at most in the failing runs of one
// submission, the first failing test's run first: a run watched one
// instruction at a time costs a hundred times what it costs to grade it.
constexpr uint64_t CHECKED_STEPS_PER_SUBMISSION = 100'000;

// The checks' findings on `s` run again with `input` under `limits`, for
// `steps` instructions at most (those the graded run took, or fewer), each
// as "WHERE: check: MESSAGE" and "  note: HINT" lines; "" when they find
// nothing. Never throws for anything the program does.
std::string explainRun(const Submission& s, std::string_view input, const Limits& limits, uint64_t steps);

}  // namespace grade

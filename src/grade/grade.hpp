// Grading: every test of an exercise on every submission, and what each
// failure shows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "grade/exercise.hpp"
#include "grade/runner.hpp"
#include "grade/submission.hpp"

namespace grade {

struct TestResult {
    const TestCase* test = nullptr;
    bool passed = false;
    double points = 0;
    double seconds = 0;  // the run's wall-clock time
    bool ran = false;    // false when the submission could not run
    RunOutcome run;  // all but its output, which is not kept
    int64_t firstDifference = -1;  // in the output, as compared
    std::string diff;              // unified, expected against actual, cut to 100 lines; "" for a hidden test
    // What the failure shows, in plain text, one item a line: the input
    // (unless hidden), the diff and the first differing byte, the status,
    // the limit and where the program was, cells, steps. "" when passed.
    std::string report;
    // What the checks found in the failing run, as b21dbg --check writes it
    // (part of report too); "" when passed or nothing found.
    std::string checks;
};

struct SubmissionResult {
    std::string path;
    std::string problem;      // why it could not run, or ""
    std::string diagnostics;  // the assembler's, for a listing
    std::vector<TestResult> tests;
    double score = 0;
    bool allPassed() const;
};

// Grades one submission: each test on a fresh machine.
SubmissionResult gradeSubmission(const Exercise& exercise, const Submission& submission);

// Grades every submission found, on `jobs` threads (1 when the machine
// cannot run in parallel), keeping their order. `standardInput` is the text
// of the submission named "-", read by the caller. `graded`, when given, is
// called with each result as soon as it and all before it are graded, in
// their order, one call at a time.
std::vector<SubmissionResult> gradeAll(const Exercise& exercise, const std::vector<Found>& found, unsigned jobs,
                                       const std::optional<std::string>& standardInput = std::nullopt,
                                       const std::function<void(const SubmissionResult&)>& graded = {});

}  // namespace grade

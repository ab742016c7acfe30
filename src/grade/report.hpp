// The grades as people and teachers' platforms read them: the terminal,
// JUnit XML, Gradescope's results.json and a CSV grade book.
#pragma once

#include <string>
#include <vector>

#include "grade/exercise.hpp"
#include "grade/grade.hpp"

namespace grade {

enum class Verbosity { Quiet, Normal, Verbose };

// One submission as the terminal shows it: "PATH: SCORE/MAX" and, for each
// failed test (each test with Verbose; none with Quiet), its verdict and
// what it shows. Colours (failures red, passes and added lines green,
// removed lines red) only when `colour`.
std::string terminalReport(const Exercise& exercise, const SubmissionResult& result, Verbosity verbosity, bool colour);

// "N submissions, M with every test passed" and a line feed.
std::string summaryLine(const std::vector<SubmissionResult>& results);

// JUnit XML: a <testsuite> per submission, a <testcase> per test, a
// <failure> with the failure's text for each test that failed.
std::string junitReport(const Exercise& exercise, const std::vector<SubmissionResult>& results);

// Gradescope's results.json for one submission: score, and tests with
// name, score, max_score, output and visibility ("visible", or
// "after_published" for a hidden test).
std::string gradescopeReport(const Exercise& exercise, const SubmissionResult& result);

// A grade book: a header row (submission, total, then each test's name with
// its points), then one row per submission with its total and each test's
// points. Fields are quoted as RFC 4180 says.
std::string csvReport(const Exercise& exercise, const std::vector<SubmissionResult>& results);

// A number of points as the reports write it: "2", "0.5", "1.25".
std::string points(double value);

}  // namespace grade

/*
 * Turns graded results into terminal text with optional ANSI colours, JUnit XML, Gradescope JSON
 * and CSV. Every number of points goes through points, so all the formats write scores alike. Free
 * text is escaped in the way each format needs. The reports only read the SubmissionResult and the
 * Exercise.
 */
#include "grade/report.hpp"

#include <cmath>
#include <cstdio>

#include "support/text.hpp"

namespace grade {

std::string points(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    std::string s = text;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s == "-0" ? "0" : s;
}

namespace {

// ANSI SGR sequences: red and green foreground, bold, and reset to plain.
const char* const RED = "\033[31m";
const char* const GREEN = "\033[32m";
const char* const BOLD = "\033[1m";
const char* const PLAIN = "\033[0m";

// Indents each line by four spaces. Only once a line starting with "--- expected" has been seen
// are later lines starting with - or + tinted, so input or status lines above the diff stay plain.
// That header line is itself tinted red.
std::string indented(const std::string& text, bool colour) {
    std::string out;
    std::size_t start = 0;
    bool inDiff = false;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A text with no final line feed still gets one after its last line.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        // rfind from position 0 tests only for the prefix.
        if (line.rfind("--- expected", 0) == 0) inDiff = true;
        const char* tint = nullptr;
        if (colour && inDiff && !line.empty()) {
            if (line[0] == '-' ) tint = RED;
            else if (line[0] == '+') tint = GREEN;
        }
        out += "    ";
        if (tint != nullptr) out += tint;
        out += line;
        if (tint != nullptr) out += PLAIN;
        out += "\n";
        start = end + 1;
    }
    return out;
}

std::string xml(std::string_view text) { return escaped(text, Escape::Xml); }
// A JSON string is the escaped text between double quotes.
std::string json(std::string_view text) { return "\"" + escaped(text, Escape::Json) + "\""; }

// Only fields that hold a comma, a quote, CR or LF are quoted, with each inner quote doubled: a"b
// becomes "a""b".
std::string csvField(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string seconds(double s) {
    char text[32];
    // Fixed notation with six decimals, so a time is never written in exponent form.
    std::snprintf(text, sizeof text, "%.6f", s);
    return text;
}

}  // namespace

std::string terminalReport(const Exercise& exercise, const SubmissionResult& r, Verbosity verbosity, bool colour) {
    std::string out;
    if (colour) out += BOLD;
    out += r.path + ": " + points(r.score) + "/" + points(exercise.maxPoints());
    if (colour) out += PLAIN;
    if (!r.problem.empty()) out += " (" + r.problem + ")";
    out += "\n";
    if (verbosity == Verbosity::Quiet) return out;
    // The assembler's diagnostics are shown when the submission cannot run, or always under
    // Verbose.
    if (!r.diagnostics.empty() && (!r.problem.empty() || verbosity == Verbosity::Verbose)) out += indented(r.diagnostics, false);
    // A submission that cannot run lists no tests, since each test's report would repeat the same
    // problem.
    if (!r.problem.empty()) return out;
    for (const TestResult& t : r.tests) {
        if (t.passed && verbosity != Verbosity::Verbose) continue;
        out += "  ";
        if (colour) out += t.passed ? GREEN : RED;
        out += t.passed ? "PASS" : "FAIL";
        if (colour) out += PLAIN;
        out += " " + t.test->name + " (" + points(t.points) + "/" + points(t.test->points) + ")\n";
        if (!t.passed) out += indented(t.report, colour);
    }
    return out;
}

std::string summaryLine(const std::vector<SubmissionResult>& results) {
    std::size_t passed = 0;
    // Each bool adds 0 or 1.
    for (const SubmissionResult& r : results) passed += r.allPassed();
    return std::to_string(results.size()) + (results.size() == 1 ? " submission, " : " submissions, ") +
           std::to_string(passed) + " with every test passed\n";
}

std::string junitReport(const Exercise& exercise, const std::vector<SubmissionResult>& results) {
    std::size_t tests = 0, failures = 0;
    for (const SubmissionResult& r : results) {
        // The total counts every test of the exercise for each submission. gradeSubmission builds
        // one result per test, so this matches r.tests.
        tests += exercise.tests.size();
        for (const TestResult& t : r.tests) failures += !t.passed;
    }
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<testsuites name=\"" + xml(exercise.name) + "\" tests=\"" + std::to_string(tests) + "\" failures=\"" +
           std::to_string(failures) + "\">\n";
    for (const SubmissionResult& r : results) {
        std::size_t failed = 0;
        double time = 0;
        for (const TestResult& t : r.tests) {
            failed += !t.passed;
            time += t.seconds;
        }
        out += "  <testsuite name=\"" + xml(r.path) + "\" tests=\"" + std::to_string(r.tests.size()) + "\" failures=\"" +
               std::to_string(failed) + "\" errors=\"0\" time=\"" + seconds(time) + "\">\n";
        out += "    <properties><property name=\"score\" value=\"" + points(r.score) + "\"/><property name=\"max_score\" value=\"" +
               points(exercise.maxPoints()) + "\"/></properties>\n";
        for (const TestResult& t : r.tests) {
            out += "    <testcase name=\"" + xml(t.test->name) + "\" classname=\"" + xml(r.path) + "\" time=\"" +
                   seconds(t.seconds) + "\"";
            if (t.passed) {
                out += "/>\n";
                continue;
            }
            // When the submission cannot run, every test's failure has type "submission" and the
            // problem as its message; errors is written as 0 either way.
            out += ">\n      <failure message=\"" + xml(r.problem.empty() ? "failed" : "cannot run: " + r.problem) +
                   "\" type=\"" + (r.problem.empty() ? "failure" : "submission") + "\">" + xml(t.report) +
                   "</failure>\n    </testcase>\n";
        }
        out += "  </testsuite>\n";
    }
    return out + "</testsuites>\n";
}

std::string gradescopeReport(const Exercise&, const SubmissionResult& r) {
    // The exercise is not used; the score is the submission's rounded total.
    std::string out = "{\n  \"score\": " + points(r.score) + ",\n";
    if (!r.problem.empty())
        out += "  \"output\": " + json("The submission cannot run: " + r.problem + "\n" + r.diagnostics) + ",\n";
    out += "  \"tests\": [";
    for (std::size_t i = 0; i < r.tests.size(); ++i) {
        const TestResult& t = r.tests[i];
        // Each entry after the first is preceded by a comma, so the array has no trailing comma.
        out += i == 0 ? "\n" : ",\n";
        out += "    {\"name\": " + json(t.test->name) + ", \"score\": " + points(t.points) +
               ", \"max_score\": " + points(t.test->points) + ", \"status\": " + (t.passed ? "\"passed\"" : "\"failed\"") +
               ", \"output\": " + json(t.passed ? "passed" : t.report) +
               ", \"visibility\": " + (t.test->hidden ? "\"after_published\"" : "\"visible\"") + "}";
    }
    return out + "\n  ]\n}\n";
}

// Rows end in CR LF. Both the header and each row list tests in exercise order, which is the order
// gradeSubmission builds r.tests in.
std::string csvReport(const Exercise& exercise, const std::vector<SubmissionResult>& results) {
    std::string out = "submission,total";
    for (const TestCase& t : exercise.tests) out += "," + csvField(t.name + " (" + points(t.points) + ")");
    out += "\r\n";
    for (const SubmissionResult& r : results) {
        out += csvField(r.path) + "," + points(r.score);
        for (const TestResult& t : r.tests) out += "," + points(t.points);
        out += "\r\n";
    }
    return out;
}

}  // namespace grade

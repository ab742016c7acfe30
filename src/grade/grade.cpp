/*
 * Grades submissions. For each test, runProgram runs the code, and the output is compared as the
 * test's Match says. Status, cells and step count are checked too. A failure gets a plain-text
 * report, plus the checks' explanation from explainRun while the submission's budget of watched
 * steps lasts. gradeSubmission runs the tests in exercise order and passes one budget through them
 * all, so earlier failing tests are explained first. gradeAll hands out submissions to threads
 * through an atomic index, stores each result at its own index and passes the results to the
 * callback in their original order under a mutex.
 */
#include "grade/grade.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "grade/compare.hpp"
#include "grade/explain.hpp"

namespace grade {

bool SubmissionResult::allPassed() const {
    // A submission that cannot run passes nothing. One with no problem and no tests counts as
    // having passed them all.
    if (!problem.empty()) return false;
    for (const TestResult& t : tests)
        if (!t.passed) return false;
    return true;
}

namespace {

// What a failure shows stays short, whatever the program wrote: at most
// this many lines of input, output or diff, each of at most so many bytes.
constexpr std::size_t SHOWN_LINES = 100;
constexpr std::size_t SHOWN_LINE_BYTES = 300;

// The text cut to SHOWN_LINES lines of SHOWN_LINE_BYTES, saying what was left out.
std::string clipped(std::string_view text) {
    // Walks the text one line at a time, keeping each line's line feed. From the 101st line on,
    // nothing more is copied and the remaining line feeds are counted instead. For example, 150
    // lines that each end in a line feed give 100 lines and "... (50 more lines)".
    std::string out;
    std::size_t start = 0, lines = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line with no line feed is taken up to the text's last byte, so the substring
        // below ends there.
        if (end == std::string_view::npos) end = text.size() - 1;
        if (++lines > SHOWN_LINES) {
            std::size_t rest = 0;
            for (std::size_t i = start; i < text.size(); ++i) rest += text[i] == '\n';
            return out + "... (" + std::to_string(rest) + " more lines)\n";
        }
        const std::string_view line = text.substr(start, end + 1 - start);
        // A 350-byte line plus its line feed is 351 bytes: it keeps 300 and notes "51 more bytes".
        // The note ends in its own line feed, which stands in for the one cut off.
        if (line.size() > SHOWN_LINE_BYTES) {
            out.append(line.substr(0, SHOWN_LINE_BYTES));
            out += "... (" + std::to_string(line.size() - SHOWN_LINE_BYTES) + " more bytes)\n";
        } else {
            out.append(line);
        }
        start = end + 1;
    }
    return out;
}

// The input as a program would read it, each line shown after "  | ".
std::string quotedLines(std::string_view text) {
    // Splits on line feeds without keeping them and shows each line through visible. A final line
    // without a line feed still appears, and empty input is shown as "(none)".
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        out += "  | " + visible(text.substr(start, end - start)) + "\n";
        start = end + 1;
    }
    // The clipping is done after quoting, so the 300-byte cut counts the "  | " prefix and the
    // visible form, not the raw bytes.
    return out.empty() ? "  (none)\n" : clipped(out);
}

// Returns the value of the limit the run hit, taken from the test's limits; %g writes 5.0 as "5
// seconds". Any ending that is not a limit gives "".
std::string limitValue(Ending ending, const Limits& limits) {
    switch (ending) {
    case Ending::StepLimit: return std::to_string(limits.steps) + " steps";
    case Ending::TimeLimit: {
        char text[32];
        std::snprintf(text, sizeof text, "%g seconds", limits.seconds);
        return text;
    }
    case Ending::OutputLimit: return std::to_string(limits.outputBytes) + " bytes";
    case Ending::MemoryLimit: return std::to_string(limits.memoryBytes) + " bytes of stack";
    default: return "";
    }
}

std::string statusLine(const RunOutcome& run, const Submission& s, const Limits& limits) {
    std::string line;
    // After a limit, the report names which limit and its value, the place of the next instruction
    // when s.where finds one, and the steps taken.
    if (isLimit(run.ending)) {
        line = "stopped at " + std::string(limitName(run.ending)) + " (" + limitValue(run.ending, limits) + ")";
        const std::string where = s.where(run.instruction);
        if (!where.empty()) line += " at " + where;
        return line + " after " + std::to_string(run.steps) + " steps\n";
    }
    line = "ended with status " + std::to_string(run.status);
    // Otherwise it gives the exit status, plus the error's message or the unmatched RETURN, each
    // with its place.
    if (run.ending == Ending::Error) line += " (" + run.message + " — " + s.where(run.instruction) + ")";
    if (run.ending == Ending::Return) line += " (RETURN with no call pending at " + s.where(run.instruction) + ")";
    return line + "\n";
}

// `checkedSteps`: what is left of the submission's steps watched by the checks.
TestResult gradeTest(const TestCase& test, const Submission& s, uint64_t& checkedSteps) {
    TestResult r;
    r.test = &test;
    std::string report;
    // A submission that cannot run gets its problem as the report, with ran left false and no
    // points.
    if (!s.problem.empty()) {
        r.report = "the submission cannot run: " + s.problem + "\n" + s.diagnostics;
        return r;
    }
    std::vector<uint32_t> wanted;
    std::string cellProblems;
    // One wanted index is pushed per check, so r.run.cells[i] lines up with test.cells[i]. An
    // unknown name still takes slot 0 to keep that alignment; it is reported rather than compared.
    for (const CellCheck& c : test.cells) {
        if (c.index) {
            wanted.push_back(*c.index);
        } else if (auto n = s.cellNamed(c.name)) {
            wanted.push_back(*n);
        } else {
            wanted.push_back(0);
            cellProblems += "cell '" + c.name + "' is not named in the submission (" +
                            (s.listing ? "no .cell " + c.name : std::string("a program file names no cells")) + ")\n";
        }
    }
    const auto started = std::chrono::steady_clock::now();
    r.run = runProgram(s.code, test.input, test.limits, wanted);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    r.ran = true;

    bool ok = true;
    const bool outputOk = outputMatches(test.match, test.expected, r.run.output);
    // A run stopped by a limit fails the status check even when the test expects 1, because
    // runProgram sets the status of a limited run to 1.
    const bool statusOk = !isLimit(r.run.ending) && r.run.status == test.status;
    if (!outputOk) {
        ok = false;
        // A regular expression has no first differing byte, so firstDifference stays -1. For a
        // hidden test, only the verdict is written.
        if (test.match == Match::Regex) {
            r.firstDifference = -1;
            if (!test.hidden) {
                report += "the output does not match the regular expression " + visible(test.expected) + "\n";
                report += "output:\n" + quotedLines(r.run.output);
            } else {
                report += "the output does not match\n";
            }
        } else {
            // Trimmed matching compares the trimmed texts, so the byte offset and the diff refer
            // to the trimmed forms, not to the raw output.
            const std::string expected = test.match == Match::Trimmed ? trimmed(test.expected) : test.expected;
            const std::string actual = test.match == Match::Trimmed ? trimmed(r.run.output) : r.run.output;
            r.firstDifference = firstDifference(expected, actual);
            report += "the output differs from the expected one" +
                      std::string(test.match == Match::Trimmed ? " (trailing blanks aside)" : "") + " at byte " +
                      std::to_string(r.firstDifference) + "\n";
            if (!test.hidden) {
                r.diff = clipped(unifiedDiff(expected, actual));
                report += r.diff;
            }
        }
    }
    if (!statusOk) {
        ok = false;
        report += statusLine(r.run, s, test.limits);
        // After a limit, the expected status is not named, because the run never reached an exit
        // of its own.
        if (!isLimit(r.run.ending)) report += "expected status " + std::to_string(test.status) + "\n";
    }
    for (std::size_t i = 0; i < test.cells.size(); ++i) {
        const CellCheck& c = test.cells[i];
        // Unknown names were reported already; their slot-0 value is not compared.
        if (!c.index && !s.cellNamed(c.name)) continue;
        if (r.run.cells[i] != c.value) {
            ok = false;
            report += "cell " + c.key + " holds " + std::to_string(r.run.cells[i]) + ", expected " +
                      std::to_string(c.value) + "\n";
        }
    }
    if (!cellProblems.empty()) {
        ok = false;
        report += cellProblems;
    }
    if (test.maxSteps && r.run.steps > *test.maxSteps) {
        ok = false;
        report += "took " + std::to_string(r.run.steps) + " steps, at most " + std::to_string(*test.maxSteps) +
                  " allowed\n";
    }
    // The output is not kept: a class of any size fits in memory.
    r.run.output = std::string();
    r.passed = ok;
    if (ok) {
        r.points = test.points;
    } else {
        // The status line leads the report only when the status itself was right; otherwise it is
        // already in the report among the failures.
        std::string head = test.hidden ? "input: hidden\n" : "input:\n" + quotedLines(test.input);
        if (statusOk) head += statusLine(r.run, s, test.limits);
        r.report = head + report;
        // What the checks make of the run, as b21dbg --check would say it.
        // (one more: the instruction that stopped the run, when one did)
        const uint64_t watched = std::min(r.run.steps + 1, checkedSteps);
        // The budget shrinks by what this test may watch, so later failing tests get less, and at
        // 0 explainRun returns "" at once. For example, a run of 30,000 steps takes 30,001 of
        // 100,000, leaving 69,999.
        checkedSteps -= watched;
        r.checks = explainRun(s, test.input, test.limits, watched);
        if (!r.checks.empty()) r.report += "checks:\n" + r.checks;
    }
    return r;
}

}  // namespace

SubmissionResult gradeSubmission(const Exercise& exercise, const Submission& s) {
    SubmissionResult result;
    result.path = s.path;
    result.problem = s.problem;
    result.diagnostics = s.diagnostics;
    // The budget covers the whole submission, not each test.
    uint64_t checkedSteps = CHECKED_STEPS_PER_SUBMISSION;
    for (const TestCase& t : exercise.tests) {
        result.tests.push_back(gradeTest(t, s, checkedSteps));
        result.score += result.tests.back().points;
    }
    // Sums of fractions of a point are shown to two places; keep them exact there.
    result.score = std::round(result.score * 1e6) / 1e6;
    return result;
}

std::vector<SubmissionResult> gradeAll(const Exercise& exercise, const std::vector<Found>& found, unsigned jobs,
                                       const std::optional<std::string>& standardInput,
                                       const std::function<void(const SubmissionResult&)>& graded) {
    // results is filled by index and done marks the indexes that are ready. Both are touched only
    // under the lock.
    std::vector<SubmissionResult> results(found.size());
    std::vector<char> done(found.size(), 0);
    std::size_t told = 0;  // results handed to `graded` so far
    std::mutex telling;
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // Each thread claims the next unclaimed index with fetch_add, so each submission is graded
        // exactly once, by whichever thread claims it.
        for (std::size_t i; (i = next.fetch_add(1)) < found.size();) {
            // Only a "-" path found without a problem is given the caller's standard-input text.
            const bool dash = found[i].path == "-" && found[i].problem.empty();
            SubmissionResult result = gradeSubmission(exercise, loadSubmission(found[i], dash ? standardInput : std::nullopt));
            // Storing a result and calling graded happen under one lock, so graded is called by
            // one thread at a time.
            const std::lock_guard<std::mutex> hold(telling);
            results[i] = std::move(result);
            done[i] = 1;
            // Passes on every ready result from told onward and stops at the first one still being
            // graded. For example, with 0 and 2 done, finishing 1 tells 1 and then 2.
            for (; told < found.size() && done[told]; ++told)
                if (graded) graded(results[told]);
        }
    };
    if (!runsInParallel()) jobs = 1;
    // This keeps at least one thread and at most one per submission; with no submissions, jobs is
    // 1 and work finds nothing to do.
    jobs = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(found.size())));
    std::vector<std::thread> threads;
    for (unsigned j = 1; j < jobs; ++j) threads.emplace_back(work);
    // The calling thread works as well, so only jobs - 1 threads are started above.
    work();
    for (std::thread& t : threads) t.join();
    return results;
}

}  // namespace grade

// b21test EXERCISE SUBMISSION...: grades submissions against an exercise file.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "grade/exercise.hpp"
#include "grade/grade.hpp"
#include "grade/report.hpp"
#include "grade/submission.hpp"
#include "support/cli.hpp"
#include "support/input_file.hpp"

namespace {

// Holds the name and help text given to cli::parse and to every usage error and report below.
const cli::Program PROGRAM = {
    "b21test",
    "usage: b21test [OPTION]... EXERCISE SUBMISSION...\n"
    "       b21test --init NAME\n"
    "Runs every test of the exercise file EXERCISE on each SUBMISSION: a listing\n"
    "(.asm), a program file (.b21), or a folder of them.\n"
    "\n"
    "  -j, --jobs N       grade on N threads (default: every core)\n"
    "      --junit FILE   write JUnit XML: a test suite per submission\n"
    "      --json FILE    write Gradescope's results.json (one submission)\n"
    "      --csv FILE     write a grade book: a row per submission\n"
    "      --seed N       seed RAND with N in every test\n"
    "  -q, --quiet        one line per submission\n"
    "  -v, --verbose      every test, passed or not, and assembler warnings\n"
    "      --init NAME    write a starter exercise file NAME.toml (- for standard output)\n"
    "  -h, --help         show this help and exit\n"
    "      --version      show the version and exit\n"
    "\n"
    "EXERCISE or one SUBMISSION may be -, standard input; FILE - is standard output.\n"
    "The exercise file's format is in b21test(5).\n"
    "Exit status: 0 when every test of every submission passed, 1 when any failed,\n"
    "2 for a usage error, an error in the exercise file or a report not written.\n"};

const cli::Option JOBS = {'j', "jobs", true};
const cli::Option JUNIT = {0, "junit", true};
const cli::Option JSON = {0, "json", true};
const cli::Option CSV = {0, "csv", true};
const cli::Option SEED = {0, "seed", true};
const cli::Option QUIET = {'q', "quiet", false};
const cli::Option VERBOSE = {'v', "verbose", false};
const cli::Option INIT = {0, "init", true};
// Only these options, with the built-in -h, --help and --version, are accepted; each is looked up
// with args.last.
const cli::Option OPTIONS[] = {JOBS, JUNIT, JSON, CSV, SEED, QUIET, VERBOSE, INIT};

// The option's value as a whole number from least to most, or nothing
// after a usage error (whose status is then in *status).
std::optional<unsigned long long> wholeNumber(const std::string& text, const char* option, unsigned long long least,
                                              unsigned long long most, int* status) {
    // Returns the value only when the whole text is a decimal number in [least, most]; otherwise
    // it reports a usage error and stores that error's status in *status.
    char* end = nullptr;
    // errno is cleared first, so a later ERANGE can only come from this call: strtoull overflowed.
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // strtoull would take "-1" and wrap it round, so a leading '-' is refused; "12x" fails on
    // *end, and "--jobs 0" fails on least = 1.
    if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || v < least || v > most) {
        *status = cli::usageError(PROGRAM, std::string(option) + " takes a whole number from " + std::to_string(least) +
                                               " to " + std::to_string(most) + ", not '" + text + "'");
        return std::nullopt;
    }
    return v;
}

// Reports any failure of the write or the commit itself; true only when both succeeded.
bool writeFile(const std::string& path, const std::string& text) {
    cli::OutputFile out = cli::OutputFile::create(path);
    if (!out.write(text) || !out.commit()) {
        cli::reportWriteFailure(PROGRAM.name, path, out.error());
        return false;
    }
    return true;
}

// Writes to the buffered stdout; gradeCommand's fflush later catches a failure that shows only at
// flush.
bool writeOut(const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

// Returns 0 when the starter file was written and 2 when it exists already or could not be
// written.
int init(const std::string& name) {
    std::string path = name;
    std::string title = name;
    if (name != "-") {
        // The size test guards the compare: "lab1" becomes path "lab1.toml", title "lab1", while
        // "dir/lab1.toml" keeps its path and gets title "dir/lab1" before the slash is removed.
        if (path.size() < 5 || path.compare(path.size() - 5, 5, ".toml") != 0) path += ".toml";
        else title = name.substr(0, name.size() - 5);
        const std::size_t slash = title.find_last_of('/');
        if (slash != std::string::npos) title = title.substr(slash + 1);
        // An existing file is never overwritten; only the path check is made, with no lock.
        if (::access(path.c_str(), F_OK) == 0) {
            cli::reportFile(PROGRAM.name, path, "already exists; not overwritten");
            return 2;
        }
    } else {
        // Standard output has no name to take a title from, so a fixed one is used.
        title = "exercise";
    }
    return writeFile(path, grade::starterExercise(title)) ? 0 : 2;
}

// Needs at least two operands, which main checks; returns 0 when all passed, 1 when any test
// failed, and 2 for a usage error, an exercise error or an unwritten report.
int gradeCommand(const cli::Arguments& args) {
    const std::string& exerciseFile = args.operands[0];
    const std::vector<std::string> names(args.operands.begin() + 1, args.operands.end());
    // Each "-" adds one (a bool becomes 0 or 1), so "- -" counts 2 and is refused.
    std::size_t dashes = exerciseFile == "-";
    for (const std::string& n : names) dashes += n == "-";
    if (dashes > 1) return cli::usageError(PROGRAM, "standard input (-) can be read once only");

    const InputText text = readInputFile(exerciseFile);
    if (!text.ok()) {
        cli::reportFile(PROGRAM.name, exerciseFile, text.error);
        return 2;
    }
    const std::string shownName = exerciseFile == "-" ? "<stdin>" : exerciseFile;
    grade::ParsedExercise parsed = grade::parseExercise(text.text, shownName);
    if (!parsed.exercise) {
        for (const grade::ExerciseError& e : parsed.errors) std::fputs(grade::formatError(e).c_str(), stderr);
        return 2;
    }
    grade::Exercise& exercise = *parsed.exercise;
    int status = 0;
    if (const std::string* seed = args.last(SEED)) {
        const auto n = wholeNumber(*seed, "--seed", 0, UINT32_MAX, &status);
        if (!n) return status;
        // --seed replaces the seed in every test's limits, so every test of every submission gets
        // the same seed.
        for (grade::TestCase& t : exercise.tests) t.limits.seed = static_cast<uint32_t>(*n);
    }
    // hardware_concurrency may return 0 when unknown, so at least one thread is used.
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    if (const std::string* j = args.last(JOBS)) {
        const auto n = wholeNumber(*j, "--jobs", 1, 4096, &status);
        if (!n) return status;
        jobs = static_cast<unsigned>(*n);
    }

    const std::vector<grade::Found> found = grade::findSubmissions(names);
    const std::string* json = args.last(JSON);
    // Checked after findSubmissions, because a folder operand may expand to several submissions.
    if (json != nullptr && found.size() != 1)
        return cli::usageError(PROGRAM, "--json writes the results of one submission; " + std::to_string(found.size()) +
                                            " were found");
    std::optional<std::string> standardInput;
    // Standard input is read once here and passed to gradeAll; a failed read leaves it as empty
    // text.
    for (const grade::Found& f : found) {
        if (f.path != "-") continue;
        const InputText in = readInputFile("-");
        standardInput = in.ok() ? in.text : std::string();
    }

    grade::Verbosity verbosity = grade::Verbosity::Normal;
    // Goes in the order the options were given, so the later of -q and -v wins.
    for (const cli::Arguments::Given& g : args.options) {
        if (g.option->shortName == 'q') verbosity = grade::Verbosity::Quiet;
        if (g.option->shortName == 'v') verbosity = grade::Verbosity::Verbose;
    }
    const char* term = std::getenv("TERM");
    // Colour is used only on a terminal with NO_COLOR unset and TERM other than "dumb".
    const bool colour = ::isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr &&
                        !(term != nullptr && std::strcmp(term, "dumb") == 0);
    bool written = true;
    bool allPassed = true;
    // Each submission is shown as soon as it and those before it are graded.
    const std::vector<grade::SubmissionResult> results =
        grade::gradeAll(exercise, found, jobs, standardInput, [&](const grade::SubmissionResult& r) {
            // writeOut is called before `&& written`, so every report is still tried after one
            // write fails.
            written = writeOut(grade::terminalReport(exercise, r, verbosity, colour)) && written;
            allPassed = allPassed && r.allPassed();
        });
    // One submission needs no summary; zero or several get one.
    if (results.size() != 1) written = writeOut(grade::summaryLine(results)) && written;
    // Buffered output can fail only at the flush, so errno describes either that failure or the
    // last failed fwrite.
    if (std::fflush(stdout) != 0 || !written) {
        cli::reportWriteFailure(PROGRAM.name, "-", std::strerror(errno));
        return 2;
    }
    bool reports = true;
    // The three reports come after the terminal output, and each one is tried even if an earlier
    // one failed.
    if (const std::string* f = args.last(JUNIT)) reports = writeFile(*f, grade::junitReport(exercise, results)) && reports;
    if (json != nullptr) reports = writeFile(*json, grade::gradescopeReport(exercise, results.front())) && reports;
    if (const std::string* f = args.last(CSV)) reports = writeFile(*f, grade::csvReport(exercise, results)) && reports;
    if (!reports) return 2;
    // Report failures take precedence: status 1 for failed tests comes only when every report was
    // written.
    return allPassed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    cli::reportSignalsAsWriteFailures();
    const cli::Arguments args = cli::parse(PROGRAM, OPTIONS, argc, argv);
    if (args.finished) return *args.finished;
    try {
        // --init excludes every other operand and grades nothing.
        if (const std::string* name = args.last(INIT)) {
            if (!args.operands.empty()) return cli::usageError(PROGRAM, "--init takes no other arguments");
            return init(*name);
        }
        if (args.operands.empty()) return cli::usageError(PROGRAM, "no EXERCISE given");
        if (args.operands.size() < 2) return cli::usageError(PROGRAM, "no SUBMISSION given");
        return gradeCommand(args);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "b21test: %s\n", std::strerror(ENOMEM));
        return 2;
    }
}

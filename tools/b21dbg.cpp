// b21dbg [OPTIONS] PROGRAM: runs a program or a listing under the debugger.
#include <cstdint>
#include <optional>
#include <string>

#include "dbg/debugger.hpp"
#include "dbg/text.hpp"
#include "support/cli.hpp"

namespace {

// Holds the name and help text used by cli::parse and by every usage error below.
const cli::Program TOOL = {
    "b21dbg",
    "usage: b21dbg [OPTIONS] PROGRAM\n"
    "Runs PROGRAM under the debugger: a program file, or a listing (a name ending\n"
    "in .asm, or text that reads as one) assembled in memory so that source lines\n"
    "and names are known. PROGRAM - reads standard input.\n"
    "\n"
    "Run straight through, no prompt (unless -x or --batch is given too):\n"
    "  --trace[=FILE]    one line per instruction run, to standard error or FILE\n"
    "  --max-steps N     stop after N instructions (status 3)\n"
    "  --seed N          seed RAND with N instead of the clock\n"
    "  --dump            at the end, write the machine's state to standard error\n"
    "  --input FILE      the program reads FILE as its standard input\n"
    "  --profile[=FILE]  at the end, counts per line and label to standard error, or as JSON to FILE\n"
    "  --coverage=FILE   write (or add to) an lcov tracefile FILE\n"
    "  --folded=FILE     write the steps per call path to FILE, as flame-graph tools read them\n"
    "  --check           report mistakes the run shows (unset cells, endless loops, ...)\n"
    "Commands:\n"
    "  -x FILE           read commands from FILE first\n"
    "  --batch           end after the commands of -x FILE (or of standard input)\n"
    "  --history N       keep the last N instructions for reverse execution (default 1000000)\n"
    "Listings:\n"
    "  -I DIR            look for .include files in DIR too (may be repeated)\n"
    "  -h, --help        this help\n"
    "      --version     the version\n"
    "\n"
    "Exit status: the program's, as b21 ends it (0, or 1 on an error), or in a\n"
    "command session its last run's (0 while it has not ended); 3 when the step\n"
    "limit stopped the run; 1 when a file cannot be read or written or the\n"
    "listing has errors; 2 on a usage error; 128+N when signal N ends it.\n"};

// The fourth field is given only for --trace and --profile, the two options whose help shows an
// optional =FILE; parse tells "--trace" apart from "--trace=" through given.hasValue.
const cli::Option TRACE = {0, "trace", false, true};
const cli::Option MAX_STEPS = {0, "max-steps", true};
const cli::Option SEED = {0, "seed", true};
const cli::Option DUMP = {0, "dump", false};
const cli::Option INPUT_FILE = {0, "input", true};
const cli::Option COMMANDS = {'x', "", true};
const cli::Option BATCH = {0, "batch", false};
const cli::Option HISTORY = {0, "history", true};
const cli::Option INCLUDE = {'I', "", true};
const cli::Option PROFILE = {0, "profile", false, true};
const cli::Option COVERAGE = {0, "coverage", true};
const cli::Option FOLDED = {0, "folded", true};
const cli::Option CHECK = {0, "check", false};
// Only these options, with the built-in -h, --help and --version, are accepted; each is matched
// back to its entry through `is`.
const cli::Option OPTIONS[] = {TRACE, MAX_STEPS, SEED, DUMP, INPUT_FILE, COMMANDS, BATCH, HISTORY, INCLUDE,
                               PROFILE, COVERAGE, FOLDED, CHECK};

// Compares both names, because most of these options share the short name 0, and -I and -x share
// the empty long name.
bool is(const cli::Arguments::Given& given, const cli::Option& option) {
    return given.option->shortName == option.shortName && given.option->longName == option.longName;
}

// Reads the command line into `o`; the status to end with when it was
// answered (--help, --version) or refused.
std::optional<int> parse(int argc, char** argv, dbg::Options& o) {
    // A finished status means cli::parse already answered --help or --version, or refused the
    // command line.
    const cli::Arguments args = cli::parse(TOOL, OPTIONS, argc, argv);
    if (args.finished) return args.finished;
    if (args.operands.empty()) return cli::usageError(TOOL, "no PROGRAM given");
    if (args.operands.size() > 1) return cli::usageError(TOOL, "one PROGRAM only");
    o.program = args.operands.front();
    for (const cli::Arguments::Given& given : args.options) {
        // Reads given.value as a number from 0 to max; an empty optional means the text was not
        // one.
        auto number = [&](uint64_t max) { return dbg::number(given.value, max); };
        // Builds the message from the long name, so it serves only --max-steps, --seed and
        // --history, which all have one.
        auto notANumber = [&](uint64_t max) {
            return cli::usageError(TOOL, "option '--" + std::string(given.option->longName) + "' needs a number from 0 to " +
                                             std::to_string(max));
        };
        if (is(given, TRACE)) {
            o.trace = true;
            // With no value, traceFile is empty; the help says the trace then goes to standard
            // error.
            o.traceFile = given.value;
            // "--trace=" is refused, since it names a file with no name; plain "--trace" has no
            // value and is accepted.
            if (given.hasValue && given.value.empty()) return cli::usageError(TOOL, "option '--trace=' needs a file name");
        } else if (is(given, MAX_STEPS)) {
            // Allows up to INT64_MAX (9223372036854775807), so the count also fits a signed 64-bit
            // value.
            const auto n = number(static_cast<uint64_t>(INT64_MAX));
            if (!n) return notANumber(static_cast<uint64_t>(INT64_MAX));
            o.maxSteps = *n;
        } else if (is(given, SEED)) {
            const auto n = number(UINT32_MAX);
            if (!n) return notANumber(UINT32_MAX);
            // The limit of UINT32_MAX lets the cast to unsigned keep every accepted seed
            // unchanged.
            o.seed = static_cast<unsigned>(*n);
        } else if (is(given, HISTORY)) {
            const auto n = number(SIZE_MAX);
            if (!n) return notANumber(SIZE_MAX);
            // Any size_t is accepted; --history 0 keeps no instructions for reverse execution.
            o.history = static_cast<std::size_t>(*n);
        } else if (is(given, DUMP)) {
            o.dump = true;
        } else if (is(given, INPUT_FILE)) {
            // "-" is stored as the empty string, so "--input -" leaves inputFile as it would be
            // with an empty name.
            o.inputFile = given.value == "-" ? "" : given.value;
        } else if (is(given, COMMANDS)) {
            o.commandFile = given.value;
        } else if (is(given, BATCH)) {
            o.batch = true;
        } else if (is(given, INCLUDE)) {
            // -I adds to the list on each use, while a repeated value option such as --seed keeps
            // its last value.
            o.includeDirs.push_back(given.value);
        } else if (is(given, PROFILE)) {
            o.instruments.profile = true;
            o.instruments.profileFile = given.value;
            // "--profile=" with nothing after it is refused like "--trace="; plain "--profile"
            // leaves profileFile empty.
            if (given.hasValue && given.value.empty()) return cli::usageError(TOOL, "option '--profile=' needs a file name");
        } else if (is(given, COVERAGE)) {
            o.instruments.coverageFile = given.value;
        } else if (is(given, FOLDED)) {
            o.instruments.foldedFile = given.value;
        } else if (is(given, CHECK)) {
            o.instruments.check = true;
        }
    }
    // No status means the options are complete and main goes on to debug the program.
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away, or a file size limit, is a failed write.
    cli::reportSignalsAsWriteFailures();
    dbg::Options options;
    // Help, version and usage errors end here with parse's status, before the debugger starts.
    if (const std::optional<int> status = parse(argc, argv, options)) return *status;
    // From here on, dbg::debug alone decides the exit status, as the help describes it.
    return dbg::debug(options);
}

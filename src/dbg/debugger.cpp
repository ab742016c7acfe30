#include "dbg/debugger.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "asm/assembler.hpp"
#include "support/cli.hpp"
#include "support/input_file.hpp"
#include "vm/console.hpp"
#include "isa/format.hpp"
#include "vm/loader.hpp"
#include "vm/machine.hpp"
#include "vm/stack.hpp"
#include "step/step.hpp"
#include "prof/run.hpp"

#ifdef B21_READLINE
#include <readline/history.h>
#include <readline/readline.h>
#undef RETURN  // readline's name for a key; here it is an instruction
#endif

using namespace std::string_view_literals;

namespace {

// The machine the debugger runs.
Machine& M() {
    static Machine machine;
    return machine;
}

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
const cli::Option OPTIONS[] = {TRACE, MAX_STEPS, SEED, DUMP, INPUT_FILE, COMMANDS, BATCH, HISTORY, INCLUDE,
                               PROFILE, COVERAGE, FOLDED, CHECK};

struct Options {
    std::string program;
    bool trace = false;
    std::string traceFile;
    std::optional<uint64_t> maxSteps;
    std::optional<unsigned> seed;
    bool dump = false;
    std::string inputFile;
    std::string commandFile;
    bool batch = false;
    std::size_t history = 1'000'000;
    std::vector<std::string> includeDirs;
    prof::Options instruments;  // --profile, --coverage, --folded, --check
};

// "1 instruction", "2 instructions".
std::string counted(uint64_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::optional<uint64_t> number(std::string_view text, uint64_t max) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || value > max) return std::nullopt;
    return value;
}

// The listing or program file being debugged, and what is known of it.
struct Program {
    bool listing = false;
    std::string fileName;
    DebugInfo debug;
    SymbolNames names;
    std::vector<std::string_view> text;  // each instruction as written (names kept)
    std::vector<std::string> listed;     // a program file's instructions, which `text` shows
    std::map<std::string, int> labelKeys;
    std::map<std::string, int> cellNumbers;
};

Program PROGRAM;

// "FILE:LINE" for an instruction of a listing, "" otherwise.
std::string sourceOf(uint32_t index) {
    if (!PROGRAM.listing || index >= PROGRAM.debug.instructions.size()) return "";
    return PROGRAM.debug.fileName(index) + ":" + std::to_string(PROGRAM.debug.instructions[index].line);
}

// Where the machine stands, or an instruction: "5 (fact.asm:7): DECR n, 1".
std::string where(int64_t index) {
    if (index < 0 || static_cast<uint64_t>(index) >= M().LENCODE) return "the end of the program";
    const auto i = static_cast<uint32_t>(index);
    const std::string source = sourceOf(i);
    return std::to_string(i) + (source.empty() ? "" : " (" + source + ")") + ": " + std::string(PROGRAM.text[i]);
}

void escaped(std::string& out, std::string_view bytes) {
    static const char HEX[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : bytes) {
        if (c == '\n') out += "\\n"sv;
        else if (c == '"' || c == '\\') (out += '\\') += static_cast<char>(c);
        else if (c < 32 || c >= 127) (((out += "\\x"sv) += HEX[c >> 4]) += HEX[c & 15]);
        else out += static_cast<char>(c);
    }
    out += '"';
}

void appendNumber(std::string& out, int64_t n) {
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, static_cast<std::size_t>(end - digits));
}

// What one instruction changed, as the trace and the stops show it:
// "n: 3 -> 2, push 7, out \"A\"".
void describe(std::string& out, const Changes& c) {
    const std::size_t start = out.size();
    auto separate = [&] {
        if (out.size() > start) out += ", "sv;
    };
    for (const CellChange& cell : c.cells) {
        separate();
        const std::size_t chunk = cell.index / CHUNK_SIZE, position = cell.index % CHUNK_SIZE;
        const std::string& name = PROGRAM.names.cells[position];
        if (chunk != c.chunkBefore) {
            out += "cell "sv;
            appendNumber(out, static_cast<int64_t>(chunk));
            out += ':';
            appendNumber(out, static_cast<int64_t>(position));
        } else if (!name.empty()) {
            out += name;
        } else {
            out += "cell "sv;
            appendNumber(out, static_cast<int64_t>(position));
        }
        out += ": "sv;
        appendNumber(out, cell.before);
        out += " -> "sv;
        appendNumber(out, cell.after);
    }
    if (c.chunkAfter != c.chunkBefore) {
        separate();
        out += "chunk "sv;
        appendNumber(out, c.chunkBefore);
        out += " -> "sv;
        appendNumber(out, c.chunkAfter);
    }
    if (c.pushed) {
        separate();
        out += "push "sv;
        appendNumber(out, *c.pushed);
    }
    if (c.popped) {
        separate();
        out += "pop -> "sv;
        appendNumber(out, *c.popped);
    }
    if (c.called) {
        separate();
        out += "call -> "sv;
        appendNumber(out, c.pointerAfter);
    }
    if (c.returned) {
        separate();
        out += "return -> "sv;
        appendNumber(out, c.pointerAfter);
    }
    // (a M().POINTER left on the instruction itself is a stop, not a jump)
    if (!c.called && !c.returned && c.pointerAfter != static_cast<int64_t>(c.index) + 1 &&
        c.pointerAfter != static_cast<int64_t>(c.index) &&
        static_cast<uint32_t>(c.pointerAfter) < M().LENCODE) {
        separate();
        out += "jump -> "sv;
        appendNumber(out, c.pointerAfter);
    }
    if (c.lineRead) {
        separate();
        out += "in "sv;
        escaped(out, *c.lineRead);
    }
    if (c.draw) {
        separate();
        out += "draw "sv;
        appendNumber(out, *c.draw);
    }
    if (!c.output.empty()) {
        separate();
        out += "out "sv;
        escaped(out, c.output);
    }
}

// The bytes of a file that InputFile opened, one at a time; EOF at its end
// or after a failed read (then error() says why).
class FileBytes {
public:
    explicit FileBytes(InputFile file) : file_(std::move(file)) {}
    int next() {
        if (at_ == end_) {
            at_ = 0;
            end_ = file_.read(buffer_.get(), BLOCK);
            if (end_ == 0) return EOF;
        }
        return static_cast<unsigned char>(buffer_[at_++]);
    }
    const std::string& error() const { return file_.error(); }

private:
    static constexpr std::size_t BLOCK = 1 << 16;
    InputFile file_;
    std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(BLOCK);
    std::size_t at_ = 0, end_ = 0;
};

// Lines from a file (--input, run < FILE), read as standard input is read.
class FileLines : public LineSource {
public:
    explicit FileLines(InputFile file) : bytes_(std::move(file)) {}
    std::string read() override {
        return takeLine([this] { return bytes_.next(); });
    }
    const std::string& error() const { return bytes_.error(); }

private:
    FileBytes bytes_;
};

// A write that failed: the file as the user named it, and the reason.
struct WriteFailed {
    std::string file;
    std::string reason;
};

volatile std::sig_atomic_t ENDING_SIGNAL = 0;  // a signal that ends the run: SIGTERM, SIGHUP (and SIGINT straight through)

// Writes the program's output out; once a signal is ending the run, only
// what the reader takes within a short grace (the rest is dropped).
void deliverOutput() {
    if (ENDING_SIGNAL != 0) M().console.deliverPendingOutput();
    else M().console.flush();
}

// How long a run that a signal ends may still spend writing its trace to a
// reader that does not take it.
constexpr int TRACE_GRACE_MS = 200;

// --trace: one line per instruction, "STEP INDEX [FILE:LINE] TEXT | CHANGES",
// gathered in a large buffer and written to a file descriptor; a write that
// fails throws WriteFailed. A pipe, a FIFO or a terminal may wait for its
// reader: there the trace waits for room with the ending signals let
// through, and once one has arrived it writes only what the reader takes
// within a short grace and drops the rest, so that the signal ends the run.
class Tracer {
public:
    Tracer(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
        struct stat info;
        waits_ = ::isatty(fd) == 1 ||
                 (::fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)));
        prefix_.reserve(M().LENCODE);
        for (uint32_t i = 0; i < M().LENCODE; ++i) {
            const std::string source = sourceOf(i);
            prefix_.push_back(" " + std::to_string(i) + (source.empty() ? "" : " " + source) + "  ");
        }
        buffer_.reserve(1 << 17);
    }
    // `step` counts the instruction just run, as the engine counts steps.
    void operator()(const Changes& c, uint64_t step) {
        appendNumber(buffer_, static_cast<int64_t>(step));
        buffer_ += prefix_[c.index];
        buffer_ += PROGRAM.text[c.index];
        const std::size_t mark = buffer_.size();
        buffer_ += "  | "sv;
        const std::size_t before = buffer_.size();
        describe(buffer_, c);
        if (buffer_.size() == before) buffer_.resize(mark);
        buffer_ += '\n';
        if (buffer_.size() >= (1 << 16)) flush();
    }
    void flush() {
        sigset_t ending, before;
        sigemptyset(&ending);
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, signal);
        ::sigprocmask(SIG_BLOCK, &ending, &before);
        std::size_t done = 0;
        int error = 0;
        timespec graceEnd{};
        while (done < buffer_.size() && error == 0) {
            std::size_t chunk = buffer_.size() - done;
            if (waits_) {
                pollfd room{fd_, POLLOUT, 0};
                if (ENDING_SIGNAL != 0) {
                    // No more waiting than the grace: the signal ends the run.
                    timespec now;
                    ::clock_gettime(CLOCK_MONOTONIC, &now);
                    if (graceEnd.tv_sec == 0) graceEnd = {now.tv_sec, now.tv_nsec + TRACE_GRACE_MS * 1'000'000L};
                    const long left = (graceEnd.tv_sec - now.tv_sec) * 1000 + (graceEnd.tv_nsec - now.tv_nsec) / 1'000'000;
                    if (left <= 0 || ::poll(&room, 1, static_cast<int>(left)) <= 0 || (room.revents & POLLOUT) == 0) break;
                } else if (::ppoll(&room, 1, nullptr, &before) < 0) {
                    continue;  // a signal: seen above
                }
                chunk = std::min<std::size_t>(chunk, PIPE_BUF);
            }
            const ssize_t n = ::write(fd_, buffer_.data() + done, chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) error = n < 0 ? errno : EIO;
            else done += static_cast<std::size_t>(n);
        }
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        buffer_.clear();
        if (error != 0) throw WriteFailed{name_, std::strerror(error)};
    }

private:
    int fd_;
    std::string name_;
    bool waits_ = false;  // the descriptor may wait for a reader
    std::vector<std::string> prefix_;
    std::string buffer_;
};

// Opens the trace file for writing. A FIFO that no one reads yet is waited
// for, after saying so. -1 with `error` set when it cannot be opened.
int openTrace(const std::string& path, std::string& error) {
    struct stat info;
    int fd;
    if (::stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)) {
        fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENXIO) {
            std::fprintf(stderr, "b21dbg: waiting for a reader of %s\n", path.c_str());
            do fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            while (fd < 0 && errno == EINTR);
        } else if (fd >= 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        }
    } else {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    }
    if (fd < 0) error = std::strerror(errno);
    return fd;
}

bool endsWithAsm(std::string_view name) {
    if (name.size() < 4) return false;
    std::string tail(name.substr(name.size() - 4));
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".asm";
}

// Reads the program file as b21 does, or assembles the listing: a name
// ending in .asm, or a text that reads as a listing. Returns the status to
// end with when it cannot be run.
std::optional<int> load(const Options& o) {
    const InputText in = readInputFile(o.program);
    if (!in.ok()) {
        cli::reportFile("b21dbg", o.program, in.error);
        return 1;
    }
    const std::string fileName = o.program == "-" ? "<stdin>" : o.program;
    const std::string& text = in.text;
    PROGRAM.fileName = fileName;
    PROGRAM.listing = endsWithAsm(fileName) || (!looksLikeProgramFile(text) && looksLikeListing(text));
    if (PROGRAM.listing) {
        AssembleOptions options;
        options.includeDirs = o.includeDirs;
        Assembled assembled = assemble(text, fileName, options);
        if (!assembled.errors.empty()) {
            for (const AsmError& d : diagnosticsInOrder(assembled)) std::fputs(formatDiagnostic(d).c_str(), stderr);
            return 1;
        }
        PROGRAM.debug = std::move(assembled.debug);
        PROGRAM.names = symbolNames(PROGRAM.debug);
        for (const auto& [key, name] : PROGRAM.debug.labels) PROGRAM.labelKeys[name] = key;
        for (const auto& [name, cell] : PROGRAM.debug.cells) PROGRAM.cellNumbers[name] = cell;
        M().load(loadProg(assembled.bits));
        // The instructions of one line (a PRINTS, an expansion's) share its text.
        PROGRAM.text.reserve(PROGRAM.debug.instructions.size());
        for (std::size_t i = 0; i < PROGRAM.debug.instructions.size(); ++i) {
            const SourceLocation& at = PROGRAM.debug.instructions[i];
            const bool same = i > 0 && PROGRAM.debug.instructions[i - 1].file == at.file && PROGRAM.debug.instructions[i - 1].line == at.line;
            PROGRAM.text.push_back(same ? PROGRAM.text.back() : PROGRAM.debug.text(i));
        }
    } else {
        M().load(loadProg(text));
        // As b21: the first opcode outside the table refuses the program.
        if (const int64_t invalid = firstInvalidOpcode(M().CODE); invalid >= 0) {
            M().console.writeLine(invalidOpcodeMessage(M().CODE, static_cast<std::size_t>(invalid)));
            return 1;
        }
        PROGRAM.listed.reserve(M().LENCODE);
        for (uint32_t i = 0; i < M().LENCODE; ++i) PROGRAM.listed.push_back(instructionText(M().CODE[i]));
        PROGRAM.text.assign(PROGRAM.listed.begin(), PROGRAM.listed.end());
    }
    return std::nullopt;
}

void dumpState(const Stepper& engine) {
    std::string out = "chunk " + std::to_string(M().CHUNK) + "\npointer " + std::to_string(M().POINTER) + "\nsteps " +
                      std::to_string(engine.steps()) + "\nstack (top first):";
    for (std::size_t i = 0; i < stackDepth(M().STACK); ++i) out += " " + std::to_string(stackAt(M().STACK, i));
    if (isEmpty(M().STACK)) out += " empty";
    out += "\ncalls (top first):";
    if (isEmpty(M().CALLS)) out += " empty";
    out += "\n";
    for (std::size_t i = 0; i < stackDepth(M().CALLS); ++i) out += "  " + where(stackAt(M().CALLS, i)) + "\n";
    out += "non-zero cells:\n";
    for (std::size_t chunk = 0; chunk < MEMORY_SIZE / CHUNK_SIZE; ++chunk) {
        bool any = false;
        for (std::size_t position = 0; position < CHUNK_SIZE; ++position) {
            const uint8_t value = M().MEMOIRE[chunk * CHUNK_SIZE + position];
            if (value == 0) continue;
            if (!any) out += "  chunk " + std::to_string(chunk) + ":\n";
            any = true;
            const std::string& name = PROGRAM.names.cells[position];
            out += "    " + std::to_string(position) + (name.empty() ? "" : " " + name) + " = " + std::to_string(value) + "\n";
        }
    }
    std::fputs(out.c_str(), stderr);
}

std::string stepLimitMessage(uint64_t limit) {
    const std::string source = sourceOf(static_cast<uint32_t>(M().POINTER));
    return "step limit " + std::to_string(limit) + " reached at instruction " + std::to_string(M().POINTER) +
           (source.empty() ? "" : " (" + source + ")");
}

// --- the interactive debugger -------------------------------------------

volatile std::sig_atomic_t INTERRUPTED = 0;    // Ctrl-C in a command session
Tracer* TRACER = nullptr;  // the session's trace, written out at each stop

struct Breakpoint {
    int number;
    bool watch;       // a watch on a cell, else a breakpoint
    uint32_t index;   // instruction, or cell
    bool temporary;
    std::string what;
    uint64_t hits = 0;
};

struct Displayed {
    int number;
    std::string cell;
};

// Where commands come from: a line at a time, nothing at their end.
using CommandSource = std::function<std::optional<std::string>()>;

// Commands longer than this are refused, so that a file without line ends
// cannot fill the memory.
constexpr std::size_t COMMAND_MAX_BYTES = 1 << 16;

class Session {
public:
    Session(Stepper& engine, const Options& options, unsigned seed) : engine_(engine), options_(options), seed_(seed) {}

    // Runs commands until quit, the end of the commands or a signal that
    // ends the session.
    void commands(const CommandSource& next);
    void commandsFromTerminal();
    bool ended() const { return quit_; }
    // The last run's: the program's status once it has ended, 3 when the
    // step limit stopped it, else 0.
    int status() const {
        if (engine_.finished() != StopKind::None) return engine_.status();
        return lastStop_ == StopKind::StepLimit ? 3 : 0;
    }

private:
    void execute(const std::string& line);
    void say(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }
    void report(StopKind stop);
    void showWhere();
    void showDisplays();
    std::vector<uint32_t> locations(std::string_view text);
    std::optional<uint32_t> location(std::string_view text);
    std::optional<std::pair<std::size_t, std::string>> cellOf(std::string_view text);
    StopKind go(const std::function<bool()>& until = {});
    void addBreakpoint(std::string_view arg, bool temporary);
    void syncBreakpoints();
    bool lookingAtBreakpoint() const;
    void reverse(std::string_view how, uint64_t count = 1);
    void list(std::string_view arg);
    void backtrace(std::string_view arg);
    void examine(std::string_view arg);
    void run(std::string_view arg);
    void setVariable(std::string_view assignment);

    Stepper& engine_;
    const Options& options_;
    unsigned seed_;
    StopKind lastStop_ = StopKind::None;
    std::string redirect_;                // run < FILE: the file, for every later run too
    std::unique_ptr<FileLines> redirected_;
    std::vector<Breakpoint> breakpoints_;
    std::vector<Displayed> displays_;
    int nextNumber_ = 1;
    int nextDisplay_ = 1;
    bool quit_ = false;
    std::string last_;
};

std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    std::istringstream s{std::string(line)};
    for (std::string w; s >> w;) out.push_back(w);
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The file of the listing a name given to `break` means: its name as the
// assembler knew it, or the last parts of that name ("inc.asm" for
// "lib/inc.asm"); -1 when none.
int sourceFileNamed(const std::string& name) {
    const std::filesystem::path wanted = std::filesystem::path(name).lexically_normal();
    for (std::size_t f = 0; f < PROGRAM.debug.files.size(); ++f) {
        const std::filesystem::path known = std::filesystem::path(PROGRAM.debug.files[f].name).lexically_normal();
        auto k = known.end(), w = wanted.end();
        while (k != known.begin() && w != wanted.begin() && *std::prev(k) == *std::prev(w)) --k, --w;
        std::error_code ignored;
        if ((w == wanted.begin() && !wanted.empty()) || std::filesystem::equivalent(known, wanted, ignored)) return static_cast<int>(f);
    }
    return -1;
}

// Where the instructions that line `line` of file `file` made begin: those
// of its statement, or of the expansion or inclusion it calls, once for
// each time that line was read (each expansion of a macro, each inclusion).
std::vector<uint32_t> lineStarts(int file, int line) {
    const DebugInfo& debug = PROGRAM.debug;
    std::vector<uint32_t> starts;
    int previous = -2;  // which reading of the line made the instruction before, -2 for none
    for (uint32_t i = 0; i < M().LENCODE; ++i) {
        const SourceLocation& at = debug.instructions[i];
        int reading = -2;
        if (at.file == file && at.line == line) {
            reading = at.expansion;
        } else {
            for (int e = at.expansion; e >= 0; e = debug.expansions[static_cast<std::size_t>(e)].parent) {
                const Expansion& x = debug.expansions[static_cast<std::size_t>(e)];
                if (x.file == file && x.line == line) {
                    reading = e;
                    break;
                }
            }
        }
        if (reading != -2 && reading != previous) starts.push_back(i);
        previous = reading;
    }
    return starts;
}

// The first line from `line` on in `file` that made an instruction; 0 for none.
int nextLineWithCode(int file, int line) {
    const DebugInfo& debug = PROGRAM.debug;
    int best = 0;
    auto consider = [&](int f, int l) {
        if (f == file && l >= line && (best == 0 || l < best)) best = l;
    };
    for (uint32_t i = 0; i < M().LENCODE; ++i) {
        const SourceLocation& at = debug.instructions[i];
        consider(at.file, at.line);
        if (i > 0 && debug.instructions[i - 1].expansion == at.expansion) continue;  // its chain was seen
        for (int e = at.expansion; e >= 0; e = debug.expansions[static_cast<std::size_t>(e)].parent) {
            consider(debug.expansions[static_cast<std::size_t>(e)].file, debug.expansions[static_cast<std::size_t>(e)].line);
        }
    }
    return best;
}

// A location: *N (index N), @label, FILE:LINE, or N (a line of the listing,
// or an index of a program file). A LABEL's line and @label mean the
// instruction after the LABEL, where jumps arrive. A line means each place
// its instructions begin: in every expansion of a macro whose body it is in,
// in every inclusion of its file, and for a macro call or an .include, where
// what it reads begins. A line without an instruction means the next line
// that has one, as is said.
std::vector<uint32_t> Session::locations(std::string_view text) {
    text = trim(text);
    auto fail = [&](const std::string& why) -> std::vector<uint32_t> {
        say(why);
        return {};
    };
    if (text.empty()) return fail("a location is needed: N, *N, @label or FILE:LINE");
    if (text[0] == '*') {
        const auto n = number(text.substr(1), UINT32_MAX);
        if (!n || *n >= M().LENCODE) return fail("no instruction " + std::string(text.substr(1)) + " (the program has " + counted(M().LENCODE, "instruction", "instructions") + ")");
        return {static_cast<uint32_t>(*n)};
    }
    auto afterLabel = [&](uint32_t i) -> std::optional<uint32_t> {
        if (M().CODE[i].opcode != OP_LABEL) return i;
        if (i + 1 >= M().LENCODE) return std::nullopt;
        return i + 1;
    };
    if (text[0] == '@') {
        const auto found = PROGRAM.labelKeys.find(std::string(text.substr(1)));
        if (found == PROGRAM.labelKeys.end()) return fail("no label " + std::string(text));
        const int32_t at = M().LABELS[found->second];
        if (at < 0) return fail("no LABEL carries " + std::string(text));
        const auto after = afterLabel(static_cast<uint32_t>(at));
        if (!after) return fail("no instruction follows the LABEL at " + where(at));
        return {*after};
    }
    std::string_view lineText = text;
    int file = 0;
    if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        const std::string name(text.substr(0, colon));
        file = PROGRAM.listing ? sourceFileNamed(name) : -1;
        if (file < 0) return fail("no source file " + name);
        lineText = text.substr(colon + 1);
    }
    const auto n = number(lineText, UINT32_MAX);
    if (!n) return fail("not a location: " + std::string(text));
    if (!PROGRAM.listing) {
        if (*n >= M().LENCODE) return fail("no instruction " + std::to_string(*n) + " (the program has " + counted(M().LENCODE, "instruction", "instructions") + ")");
        return {static_cast<uint32_t>(*n)};
    }
    const std::string& fileName = PROGRAM.debug.files[static_cast<std::size_t>(file)].name;
    const int line = *n <= static_cast<uint64_t>(INT32_MAX) ? nextLineWithCode(file, static_cast<int>(*n)) : 0;
    if (line == 0) return fail("no instruction at or after line " + std::to_string(*n) + " of " + fileName);
    if (static_cast<uint64_t>(line) != *n) {
        say("line " + std::to_string(*n) + " of " + fileName + " has no instruction: using line " + std::to_string(line));
    }
    std::vector<uint32_t> found;
    for (const uint32_t start : lineStarts(file, line)) {
        const auto after = afterLabel(start);
        if (after && (found.empty() || found.back() != *after)) found.push_back(*after);
        if (!after && found.empty() && start + 1 >= M().LENCODE) return fail("no instruction follows the LABEL at " + where(start));
    }
    return found;
}

std::optional<uint32_t> Session::location(std::string_view text) {
    const std::vector<uint32_t> all = locations(text);
    if (all.empty()) return std::nullopt;
    return all.front();
}

// A cell: a name, a number in the current chunk, or CHUNK:POS. Gives its
// index in memory and how it is shown.
std::optional<std::pair<std::size_t, std::string>> Session::cellOf(std::string_view text) {
    text = trim(text);
    if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
        const auto chunk = number(text.substr(0, colon), 255), position = number(text.substr(colon + 1), 255);
        if (chunk && position) {
            return std::make_pair(*chunk * CHUNK_SIZE + *position,
                                  "cell " + std::to_string(*chunk) + ":" + std::to_string(*position));
        }
    } else if (const auto position = number(text, 255)) {
        return std::make_pair(M().CHUNK * CHUNK_SIZE + *position, "cell " + std::to_string(*position));
    } else if (const auto found = PROGRAM.cellNumbers.find(std::string(text)); found != PROGRAM.cellNumbers.end()) {
        return std::make_pair(M().CHUNK * CHUNK_SIZE + found->second, found->first);
    }
    say("no cell " + std::string(text) + " (a cell is a name, a number 0-255 in the current chunk, or CHUNK:POS)");
    return std::nullopt;
}

void Session::showWhere() {
    if (engine_.finished() != StopKind::None || static_cast<uint32_t>(M().POINTER) >= M().LENCODE) return;
    say("at " + where(M().POINTER));
}

void Session::showDisplays() {
    for (const Displayed& d : displays_) {
        if (const auto cell = cellOf(d.cell)) {
            say(std::to_string(d.number) + ": " + cell->second + " = " + std::to_string(M().MEMOIRE[cell->first]));
        }
    }
}

void Session::report(StopKind stop) {
    lastStop_ = stop;
    deliverOutput();
    if (TRACER != nullptr) TRACER->flush();
    switch (stop) {
        case StopKind::End: say("program ended: it ran past its last instruction (status 0)"); break;
        case StopKind::Return:
            say("program ended: RETURN with no call pending at " + where(M().POINTER) + " (status 0)");
            break;
        case StopKind::Error:
            say("program stopped: " + engine_.message() + " at " + where(M().POINTER) + " (status " +
                std::to_string(engine_.status()) + ")");
            break;
        case StopKind::StepLimit: say(stepLimitMessage(engine_.steps())); break;
        case StopKind::InputNeeded: say("the program waits for a line of input"); break;
        case StopKind::Breakpoint:
            for (Breakpoint& b : breakpoints_) {
                if (!b.watch && b.index == static_cast<uint32_t>(M().POINTER)) {
                    ++b.hits;
                    say(std::string(b.temporary ? "Temporary breakpoint " : "Breakpoint ") + std::to_string(b.number) + ", " +
                        where(M().POINTER));
                }
            }
            {
                // A temporary breakpoint goes at its first stop, with all its places.
                std::vector<int> done;
                for (const Breakpoint& b : breakpoints_) {
                    if (b.temporary && !b.watch && b.index == static_cast<uint32_t>(M().POINTER)) done.push_back(b.number);
                }
                std::erase_if(breakpoints_, [&](const Breakpoint& b) {
                    return std::find(done.begin(), done.end(), b.number) != done.end();
                });
            }
            syncBreakpoints();
            break;
        case StopKind::Watch:
            for (const CellChange& c : engine_.changes().cells) {
                for (Breakpoint& b : breakpoints_) {
                    if (b.watch && b.index == c.index) {
                        ++b.hits;
                        say("Watchpoint " + std::to_string(b.number) + ": " + b.what + ": " + std::to_string(c.before) +
                            " -> " + std::to_string(c.after) + ", changed by " + where(engine_.changes().index));
                    }
                }
            }
            showWhere();
            break;
        case StopKind::None: showWhere(); break;
    }
    if (stop == StopKind::Breakpoint) {
        // the breakpoint's own line said where
    }
    showDisplays();
}

StopKind Session::go(const std::function<bool()>& until) {
    const StopKind stop = engine_.resume([&] { return INTERRUPTED != 0 || ENDING_SIGNAL != 0 || (until && until()); }).kind;
    if (INTERRUPTED != 0) {
        say("interrupted");
        // Ctrl-C at a read of the terminal: the read is not made, the
        // program stands before it.
        if (stop == StopKind::InputNeeded) return StopKind::None;
    }
    return stop;
}

void Session::syncBreakpoints() {
    for (uint32_t i = 0; i < M().LENCODE; ++i) engine_.setBreakpoint(i, false);
    for (std::size_t c = 0; c < MEMORY_SIZE; ++c) {
        if (engine_.watched(static_cast<uint16_t>(c))) engine_.setWatch(static_cast<uint16_t>(c), false);
    }
    for (const Breakpoint& b : breakpoints_) {
        if (b.watch) engine_.setWatch(static_cast<uint16_t>(b.index), true);
        else engine_.setBreakpoint(b.index, true);
    }
}

bool Session::lookingAtBreakpoint() const { return engine_.breakpointAt(M().POINTER); }

void Session::addBreakpoint(std::string_view arg, bool temporary) {
    const std::vector<uint32_t> at = locations(arg);
    if (at.empty()) return;
    // One number for all its places, as gdb's breakpoint with several locations.
    const int number = nextNumber_++;
    for (const uint32_t i : at) {
        breakpoints_.push_back({number, false, i, temporary, where(i)});
        engine_.setBreakpoint(i, true);
    }
    say(std::string(temporary ? "Temporary breakpoint " : "Breakpoint ") + std::to_string(number) + " at " + where(at.front()) +
        (at.size() > 1 ? " (" + std::to_string(at.size()) + " locations)" : ""));
}

// `count` steps or lines back for "step" and "next".
void Session::reverse(std::string_view how, uint64_t count) {
    std::size_t depth = engine_.callDepth();
    for (;;) {
        if (!engine_.stepBack()) {
            say("No more reverse-execution history.");
            break;
        }
        if (how == "step" && --count == 0) break;
        if (how == "next" && engine_.callDepth() <= depth) {
            if (--count == 0) break;
            depth = engine_.callDepth();
        }
        if (how == "continue") {
            if (lookingAtBreakpoint()) {
                for (const Breakpoint& b : breakpoints_) {
                    if (!b.watch && b.index == static_cast<uint32_t>(M().POINTER)) {
                        say("Breakpoint " + std::to_string(b.number) + ", " + where(M().POINTER));
                    }
                }
                showDisplays();
                return;
            }
            bool watchedChange = false;
            for (const CellChange& c : engine_.changes().cells) watchedChange = watchedChange || engine_.watched(c.index);
            if (watchedChange) {
                for (const CellChange& c : engine_.changes().cells) {
                    for (const Breakpoint& b : breakpoints_) {
                        if (b.watch && b.index == c.index) {
                            say("Watchpoint " + std::to_string(b.number) + ": " + b.what + ": " + std::to_string(c.after) +
                                " -> " + std::to_string(c.before) + ", going back over " + where(M().POINTER));
                        }
                    }
                }
                break;
            }
        }
    }
    say("at " + where(M().POINTER));
    showDisplays();
}

void Session::list(std::string_view arg) {
    int64_t center = M().POINTER;
    // A line of the listing is shown whatever it holds (a comment, a blank).
    std::optional<uint64_t> lineAsked;
    if (PROGRAM.listing && !PROGRAM.debug.files.empty()) lineAsked = number(trim(arg), static_cast<uint64_t>(PROGRAM.debug.files[0].lineCount()));
    if (lineAsked && *lineAsked == 0) lineAsked.reset();
    if (!trim(arg).empty() && !lineAsked) {
        const auto at = location(arg);
        if (!at) return;
        center = *at;
    }
    if (!PROGRAM.listing) {
        const int64_t first = std::max<int64_t>(0, center - 5);
        for (int64_t i = first; i < std::min<int64_t>(M().LENCODE, first + 10); ++i) {
            say(std::string(i == M().POINTER ? "=> " : "   ") + std::to_string(i) + "  " + std::string(PROGRAM.text[i]));
        }
        return;
    }
    // The lines of the file the instruction is written in; a line number
    // alone names a line of the listing itself, whatever it holds.
    const DebugInfo& debug = PROGRAM.debug;
    const bool inside = !lineAsked && static_cast<uint64_t>(center) < M().LENCODE;
    const SourceLocation* at = inside ? &debug.instructions[static_cast<std::size_t>(center)] : nullptr;
    const SourceText& source = debug.files[at ? static_cast<std::size_t>(at->file) : 0];
    int last = source.lineCount();
    if (last > 0 && source.line(last).empty()) --last;  // after the last line end
    const SourceLocation* now = static_cast<uint32_t>(M().POINTER) < M().LENCODE ? &debug.instructions[M().POINTER] : nullptr;
    const int current = now && (!at || now->file == at->file) && (at || now->file == 0) ? now->line : 0;
    const int middle = lineAsked ? static_cast<int>(*lineAsked) : at ? at->line : last;
    const int first = std::max(1, middle - 5);
    for (int n = first; n < first + 10 && n <= last; ++n) {
        say(std::string(n == current ? "=> " : "   ") + std::to_string(n) + "\t" + std::string(source.line(n)));
    }
}

void Session::backtrace(std::string_view arg) {
    std::optional<uint64_t> limit;
    if (!trim(arg).empty()) {
        limit = number(trim(arg), UINT64_MAX);
        if (!limit) return say("backtrace [N]: N is a number of frames");
    }
    if (static_cast<uint32_t>(M().POINTER) >= M().LENCODE) {
        say("the program has ended");
        return;
    }
    const std::size_t depth = stackDepth(M().CALLS);
    auto inLabel = [&](std::size_t level) -> std::string {
        // frame `level` runs the subroutine that pending call `level` called
        if (level >= depth) return "";
        const Instruction& call = M().CODE[static_cast<uint32_t>(stackAt(M().CALLS, level))];
        const std::string& name = PROGRAM.names.labels[call.arg1];
        return " in @" + (name.empty() ? std::to_string(call.arg1) : name);
    };
    const uint64_t frames = std::min<uint64_t>(limit.value_or(UINT64_MAX), depth + 1);
    if (frames > 0) say("#0  " + where(M().POINTER) + inLabel(0));
    for (std::size_t i = 0; i + 1 < frames; ++i) {
        say("#" + std::to_string(i + 1) + "  " + where(stackAt(M().CALLS, i)) + inLabel(i + 1));
    }
    if (frames < depth + 1) say("(More stack frames follow...)");
}

// run, or run < FILE: the program's input is FILE, for this run and the
// next ones, read from its start each time.
void Session::run(std::string_view arg) {
    arg = trim(arg);
    if (!arg.empty()) {
        if (arg.front() != '<') return say("run [< FILE]: the program's input may come from FILE; nothing else");
        const std::string path(trim(arg.substr(1)));
        if (path.empty()) return say("run < FILE: FILE is missing");
        redirect_ = path;
    }
    if (!redirect_.empty()) {
        InputFile file = InputFile::open(redirect_, Dash::FileName);
        if (!file.error().empty()) return say(redirect_ + ": " + file.error());
        auto lines = std::make_unique<FileLines>(std::move(file));
        engine_.start(seed_, lines.get());
        redirected_ = std::move(lines);
    } else {
        engine_.restart();
    }
    if (lookingAtBreakpoint()) report(StopKind::Breakpoint);
    else report(go());
}

// set var CELL = VALUE: VALUE is read as an operand of the language is
// ('A', 0x41, 0b1000001, -1), by the assembler itself.
void Session::setVariable(std::string_view assignment) {
    for (std::string_view prefix : {"variable ", "var "}) {
        if (assignment.starts_with(prefix)) assignment = trim(assignment.substr(prefix.size()));
    }
    const std::size_t eq = assignment.find('=');
    if (eq == std::string_view::npos) return say("set var CELL = VALUE");
    const auto cell = cellOf(assignment.substr(0, eq));
    if (!cell) return;
    const std::string valueText(trim(assignment.substr(eq + 1)));
    if (valueText.empty() || valueText.find_first_of("\n;") != std::string::npos) {
        return say("a value is a number from -128 to 255, a character ('A') or 0x41, 0b1000001");
    }
    const Assembled one = assemble("SET 0, " + valueText + "\n", "value");
    if (!one.errors.empty() || one.bits.size() != INSTRUCTION_WIDTH) {
        const std::string why = one.errors.empty() ? "" : ": " + one.errors.front().message;
        return say("not a value: " + valueText + why);
    }
    const auto value = static_cast<uint8_t>(binToDec(one.bits, 13, 8));
    engine_.edit(static_cast<uint16_t>(cell->first), value);
    say(cell->second + " = " + std::to_string(value));
}

void Session::examine(std::string_view arg) {
    std::size_t chunk = M().CHUNK;
    if (!trim(arg).empty()) {
        const auto n = number(trim(arg), 255);
        if (!n) {
            say("x CHUNK: CHUNK is a number 0-255");
            return;
        }
        chunk = *n;
    }
    say("chunk " + std::to_string(chunk) + ":");
    static const char HEX[] = "0123456789abcdef";
    for (std::size_t row = 0; row < 16; ++row) {
        std::string line = "  ";
        line += HEX[row];
        line += "0: ";
        std::string chars;
        for (std::size_t col = 0; col < 16; ++col) {
            const uint8_t v = M().MEMOIRE[chunk * CHUNK_SIZE + row * 16 + col];
            line += HEX[v >> 4];
            line += HEX[v & 15];
            line += ' ';
            chars += v >= 32 && v < 127 ? static_cast<char>(v) : '.';
        }
        say(line + " " + chars);
    }
}

constexpr const char* HELP =
    "Running:   run (r), continue (c), step (s) [N], next (n) [N], finish, until/advance LOCATION\n"
    "Backwards: reverse-step (rs) [N], reverse-next (rn) [N], reverse-continue (rc)\n"
    "Stopping:  break (b) LOCATION, tbreak LOCATION, watch CELL, delete [N], info breakpoints\n"
    "Looking:   print (p) CELL, set var CELL = VALUE, x [CHUNK], info registers, backtrace (bt),\n"
    "           stack, list [LOCATION], display [CELL], undisplay [N], info line\n"
    "Leaving:   quit (q)\n"
    "LOCATION is N (a line of the listing, or an index of a program file), *N (index N),\n"
    "@label (the instruction after that LABEL) or FILE:LINE.\n"
    "CELL is a name, a number 0-255 in the current chunk, or CHUNK:POS.";

void Session::execute(const std::string& input) {
    // A Ctrl-C from before this command (at the prompt) cuts none of its reads.
    INTERRUPTED = 0;
    cutReads(false);
    std::string line(trim(input));
    if (line.empty()) line = last_;
    if (line.empty()) return;
    last_ = line;
    const std::vector<std::string> w = words(line);
    const std::string& command = w[0];
    const std::string_view rest = trim(std::string_view(line).substr(command.size()));
    auto is = [&](std::initializer_list<const char*> names) {
        for (const char* name : names) {
            if (command == name) return true;
        }
        return false;
    };
    const bool over = engine_.finished() != StopKind::None;

    if (is({"quit", "q", "exit"})) {
        quit_ = true;
    } else if (is({"help", "h"})) {
        say(HELP);
    } else if (is({"run", "r"})) {
        run(rest);
    } else if (is({"continue", "c", "cont"})) {
        report(go());
    } else if (is({"step", "s", "stepi", "si"})) {
        const auto count = rest.empty() ? std::optional<uint64_t>(1) : number(rest, UINT64_MAX);
        if (!count) return say("step [N]: N is a number");
        StopKind stop = StopKind::None;
        for (uint64_t i = 0; i < *count && stop == StopKind::None; ++i) stop = engine_.step().kind;
        report(stop);
    } else if (is({"next", "n", "nexti", "ni"}) || (is({"until", "u"}) && rest.empty())) {
        const auto count = rest.empty() ? std::optional<uint64_t>(1) : number(rest, UINT64_MAX);
        if (!count) return say(std::string(command) + " [N]: N is a number");
        StopKind stop = StopKind::None;
        for (uint64_t i = 0; i < *count && stop == StopKind::None; ++i) {
            const std::size_t depth = engine_.callDepth();
            stop = engine_.step().kind;
            if (stop == StopKind::None && engine_.callDepth() > depth) {
                stop = go([&] { return engine_.callDepth() <= depth; });
            }
        }
        report(stop);
    } else if (is({"finish", "fin"})) {
        const std::size_t depth = engine_.callDepth();
        if (depth == 0) return say("finish: no subroutine is running (the call stack is empty)");
        report(go([&] { return engine_.callDepth() < depth; }));
    } else if (is({"until", "u", "advance"})) {
        const std::vector<uint32_t> at = locations(rest);  // any place the location means
        if (at.empty()) return;
        report(go([&] { return std::find(at.begin(), at.end(), static_cast<uint32_t>(M().POINTER)) != at.end(); }));
    } else if (is({"break", "b", "br"})) {
        addBreakpoint(rest.empty() ? "*" + std::to_string(M().POINTER) : std::string(rest), false);
    } else if (is({"tbreak", "tb"})) {
        addBreakpoint(rest, true);
    } else if (is({"watch", "wa"})) {
        const auto cell = cellOf(rest);
        if (!cell) return;
        breakpoints_.push_back({nextNumber_++, true, static_cast<uint32_t>(cell->first), false, cell->second});
        engine_.setWatch(static_cast<uint16_t>(cell->first), true);
        say("Watchpoint " + std::to_string(breakpoints_.back().number) + ": " + cell->second);
    } else if (is({"delete", "d"})) {
        if (rest.empty()) {
            breakpoints_.clear();
        } else {
            for (const std::string& n : words(rest)) {
                const auto before = breakpoints_.size();
                std::erase_if(breakpoints_, [&](const Breakpoint& b) { return std::to_string(b.number) == n; });
                if (breakpoints_.size() == before) say("no breakpoint number " + n);
            }
        }
        syncBreakpoints();
    } else if (is({"info", "i"})) {
        const std::string what = w.size() > 1 ? w[1] : "";
        if (what.empty()) return say("info breakpoints | registers | line | display");
        if (std::string_view("breakpoints").starts_with(what) || what == "watchpoints") {
            if (breakpoints_.empty()) return say("No breakpoints or watchpoints.");
            say("Num  Type        Where");
            for (const Breakpoint& b : breakpoints_) {
                say(std::to_string(b.number) + "    " + (b.watch ? "watchpoint  " : b.temporary ? "tbreak      " : "breakpoint  ") +
                    b.what + (b.hits > 0 ? "  (hit " + std::to_string(b.hits) + ")" : ""));
            }
        } else if (std::string_view("registers").starts_with(what)) {
            say("chunk    " + std::to_string(M().CHUNK));
            say("pointer  " + std::to_string(M().POINTER));
            say("steps    " + std::to_string(engine_.steps()));
            say("stack    " + counted(engine_.dataDepth(), "entry", "entries"));
            say("calls    " + std::to_string(engine_.callDepth()) + " pending");
            say("history  " + counted(engine_.historySize(), "step", "steps"));
        } else if (std::string_view("line").starts_with(what)) {
            if (static_cast<uint32_t>(M().POINTER) >= M().LENCODE) return say("the program has ended");
            say("instruction " + where(M().POINTER));
        } else if (std::string_view("display").starts_with(what)) {
            for (const Displayed& d : displays_) say(std::to_string(d.number) + ": " + d.cell);
        } else {
            say("info: unknown subject " + what);
        }
    } else if (is({"print", "p", "inspect"})) {
        if (const auto cell = cellOf(rest)) say(cell->second + " = " + std::to_string(M().MEMOIRE[cell->first]));
    } else if (is({"set"})) {
        setVariable(rest);
    } else if (is({"x"})) {
        examine(rest);
    } else if (is({"backtrace", "bt", "where"})) {
        backtrace(rest);
    } else if (is({"stack"})) {
        if (isEmpty(M().STACK)) return say("the data stack is empty");
        const std::size_t depth = stackDepth(M().STACK);
        for (std::size_t i = 0; i < depth && i < 64; ++i) say(std::to_string(i) + ": " + std::to_string(stackAt(M().STACK, i)));
        if (depth > 64) say("... " + std::to_string(depth - 64) + " more");
    } else if (is({"list", "l"})) {
        list(rest);
    } else if (is({"display", "disp"})) {
        if (rest.empty()) return showDisplays();
        if (!cellOf(rest)) return;
        displays_.push_back({nextDisplay_++, std::string(rest)});
        showDisplays();
    } else if (is({"undisplay"})) {
        if (rest.empty()) displays_.clear();
        for (const std::string& n : words(rest)) {
            if (std::erase_if(displays_, [&](const Displayed& d) { return std::to_string(d.number) == n; }) == 0) {
                say("no display number " + n);
            }
        }
    } else if (is({"reverse-step", "rs", "reverse-stepi", "rsi", "reverse-next", "rn", "reverse-nexti", "rni"})) {
        const auto count = rest.empty() ? std::optional<uint64_t>(1) : number(rest, UINT64_MAX);
        if (!count || *count == 0) return say(std::string(command) + " [N]: N is a number from 1");
        reverse(is({"reverse-step", "rs", "reverse-stepi", "rsi"}) ? "step" : "next", *count);
    } else if (is({"reverse-continue", "rc"})) {
        reverse("continue");
    } else {
        say("unknown command \"" + command + "\"; try \"help\"");
    }
    (void)over;
}

#ifdef B21_READLINE
// A signal that ends the session ends the line being edited too.
int onReadlineSignal() {
    if (ENDING_SIGNAL != 0) rl_done = 1;
    return 0;
}
#endif

void Session::commands(const CommandSource& next) {
    while (!quit_ && ENDING_SIGNAL == 0) {
        const std::optional<std::string> line = next();
        if (!line || ENDING_SIGNAL != 0) break;
        if (line->size() > COMMAND_MAX_BYTES) {
            say("command too long (over " + std::to_string(COMMAND_MAX_BYTES) + " bytes): ignored");
            continue;
        }
        execute(*line);
    }
}

// One command from a stream shared with the program's input (standard
// input): nothing at its end, or once a signal ends the session. Ctrl-C
// drops the line being typed.
std::optional<std::string> readCommand(std::FILE* in, bool terminal) {
    std::string line;
    for (;;) {
        const int c = std::getc(in);
        if (c == EOF && std::ferror(in) && errno == EINTR) {
            std::clearerr(in);
            if (ENDING_SIGNAL != 0) return std::nullopt;
            INTERRUPTED = 0;
            line.clear();
            if (terminal) std::fputs("\n(b21dbg) ", stderr);
            continue;
        }
        if (c == EOF) return line.empty() ? std::nullopt : std::optional<std::string>(line);
        if (c == '\n') return line;
        if (line.size() <= COMMAND_MAX_BYTES) line += static_cast<char>(c);
    }
}

void Session::commandsFromTerminal() {
#ifdef B21_READLINE
    rl_instream = stdin;
    rl_outstream = stderr;
    rl_signal_event_hook = onReadlineSignal;
    commands([]() -> std::optional<std::string> {
        char* raw = readline("(b21dbg) ");
        if (raw == nullptr) {
            if (ENDING_SIGNAL == 0) std::fputc('\n', stderr);
            return std::nullopt;
        }
        std::string line = raw;
        std::free(raw);
        if (!trim(line).empty()) add_history(line.c_str());
        return line;
    });
#else
    commands([]() -> std::optional<std::string> {
        std::fputs("(b21dbg) ", stderr);
        std::fflush(stderr);
        return readCommand(stdin, true);
    });
#endif
}

// Commands from a file (-x FILE), through the one input reader.
class CommandFile {
public:
    explicit CommandFile(InputFile file) : bytes_(std::move(file)) {}
    std::optional<std::string> next() {
        std::string line;
        for (int c; (c = bytes_.next()) != EOF;) {
            if (c == '\n') return line;
            if (line.size() <= COMMAND_MAX_BYTES) line += static_cast<char>(c);
        }
        return line.empty() ? std::nullopt : std::optional<std::string>(line);
    }
    const std::string& error() const { return bytes_.error(); }

private:
    FileBytes bytes_;
};

extern "C" void onInterrupt(int) {
    INTERRUPTED = 1;
    cutReads(true);
}

// The run stops at the next instruction, and the debugger ends by this
// signal once the output, the trace and the dump are written. Output that
// waits for a reader that does not read ends it at once.
extern "C" void onEndingSignal(int signal) {
    if (ENDING_SIGNAL == 0) ENDING_SIGNAL = signal;
    endingSignalArrived(signal);
}

// SIGTERM and SIGHUP end the run; SIGINT too straight through, and in a
// command session it stops the program (Ctrl-C). A signal the caller
// ignores stays ignored. No SA_RESTART: a read that waits is cut short.
void catchSignals(bool straight) {
    sigset_t all;
    sigemptyset(&all);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&all, signal);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
        action.sa_handler = signal == SIGINT && !straight ? onInterrupt : onEndingSignal;
        action.sa_mask = all;
        action.sa_flags = 0;
        ::sigaction(signal, &action, nullptr);
    }
}

[[noreturn]] void endBySignal(int signal) {
    std::fflush(stderr);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    std::_Exit(128 + signal);
}

bool sameOption(const cli::Arguments::Given& given, const cli::Option& option) {
    return given.option->shortName == option.shortName && given.option->longName == option.longName;
}

Options parse(int argc, char** argv) {
    const cli::Arguments args = cli::parse(TOOL, OPTIONS, argc, argv);
    if (args.operands.empty()) cli::usageError(TOOL, "no PROGRAM given");
    if (args.operands.size() > 1) cli::usageError(TOOL, "one PROGRAM only");
    Options o;
    o.program = args.operands.front();
    for (const cli::Arguments::Given& given : args.options) {
        auto numberOf = [&](uint64_t max) {
            const auto n = number(given.value, max);
            if (!n) {
                cli::usageError(TOOL, "option '--" + std::string(given.option->longName) + "' needs a number from 0 to " +
                                          std::to_string(max));
            }
            return *n;
        };
        if (sameOption(given, TRACE)) {
            o.trace = true;
            o.traceFile = given.value;
            if (given.hasValue && given.value.empty()) cli::usageError(TOOL, "option '--trace=' needs a file name");
        } else if (sameOption(given, MAX_STEPS)) {
            o.maxSteps = numberOf(static_cast<uint64_t>(INT64_MAX));
        } else if (sameOption(given, SEED)) {
            o.seed = static_cast<unsigned>(numberOf(UINT32_MAX));
        } else if (sameOption(given, HISTORY)) {
            o.history = static_cast<std::size_t>(numberOf(SIZE_MAX));
        } else if (sameOption(given, DUMP)) {
            o.dump = true;
        } else if (sameOption(given, INPUT_FILE)) {
            o.inputFile = given.value == "-" ? "" : given.value;
        } else if (sameOption(given, COMMANDS)) {
            o.commandFile = given.value;
        } else if (sameOption(given, BATCH)) {
            o.batch = true;
        } else if (sameOption(given, INCLUDE)) {
            o.includeDirs.push_back(given.value);
        } else if (sameOption(given, PROFILE)) {
            o.instruments.profile = true;
            o.instruments.profileFile = given.value;
            if (given.hasValue && given.value.empty()) cli::usageError(TOOL, "option '--profile=' needs a file name");
        } else if (sameOption(given, COVERAGE)) {
            o.instruments.coverageFile = given.value;
        } else if (sameOption(given, FOLDED)) {
            o.instruments.foldedFile = given.value;
        } else if (sameOption(given, CHECK)) {
            o.instruments.check = true;
        }
    }
    return o;
}

int debug(const Options& o) {
    if (const auto status = load(o)) return *status;
    if (M().LENCODE == 0) return 0;

    // The program's output, and a trace or dump on standard error, never go
    // onto a file just read.
    std::vector<std::string> inputs = {o.program, o.inputFile, o.commandFile};
    for (const SourceText& f : PROGRAM.debug.files) inputs.push_back(f.name);
    const bool toStandardError = (o.trace && o.traceFile.empty()) || o.dump || o.instruments.any();
    for (const std::string& input : inputs) {
        if (!input.empty() &&
            (cli::outputIsInput("-", input) || (toStandardError && cli::descriptorIsInput(STDERR_FILENO, input)))) {
            cli::reportFile("b21dbg", input, "input and output are the same file");
            return 1;
        }
    }

    // Every file is opened before anything runs, by the one input reader.
    std::optional<FileLines> fileLines;
    if (!o.inputFile.empty()) {
        InputFile file = InputFile::open(o.inputFile, Dash::FileName);
        if (!file.error().empty()) {
            cli::reportFile("b21dbg", o.inputFile, file.error());
            return 1;
        }
        fileLines.emplace(std::move(file));
    }
    std::optional<CommandFile> commandFile;
    if (!o.commandFile.empty()) {
        InputFile file = InputFile::open(o.commandFile);
        if (!file.error().empty()) {
            cli::reportFile("b21dbg", o.commandFile, file.error());
            return 1;
        }
        commandFile.emplace(std::move(file));
    }
    const bool straight = (o.trace || o.maxSteps || o.seed || o.dump || !o.inputFile.empty() || o.instruments.any()) &&
                          o.commandFile.empty() && !o.batch;
    for (const std::string& output : o.instruments.outputs()) {
        if (output.empty() || output == "-" || std::find_if(inputs.begin(), inputs.end(), [&](const std::string& input) {
                                  return !input.empty() && cli::sameFile(output, input);
                              }) != inputs.end()) {
            cli::reportFile("b21dbg", output, output.empty() || output == "-" ? "needs a file name" : "input and output are the same file");
            return 1;
        }
    }
    const unsigned seed = o.seed ? *o.seed : static_cast<unsigned>(std::time(nullptr));
    // A run straight through never goes back: it keeps no history.
    Stepper engine(M(), straight ? 0 : o.history);
    engine.start(seed, fileLines ? &*fileLines : nullptr);

    // In a command session too, the trace follows every instruction run
    // forward, and the step limit holds.
    std::optional<Tracer> tracer;
    int traceFd = -1;
    if (o.trace) {
        if (!o.traceFile.empty()) {
            // The trace never replaces a file just read: the program, a file it includes, an input.
            for (const std::string& input : inputs) {
                if (!input.empty() && cli::sameFile(o.traceFile, input)) {
                    cli::reportFile("b21dbg", o.traceFile, "input and output are the same file");
                    return 1;
                }
            }
            std::string error;
            traceFd = openTrace(o.traceFile, error);
            if (traceFd < 0) {
                cli::reportWriteFailure("b21dbg", o.traceFile, error);
                return 1;
            }
        }
        tracer.emplace(traceFd >= 0 ? traceFd : STDERR_FILENO, o.traceFile.empty() ? "standard error" : o.traceFile);
    }
    std::optional<prof::Instruments> instruments;
    if (straight && o.instruments.any()) {
        instruments.emplace(o.instruments, prof::ProgramView{&M().CODE, PROGRAM.listing ? &PROGRAM.debug : nullptr, PROGRAM.fileName}, M());
    }
    if (tracer || instruments) {
        engine.observe([&](const Changes& c) {
            if (tracer) (*tracer)(c, engine.steps());
            if (instruments) instruments->record(c);
        });
    }
    if (o.maxSteps) engine.setStepLimit(*o.maxSteps);
    catchSignals(straight);

    int status = 0;
    try {
        if (straight) {
            const StopKind stop = engine.resume([&] { return ENDING_SIGNAL != 0 || (instruments && instruments->stop()); }).kind;
            deliverOutput();
            if (tracer) tracer->flush();
            status = engine.status();
            if (stop == StopKind::StepLimit) {
                std::fprintf(stderr, "%s\n", stepLimitMessage(*o.maxSteps).c_str());
                status = 3;
            }
            if (instruments) {
                const prof::Report report = instruments->finish();
                std::fputs(report.text.c_str(), stderr);
                if (report.endless) {
                    std::fprintf(stderr, "b21dbg: stopped after %llu steps: the program repeats itself forever\n",
                                 static_cast<unsigned long long>(engine.steps()));
                    status = 3;
                }
                for (const auto& [file, reason] : report.errors) cli::reportWriteFailure("b21dbg", file, reason);
                if (!report.errors.empty()) status = 1;
            }
        } else {
            TRACER = tracer ? &*tracer : nullptr;
            Session session(engine, o, seed);
            std::fprintf(stderr, "b21dbg: %s, %s%s. Type \"help\" for the commands.\n", PROGRAM.fileName.c_str(),
                         counted(M().LENCODE, "instruction", "instructions").c_str(),
                         PROGRAM.listing ? "" : " (a program file: no source lines or names)");
            if (commandFile) session.commands([&] { return commandFile->next(); });
            if (commandFile && !commandFile->error().empty()) {
                cli::reportFile("b21dbg", o.commandFile, commandFile->error());
                return 1;
            }
            if (!session.ended() && ENDING_SIGNAL == 0 && !(o.batch && commandFile)) {
                if (::isatty(STDIN_FILENO) == 1) session.commandsFromTerminal();
                else session.commands([] { return readCommand(stdin, false); });
            }
            deliverOutput();
            if (tracer) tracer->flush();
            status = session.status();
        }
    } catch (const WriteFailed& failed) {
        deliverOutput();
        cli::reportWriteFailure("b21dbg", failed.file, failed.reason);
        status = 1;
    }
    TRACER = nullptr;
    if (traceFd >= 0) ::close(traceFd);
    if (fileLines && !fileLines->error().empty()) {
        cli::reportFile("b21dbg", o.inputFile, fileLines->error());
        status = 1;
    }
    if (o.dump) dumpState(engine);
    if (ENDING_SIGNAL != 0) endBySignal(ENDING_SIGNAL);
    return status;
}

}  // namespace

int debuggerMain(int argc, char** argv) {
    // A reader that goes away, or a file size limit, is a failed write.
    cli::reportSignalsAsWriteFailures();
    const Options options = parse(argc, argv);
    int status;
    try {
        try {
            status = debug(options);
        } catch (const std::bad_alloc&) {
            M().console.writeLine("Memory allocation failed!");
            status = 1;
        }
        deliverOutput();
    } catch (const Stop& stop) {
        if (stop.kind == StopKind::Signal) {
            M().console.deliverPendingOutput();
            cli::endBySignal(stop.status);
            return 128 + stop.status;
        }
        std::fprintf(stderr, "b21dbg: %s\n", stop.message.c_str());
        status = 1;
    }
    return status;
}

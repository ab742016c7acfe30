#include "vm/console.hpp"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <new>
#include <utility>

#include "vm/instructions.hpp"
#include "vm/machine.hpp"

namespace {

constexpr std::size_t LINE_MAX_BYTES = 255;

uint64_t FLUSHED = 0;  // bytes that have left the buffer
OutputSink SINK;
LineSource* SOURCE = nullptr;

const char* PROGRAM_NAME = "b21";

[[noreturn]] void writeFailed(int error) {
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", PROGRAM_NAME, std::strerror(error));
    std::_Exit(1);
}

}  // namespace

namespace output {
char BUFFER[CAPACITY];
std::size_t LENGTH = 0;
// As with the C library's standard output, a terminal sees each line as soon
// as it ends; a file or a pipe gets whole buffers.
const bool LINE_BY_LINE = ::isatty(STDOUT_FILENO) == 1;
}  // namespace output

using output::LENGTH;

namespace {

// The signals that end a run once the output is delivered (see
// deliverPendingOutput and endingSignalArrived).
sigset_t endingSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// Set while flushOutput() writes the buffer out: a handler then leaves the
// buffer alone, notes its signal in PENDING_SIGNAL and returns, and
// flushOutput() ends the process by it once it knows what was written.
volatile std::sig_atomic_t WRITING = 0;
volatile std::sig_atomic_t PENDING_SIGNAL = 0;

// Set by cutReads(): the next read of a terminal is not made.
volatile std::sig_atomic_t READ_CUT = 0;

// How long a run that a signal ends may still spend delivering its output
// to a reader that does not take it.
constexpr long DELIVERY_GRACE_NS = 200'000'000;

// What standard output is: whether a write to it may wait for a reader, and
// so must be waited for in a way a signal can cut short.
enum class Sink { Plain, Pipe, Terminal };
Sink standardOutputKind() {
    struct stat info;
    if (::fstat(STDOUT_FILENO, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) return Sink::Pipe;
    if (::isatty(STDOUT_FILENO) == 1) return Sink::Terminal;
    return Sink::Plain;
}

long nanosecondsSince(const timespec& start) {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec);
}

// Writes bytes [from, LENGTH) of the buffer as far as the output takes them
// within the grace period, ignoring failures; async-signal-safe. Writes of at
// most PIPE_BUF bytes after poll() said there is room do not wait.
void deliverWithinGrace(std::size_t from) noexcept {
    timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    while (from < LENGTH) {
        const long left = DELIVERY_GRACE_NS - nanosecondsSince(start);
        if (left <= 0) break;
        pollfd ready{STDOUT_FILENO, POLLOUT, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left / 1'000'000) + 1);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0 || (ready.revents & POLLOUT) == 0) break;
        const ssize_t n = ::write(STDOUT_FILENO, output::BUFFER + from, std::min<std::size_t>(LENGTH - from, PIPE_BUF));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        from += static_cast<std::size_t>(n);
    }
    LENGTH = 0;
}

// Ends the process by `signal` as its default action would, once what the
// buffer holds from `from` on has been delivered. The ending signals are
// blocked on entry (so that no handler delivers the same bytes again).
[[noreturn]] void endBy(int signal, std::size_t from) {
    deliverWithinGrace(from);
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::raise(signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::_Exit(128 + signal);  // not reached unless the signal is ignored
}

}  // namespace

// The ending signals are held back while the buffer is written, except while
// the write waits for room (ppoll) or, on a terminal, while it is written:
// a reader that does not read cannot keep a signal from ending the run.
// Each write is accounted for before a signal is acted on, so nothing is
// written twice and nothing written is lost.
void flushOutput() {
    FLUSHED += LENGTH;
    if (SINK) {
        const std::size_t length = LENGTH;
        LENGTH = 0;
        SINK(std::string_view(output::BUFFER, length));
        return;
    }
    static const sigset_t ENDING = endingSignals();
    static const Sink KIND = standardOutputKind();
    sigset_t before;
    WRITING = 1;
    ::sigprocmask(SIG_BLOCK, &ENDING, &before);
    std::size_t done = 0;
    while (done < LENGTH && PENDING_SIGNAL == 0) {
        std::size_t chunk = LENGTH - done;
        if (KIND != Sink::Plain) {
            pollfd room{STDOUT_FILENO, POLLOUT, 0};
            if (::ppoll(&room, 1, nullptr, &before) < 0 && errno == EINTR) continue;  // a signal: seen above
            chunk = std::min<std::size_t>(chunk, PIPE_BUF);
        }
        if (KIND == Sink::Terminal) ::sigprocmask(SIG_SETMASK, &before, nullptr);
        const ssize_t n = ::write(STDOUT_FILENO, output::BUFFER + done, chunk);
        const int error = errno;
        if (KIND == Sink::Terminal) ::sigprocmask(SIG_BLOCK, &ENDING, nullptr);
        if (n < 0 && error == EINTR) continue;
        if (n <= 0) writeFailed(n < 0 ? error : EIO);
        done += static_cast<std::size_t>(n);
    }
    if (const int signal = PENDING_SIGNAL; signal != 0) endBy(signal, done);
    LENGTH = 0;
    WRITING = 0;
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

bool endingSignalArrived(int signal) noexcept {
    if (WRITING == 0) return false;
    PENDING_SIGNAL = signal;
    return true;
}

void deliverPendingOutput() noexcept { deliverWithinGrace(0); }

void cutReads(bool on) noexcept { READ_CUT = on ? 1 : 0; }

void nameProgram(const char* name) { PROGRAM_NAME = name; }

void setOutputSink(OutputSink sink) {
    flushOutput();
    SINK = std::move(sink);
}

uint64_t outputCount() { return FLUSHED + LENGTH; }

std::string_view outputTail(std::size_t n) {
    n = std::min(n, LENGTH);
    return std::string_view(output::BUFFER + LENGTH - n, n);
}

void reserveOutput(std::size_t n) {
    if (output::CAPACITY - LENGTH < n) flushOutput();
}

void writeText(std::string_view text) {
    for (char c : text) writeByte(static_cast<uint8_t>(c));
}

void writeLine(std::string_view text) {
    writeText(text);
    writeByte('\n');
}

void PRINTNUM(uint8_t a, uint8_t b) {
    GlobalMachine m;
    effect::PRINTNUM(m, a, b);
}

void PRINT(uint8_t a, uint8_t b) {
    GlobalMachine m;
    effect::PRINT(m, a, b);
}

void cleanStdin() {
    int c;
    do c = std::getchar(); while (c != '\n' && c != EOF);
}

namespace {

// A stream's bytes; a read cut short by a signal handler that returned
// throws ReadInterrupted, leaving the stream able to read again.
std::string readLine(std::FILE* stream) {
    return takeLine([stream] {
        const int c = std::getc(stream);
        if (c == EOF && std::ferror(stream) && errno == EINTR) {
            std::clearerr(stream);
            throw ReadInterrupted{};
        }
        return c;
    });
}

// On a terminal, waits for a line with the ending signals let through only
// while waiting, so that one that comes just before the wait is not missed.
// (A terminal gives a line per read, so the stream holds nothing of the next
// one here.)
void awaitTerminalLine() {
    if (::isatty(STDIN_FILENO) != 1) return;
    static const sigset_t ENDING = endingSignals();
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &ENDING, &before);
    for (;;) {
        if (READ_CUT != 0) {
            READ_CUT = 0;
            ::sigprocmask(SIG_SETMASK, &before, nullptr);
            throw ReadInterrupted{};
        }
        pollfd line{STDIN_FILENO, POLLIN, 0};
        if (::ppoll(&line, 1, nullptr, &before) < 0 && errno == EINTR) continue;
        break;
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

class StandardInput : public LineSource {
public:
    std::string read() override {
        awaitTerminalLine();
        return readLine(stdin);
    }
};

}  // namespace

std::string StreamLines::read() { return readLine(stream_); }

void QueuedLines::supply(std::string_view line) {
    line = line.substr(0, std::min(line.find('\0'), LINE_MAX_BYTES));
    lines_.emplace_back(line);
}

std::string QueuedLines::read() {
    if (lines_.empty()) return {};
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

void setLineSource(LineSource* source) { SOURCE = source; }

LineSource& standardInputLines() {
    static StandardInput standardInput;
    return standardInput;
}

LineSource& lineSource() { return SOURCE != nullptr ? *SOURCE : standardInputLines(); }

std::string input() {
    flushOutput();
    try {
        return lineSource().read();
    } catch (const std::bad_alloc&) {
        fail("Erreur");
    }
}

// The count is a signed 8-bit number: 128..255 store nothing. Characters that
// would land past the last cell of memory are dropped.
void INPUT(uint8_t a, uint8_t n) {
    const std::string line = input();
    const int count = static_cast<int8_t>(n);
    if (count <= 0) return;
    const std::size_t first = CHUNK * CHUNK_SIZE + a;
    const std::size_t stored = std::min({line.size(), static_cast<std::size_t>(count), MEMORY_SIZE - first});
    std::memcpy(MEMOIRE.data() + first, line.data(), stored);
}

// Leading white space, an optional sign, then digits, as atoi reads them; the
// value is kept modulo 256 as it is read, so no length of number overflows.
void INPUTNUM(uint8_t a, uint8_t) {
    const std::string line = input();
    std::size_t i = 0;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const bool negative = i < line.size() && line[i] == '-';
    if (i < line.size() && (line[i] == '-' || line[i] == '+')) ++i;
    unsigned value = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) value = (value * 10 + (line[i] - '0')) & 0xFF;
    cell(a) = static_cast<uint8_t>(negative ? 0u - value : value);
}

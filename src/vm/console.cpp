#include "vm/console.hpp"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <new>
#include <utility>

#include "vm/stop.hpp"

namespace {

constexpr std::size_t LINE_MAX_BYTES = 255;

}  // namespace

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
// (Atomics that need no lock: safe in a signal handler, and in a process
// where machines on several threads write standard output.)
std::atomic<int> WRITING{0};
std::atomic<int> PENDING_SIGNAL{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Set by cutReads(): the next read of a terminal is not made.
std::atomic<int> READ_CUT{0};

// How long a run that a signal ends may still spend delivering its output
// to a reader that does not take it.
constexpr long DELIVERY_GRACE_NS = 200'000'000;


long nanosecondsSince(const timespec& start) {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec);
}

// Writes bytes [from, length) as far as the output takes them within the
// grace period, ignoring failures; async-signal-safe. Writes of at most
// PIPE_BUF bytes after poll() said there is room do not wait.
void deliverWithinGrace(const char* bytes, std::size_t from, std::size_t length) noexcept {
    timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    while (from < length) {
        const long left = DELIVERY_GRACE_NS - nanosecondsSince(start);
        if (left <= 0) break;
        pollfd ready{STDOUT_FILENO, POLLOUT, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left / 1'000'000) + 1);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0 || (ready.revents & POLLOUT) == 0) break;
        const ssize_t n = ::write(STDOUT_FILENO, bytes + from, std::min<std::size_t>(length - from, PIPE_BUF));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        from += static_cast<std::size_t>(n);
    }
}

// What standard output is: whether a write to it may wait for a reader, and
// so must be waited for in a way a signal can cut short.
int standardOutputKind() {
    struct stat info;
    if (::fstat(STDOUT_FILENO, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) return 1;
    if (::isatty(STDOUT_FILENO) == 1) return 2;
    return 0;
}

}  // namespace

Console::Console()
    : lineByLine_(::isatty(STDOUT_FILENO) == 1), kind_(static_cast<Kind>(standardOutputKind())) {}

// The ending signals are held back while the buffer is written, except while
// the write waits for room (ppoll) or, on a terminal, while it is written:
// a reader that does not read cannot keep a signal from ending the run.
// Each write is accounted for before a signal is acted on, so nothing is
// written twice and nothing written is lost.
void Console::flush() {
    flushed_ += length_;
    if (sink_) {
        const std::size_t length = length_;
        length_ = 0;
        sink_(std::string_view(buffer_, length));
        return;
    }
    writeStandardOutput();
}

void Console::writeStandardOutput() {
    if (length_ == 0) return;
    const sigset_t ending = endingSignals();
    sigset_t before;
    WRITING = 1;
    ::sigprocmask(SIG_BLOCK, &ending, &before);
    std::size_t done = 0;
    while (done < length_ && PENDING_SIGNAL == 0) {
        std::size_t chunk = length_ - done;
        if (kind_ != Kind::Plain) {
            pollfd room{STDOUT_FILENO, POLLOUT, 0};
            if (::ppoll(&room, 1, nullptr, &before) < 0 && errno == EINTR) continue;  // a signal: seen above
            chunk = std::min<std::size_t>(chunk, PIPE_BUF);
        }
        if (kind_ == Kind::Terminal) ::sigprocmask(SIG_SETMASK, &before, nullptr);
        const ssize_t n = ::write(STDOUT_FILENO, buffer_ + done, chunk);
        const int error = errno;
        if (kind_ == Kind::Terminal) ::sigprocmask(SIG_BLOCK, &ending, nullptr);
        if (n < 0 && error == EINTR) continue;
        if (n <= 0) {
            // What was not written is lost with the output itself.
            length_ = 0;
            WRITING = 0;
            ::sigprocmask(SIG_SETMASK, &before, nullptr);
            throw Stop{StopKind::WriteFailed, 1, std::string("cannot write standard output: ") + std::strerror(n < 0 ? error : EIO)};
        }
        done += static_cast<std::size_t>(n);
    }
    if (const int signal = PENDING_SIGNAL; signal != 0) {
        // The rest is delivered by whoever ends the process; the ending
        // signals stay blocked until it does, so nothing is written twice.
        std::memmove(buffer_, buffer_ + done, length_ - done);
        flushed_ -= length_ - done;
        length_ -= done;
        WRITING = 0;
        throw Stop{StopKind::Signal, signal, {}};
    }
    length_ = 0;
    WRITING = 0;
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

bool endingSignalArrived(int signal) noexcept {
    if (WRITING == 0) return false;
    PENDING_SIGNAL = signal;
    return true;
}

void Console::deliverPendingOutput() noexcept {
    deliverWithinGrace(buffer_, 0, length_);
    length_ = 0;
}

void cutReads(bool on) noexcept { READ_CUT = on ? 1 : 0; }

void Console::setSink(OutputSink sink) {
    // (a new console has nothing to write: it leaves standard output, and
    // the process-wide state of writing it, alone)
    if (length_ > 0) flush();
    sink_ = std::move(sink);
}

std::string_view Console::tail(std::size_t n) const {
    n = std::min(n, length_);
    return std::string_view(buffer_ + length_ - n, n);
}

void Console::reserve(std::size_t n) {
    if (CAPACITY - length_ < n) flush();
}

void Console::writeText(std::string_view text) {
    for (char c : text) writeByte(static_cast<uint8_t>(c));
}

void Console::writeLine(std::string_view text) {
    writeText(text);
    writeByte('\n');
}

void failOn(Console* console, std::string message) {
    if (console != nullptr) console->writeLine(message);
    throw Stop{StopKind::Error, 1, std::move(message)};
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
    const sigset_t ending = endingSignals();
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &ending, &before);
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

void QueuedLines::supplyAll(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t feed = text.find('\n', start);
        if (feed == std::string_view::npos) feed = text.size();
        supply(text.substr(start, feed - start));
        start = feed + 1;
    }
    end();
}

std::string QueuedLines::read() {
    if (lines_.empty()) return {};
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

LineSource& standardInputLines() {
    static constinit StandardInput standardInput;  // holds nothing: stdin is the state
    return standardInput;
}


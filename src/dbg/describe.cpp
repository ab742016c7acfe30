/*
 * Formats for the trace what one instruction changed, and formats the state dump and step-limit
 * message shown at the end of a run. `describe` appends a comma-separated account of a Changes
 * record. Tracer prepares a prefix for every instruction, collects one line per traced step in a
 * buffer, and writes the buffer out when it grows past 64 KiB or when asked. While it writes, the
 * ending signals are blocked, and on a terminal, pipe or socket it waits for room. `openTrace`
 * opens the trace file, waiting on a FIFO until a reader opens it.
 */
#include "dbg/describe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "dbg/signals.hpp"
#include "dbg/text.hpp"
#include "vm/machine.hpp"
#include "vm/stack.hpp"

namespace dbg {

using namespace std::string_view_literals;

// Appends to `out` without clearing it. `start` makes the ", " separator depend only on what this
// call added, so a caller's prefix never gets a leading comma.
void describe(std::string& out, const Changes& c, const DebuggedProgram& program) {
    const std::size_t start = out.size();
    auto separate = [&] {
        if (out.size() > start) out += ", "sv;
    };
    for (const CellChange& cell : c.cells) {
        separate();
        // Names belong to positions, not chunks, so a name is shown only for a cell in the chunk
        // current before the instruction; any other chunk's cell appears as "cell C:P".
        const std::size_t chunk = cell.index / CHUNK_SIZE, position = cell.index % CHUNK_SIZE;
        const std::string& name = program.names.cells[position];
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
    auto item = [&](std::string_view what, int64_t n) {
        separate();
        out += what;
        appendNumber(out, n);
    };
    if (c.chunkAfter != c.chunkBefore) {
        item("chunk "sv, c.chunkBefore);
        out += " -> "sv;
        appendNumber(out, c.chunkAfter);
    }
    if (c.pushed) item("push "sv, *c.pushed);
    if (c.popped) item("pop -> "sv, *c.popped);
    if (c.called) item("call -> "sv, c.pointerAfter);
    if (c.returned) item("return -> "sv, c.pointerAfter);
    // (a POINTER left on the instruction itself is a stop, not a jump)
    if (!c.called && !c.returned && c.pointerAfter != static_cast<int64_t>(c.index) + 1 &&
        c.pointerAfter != static_cast<int64_t>(c.index) && static_cast<uint32_t>(c.pointerAfter) < program.size()) {
        item("jump -> "sv, c.pointerAfter);
    }
    if (c.lineRead) {
        separate();
        out += "in "sv;
        appendQuoted(out, *c.lineRead);
    }
    if (c.draw) item("draw "sv, *c.draw);
    if (!c.output.empty()) {
        separate();
        out += "out "sv;
        appendQuoted(out, c.output);
    }
}

// Chunk, pointer, step count and both stacks top first, then every non-zero cell. A chunk's
// heading is written only when its first non-zero cell is found, so all-zero chunks leave no line.
std::string stateDump(const DebuggedProgram& program, const Stepper& engine, const Machine& m) {
    std::string out = "chunk " + std::to_string(m.CHUNK) + "\npointer " + std::to_string(m.POINTER) + "\nsteps " +
                      std::to_string(engine.steps()) + "\nstack (top first):";
    for (std::size_t i = 0; i < stackDepth(m.STACK); ++i) out += " " + std::to_string(stackAt(m.STACK, i));
    if (isEmpty(m.STACK)) out += " empty";
    out += "\ncalls (top first):";
    if (isEmpty(m.CALLS)) out += " empty";
    out += "\n";
    // Each call-stack entry is shown through `program.where`, one indented line per pending call.
    for (std::size_t i = 0; i < stackDepth(m.CALLS); ++i) out += "  " + program.where(stackAt(m.CALLS, i)) + "\n";
    out += "non-zero cells:\n";
    for (std::size_t chunk = 0; chunk < MEMORY_SIZE / CHUNK_SIZE; ++chunk) {
        bool any = false;
        for (std::size_t position = 0; position < CHUNK_SIZE; ++position) {
            const uint8_t value = m.MEMOIRE[chunk * CHUNK_SIZE + position];
            if (value == 0) continue;
            if (!any) out += "  chunk " + std::to_string(chunk) + ":\n";
            any = true;
            const std::string& name = program.names.cells[position];
            out += "    " + std::to_string(position) + (name.empty() ? "" : " " + name) + " = " + std::to_string(value) + "\n";
        }
    }
    return out;
}

std::string stepLimitMessage(const DebuggedProgram& program, uint64_t limit, int64_t pointer) {
    // A negative pointer has no source line, so the message ends at the number.
    const std::string source = pointer >= 0 ? program.sourceOf(static_cast<uint32_t>(pointer)) : "";
    return "step limit " + std::to_string(limit) + " reached at instruction " + std::to_string(pointer) +
           (source.empty() ? "" : " (" + source + ")");
}

// How long a run that a signal ends may still spend writing its trace to a
// reader that does not take it.
constexpr int TRACE_GRACE_MS = 200;

// `waits_` is set for a terminal, FIFO or socket, where a write can block and flush must poll for
// room; regular files are written directly.
Tracer::Tracer(int fd, std::string name, const DebuggedProgram& program)
    : fd_(fd), name_(std::move(name)), program_(program) {
    struct stat info;
    waits_ = ::isatty(fd) == 1 || (::fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)));
    prefix_.reserve(program.size());
    // Each instruction's " INDEX SOURCE  " is formatted once here, so each traced step only
    // appends a stored string.
    for (uint32_t i = 0; i < program.size(); ++i) {
        const std::string source = program.sourceOf(i);
        prefix_.push_back(" " + std::to_string(i) + (source.empty() ? "" : " " + source) + "  ");
    }
    buffer_.reserve(1 << 17);
}

// One line per step: the step number, the prefix, the instruction text, then "  | " and the
// changes. When `describe` adds nothing, the separator is cut back off at `mark`.
void Tracer::operator()(const Changes& c, uint64_t step) {
    appendNumber(buffer_, static_cast<int64_t>(step));
    buffer_ += prefix_[c.index];
    buffer_ += program_.text[c.index];
    const std::size_t mark = buffer_.size();
    buffer_ += "  | "sv;
    const std::size_t before = buffer_.size();
    describe(buffer_, c, program_);
    if (buffer_.size() == before) buffer_.resize(mark);
    buffer_ += '\n';
    // Writes once the buffer passes 64 KiB; the 128 KiB reserve leaves room, so the line that
    // crosses the mark rarely reallocates.
    if (buffer_.size() >= (1 << 16)) flush();
}

// SIGINT, SIGTERM and SIGHUP are blocked during the writes. ppoll restores the earlier mask only
// while it waits, so such a signal can interrupt a wait but never a write in progress.
void Tracer::flush() {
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
            if (signals::ending() != 0) {
                // No more waiting than the grace: the signal ends the run.
                timespec now;
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                // The grace period starts at the first check after a signal and is never extended.
                // tv_nsec may go past a second, but `left` is computed arithmetically: at 10 s 900
                // ms, graceEnd is {10, 1.1e9} and left is 200.
                if (graceEnd.tv_sec == 0) graceEnd = {now.tv_sec, now.tv_nsec + TRACE_GRACE_MS * 1'000'000L};
                const long left = (graceEnd.tv_sec - now.tv_sec) * 1000 + (graceEnd.tv_nsec - now.tv_nsec) / 1'000'000;
                if (left <= 0 || ::poll(&room, 1, static_cast<int>(left)) <= 0 || (room.revents & POLLOUT) == 0) break;
            } else if (::ppoll(&room, 1, nullptr, &before) < 0) {
                continue;  // a signal: seen above
            }
            // After poll reports room, at most PIPE_BUF bytes are written at a time.
            chunk = std::min<std::size_t>(chunk, PIPE_BUF);
        }
        const ssize_t n = ::write(fd_, buffer_.data() + done, chunk);
        // A write interrupted by a signal is retried; a write of zero bytes is treated as EIO so
        // the loop cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) error = n < 0 ? errno : EIO;
        else done += static_cast<std::size_t>(n);
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    // The buffer is cleared even when the grace period ran out or a write failed, so unwritten
    // lines are dropped rather than retried.
    buffer_.clear();
    if (error != 0) throw WriteFailed{name_, std::strerror(error)};
}

int openTrace(const std::string& path, std::string& error) {
    struct stat info;
    int fd;
    // A FIFO is first opened without blocking; ENXIO means no reader yet, and the blocking open
    // then waits for one, retrying after EINTR.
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
        // Any other path is created or truncated, with 0666 reduced by the umask; on failure
        // `error` gets the errno text and -1 is returned.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    }
    if (fd < 0) error = std::strerror(errno);
    return fd;
}

}  // namespace dbg

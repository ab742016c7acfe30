// The console: program output and system messages on standard output, in one
// buffered stream, and whole lines read from standard input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

// Output is buffered here and written to file descriptor 1, line by line when
// that is a terminal. A write that fails ends the process with status 1,
// after a note on standard error.
void flushOutput();

// The name a failed write is reported under: "NAME: cannot write standard
// output: reason" ("b21" unless told otherwise).
void nameProgram(const char* name);

// The buffer itself, open to the output instructions so that the run loop
// can inline them.
namespace output {
inline constexpr std::size_t CAPACITY = std::size_t{1} << 16;
extern char BUFFER[CAPACITY];
extern std::size_t LENGTH;
extern const bool LINE_BY_LINE;  // standard output is a terminal

// Decimal forms of 0..255, so that PRINTNUM costs no formatting.
struct Decimal {
    char digits[3];
    uint8_t length;
};
inline constexpr std::array<Decimal, 256> DECIMALS = [] {
    std::array<Decimal, 256> table{};
    for (int v = 0; v < 256; ++v) {
        Decimal& d = table[v];
        if (v >= 100) d.digits[d.length++] = static_cast<char>('0' + v / 100);
        if (v >= 10) d.digits[d.length++] = static_cast<char>('0' + v / 10 % 10);
        d.digits[d.length++] = static_cast<char>('0' + v % 10);
    }
    return table;
}();
}  // namespace output

[[gnu::always_inline]] inline void writeByte(uint8_t c) {
    if (output::LENGTH == output::CAPACITY) [[unlikely]] flushOutput();
    output::BUFFER[output::LENGTH++] = static_cast<char>(c);
    if (c == '\n' && output::LINE_BY_LINE) [[unlikely]] flushOutput();
}

// The decimal form of a byte, with nothing around it.
[[gnu::always_inline]] inline void writeNumber(uint8_t v) {
    // The whole record is copied, one word: the byte after the digits is
    // overwritten by whatever comes next.
    if (output::CAPACITY - output::LENGTH < sizeof(output::Decimal)) [[unlikely]] flushOutput();
    const output::Decimal& d = output::DECIMALS[v];
    std::memcpy(output::BUFFER + output::LENGTH, &d, sizeof d);
    output::LENGTH += d.length;
}

void writeText(std::string_view text);
void writeLine(std::string_view text);  // text and a line feed

// For the handler of a signal that ends the process (SIGINT, SIGTERM,
// SIGHUP), with the others of these blocked while it runs. While
// flushOutput() is writing, endingSignalArrived() notes the signal and says
// yes: the handler returns, and flushOutput() delivers the rest of the buffer
// and ends the process by that signal. Otherwise the handler calls
// deliverPendingOutput() and ends the process itself. Delivery ignores
// failures and gives up on a reader that takes nothing for a fifth of a
// second, so that a signal ends a run promptly; no byte is written twice.
bool endingSignalArrived(int signal) noexcept;
void deliverPendingOutput() noexcept;

// Where the buffer goes when it is written out: standard output, or a sink
// the embedding program reads (an empty function puts standard output back).
using OutputSink = std::function<void(std::string_view bytes)>;
void setOutputSink(OutputSink sink);

// For an observer of output: the number of bytes written since the process
// started (buffered ones included), the last n of them while they are still
// in the buffer, and a way to make room so that the next n bytes stay there.
uint64_t outputCount();
std::string_view outputTail(std::size_t n);
void reserveOutput(std::size_t n);

// Where INPUT and INPUTNUM get their lines from.
class LineSource {
public:
    virtual ~LineSource() = default;
    // Whether read() can give a line now. A source that may wait for one
    // (a terminal) says yes; only a queue that is empty and still open says no.
    virtual bool ready() { return true; }
    // One line, line feed consumed, at most its first 255 bytes up to any
    // NUL; the end of the input gives an empty line, as often as asked.
    virtual std::string read() = 0;
};

// Thrown by a read of a stream (standard input included) that a signal cut
// short, with a handler that returned (the debugger's Ctrl-C): nothing of the
// line has been taken, and the next read waits again.
struct ReadInterrupted {};

// For such a handler (async-signal-safe): the next read of standard input
// on a terminal throws ReadInterrupted instead of waiting, also when the
// signal came just before the read began; cutReads(false) when the program
// goes on again.
void cutReads(bool on) noexcept;

// Lines from an open stream, read as standard input is read.
class StreamLines : public LineSource {
public:
    explicit StreamLines(std::FILE* stream) : stream_(stream) {}
    std::string read() override;

private:
    std::FILE* stream_;
};

// One line as INPUT reads it, from a source of bytes (next() gives one, or
// EOF): its first 255 bytes up to any NUL; the rest of a long line is dropped.
template <class Next>
std::string takeLine(Next next) {
    constexpr std::size_t MOST = 255;
    char buffer[MOST];
    std::size_t got = 0;
    int c = 0;
    while (got < MOST && (c = next()) != '\n' && c != EOF) buffer[got++] = static_cast<char>(c);
    if (got == MOST) {
        do c = next(); while (c != '\n' && c != EOF);
    }
    return std::string(buffer, strnlen(buffer, got));
}

// Lines the embedding program supplies one at a time; once end() is called,
// reads past the last line give empty lines.
class QueuedLines : public LineSource {
public:
    void supply(std::string_view line);
    void end() { ended_ = true; }
    bool ready() override { return !lines_.empty() || ended_; }
    std::string read() override;

private:
    std::deque<std::string> lines_;
    bool ended_ = false;
};

// The source input() reads from; nullptr (the default) is standard input,
// whatever `stdin` is at the time of the read.
void setLineSource(LineSource* source);
LineSource& lineSource();
LineSource& standardInputLines();

// Discards standard input up to and including the next line feed, or to its end.
void cleanStdin();

// Reads one line from the line source (standard input unless told
// otherwise), line feed consumed, and keeps its first 255 bytes up to any
// NUL. The end of input gives an empty line. Pending output is written
// first, so that a prompt is visible while the read waits.
// A line that cannot be allocated ends the run ("Erreur", status 1).
std::string input();

// The output instructions' effects on a view of the machine (see
// instructions.hpp); the handlers below apply them to the global state.
namespace effect {
template <class M> [[gnu::always_inline]] inline void PRINTNUM(M& m, uint8_t a, uint8_t) { writeNumber(m.cell(a)); }
template <class M> [[gnu::always_inline]] inline void PRINT(M& m, uint8_t a, uint8_t) { writeByte(m.cell(a)); }
}  // namespace effect

void PRINTNUM(uint8_t a, uint8_t b);
void PRINT(uint8_t a, uint8_t b);
void INPUT(uint8_t a, uint8_t n);
void INPUTNUM(uint8_t a, uint8_t b);

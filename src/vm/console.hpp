// The console of one machine: program output and system messages in one
// buffered stream, and whole lines read from a line source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <deque>
#include <string>
#include <string_view>

// Where a console's output goes when its buffer is written out: a sink the
// embedding program reads. A console without one writes to standard output.
// A sink may end the run by throwing a Stop (an output limit).
using OutputSink = std::function<void(std::string_view bytes)>;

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

// Standard input, read a line at a time; one for the whole process, since
// there is one standard input.
LineSource& standardInputLines();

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
    // Every line of `text`, one per line feed (a last line without one is a
    // line too), and then the end.
    void supplyAll(std::string_view text);
    void end() { ended_ = true; }
    bool ready() override { return !lines_.empty() || ended_; }
    std::string read() override;

private:
    std::deque<std::string> lines_;
    bool ended_ = false;
};

// Discards standard input up to and including the next line feed, or to its end.
void cleanStdin();

// Decimal forms of 0..255, so that PRINTNUM costs no formatting.
namespace output {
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

class Console {
public:
    static constexpr std::size_t CAPACITY = std::size_t{1} << 16;

    Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // One byte of output. As with the C library's standard output, a
    // terminal sees each line as soon as it ends; a file, a pipe or a sink
    // gets whole buffers.
    [[gnu::always_inline]] void writeByte(uint8_t c) {
        if (length_ == CAPACITY) [[unlikely]] flush();
        buffer_[length_++] = static_cast<char>(c);
        if (c == '\n' && lineByLine_) [[unlikely]] flush();
    }

    // The decimal form of a byte, with nothing around it.
    [[gnu::always_inline]] void writeNumber(uint8_t v) {
        // The whole record is copied, one word: the byte after the digits is
        // overwritten by whatever comes next.
        if (CAPACITY - length_ < sizeof(output::Decimal)) [[unlikely]] flush();
        const output::Decimal& d = output::DECIMALS[v];
        std::memcpy(buffer_ + length_, &d, sizeof d);
        length_ += d.length;
    }

    void writeText(std::string_view text);
    void writeLine(std::string_view text);  // text and a line feed

    // Writes the buffer out: to the sink, or to standard output. A write to
    // standard output that fails throws Stop (WriteFailed, with the reason);
    // one that a signal ending the process interrupts throws Stop (Signal),
    // the bytes not yet written still in the buffer for
    // deliverPendingOutput(). A write that waits for a reader lets those
    // signals through.
    void flush();

    // Where the buffer goes from now on (what is buffered goes first where
    // it was going); an empty function puts standard output back.
    void setSink(OutputSink sink);

    // For an observer of output: the number of bytes written (buffered ones
    // included), the last n of them while they are still in the buffer, and
    // a way to make room so that the next n bytes stay there.
    uint64_t count() const { return flushed_ + length_; }
    std::string_view tail(std::size_t n) const;
    void reserve(std::size_t n);

    // The source input() reads from; nullptr (the default) is standard input,
    // whatever `stdin` is at the time of the read.
    void setLineSource(LineSource* source) { source_ = source; }
    LineSource& lineSource() { return source_ != nullptr ? *source_ : standardInputLines(); }

    // Reads one line from the line source, line feed consumed; pending output
    // is written first, so that a prompt is visible while the read waits.
    std::string input() {
        flush();
        return lineSource().read();
    }

    // For the handler of a signal that ends the process, once the run is
    // over or while it is written out (async-signal-safe): writes what is
    // buffered to standard output as far as it takes it within a fifth of a
    // second, ignoring failures, and empties the buffer.
    void deliverPendingOutput() noexcept;

    // For native code, which appends to the buffer itself as writeByte and
    // writeNumber do: where the buffer and its length are, and whether a
    // line feed writes the line out.
    char* bufferAddress() { return buffer_; }
    std::size_t* lengthAddress() { return &length_; }
    bool lineByLine() const { return lineByLine_; }

private:
    enum class Kind : uint8_t { Plain, Pipe, Terminal };
    void writeStandardOutput();

    std::size_t length_ = 0;
    bool lineByLine_;
    Kind kind_;
    uint64_t flushed_ = 0;  // bytes that have left the buffer
    OutputSink sink_;
    LineSource* source_ = nullptr;
    char buffer_[CAPACITY];
};

// Writes the message line to the console (when there is one), then ends the
// run: a Stop of kind Error, status 1, carrying the message.
[[noreturn, gnu::cold, gnu::noinline]] void failOn(Console* console, std::string message);

// For the handler of a signal that ends the process (SIGINT, SIGTERM,
// SIGHUP), with the others of these blocked while it runs. While a console
// is writing to standard output, endingSignalArrived() notes the signal and
// says yes: the handler returns, and the write stops with a Stop of kind
// Signal. Otherwise it says no, and the handler delivers the output itself.
bool endingSignalArrived(int signal) noexcept;

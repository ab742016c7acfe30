/*
 * Feeds the debugger lines. FileBytes refills a buffer from an InputFile and hands out single
 * bytes, which FileLines and CommandFile cut into input lines and commands. Commands from standard
 * input come through readCommand, or through readline on a terminal when built with it. Both stop
 * once a signal ends the session.
 */
#include "dbg/input.hpp"

#include <cerrno>
#include <cstdlib>

#include "dbg/signals.hpp"
#include "dbg/text.hpp"

#ifdef B21_READLINE
#include <readline/history.h>
#include <readline/readline.h>
#endif

namespace dbg {

// Refills only once every buffered byte has been handed out; a read of 0 bytes gives EOF.
int FileBytes::next() {
    if (at_ == end_) {
        at_ = 0;
        end_ = file_.read(buffer_.get(), CHUNK);
        if (end_ == 0) return EOF;
    }
    // Through unsigned char, so that byte 0xFF comes back as 255 and never as EOF.
    return static_cast<unsigned char>(buffer_[at_++]);
}

std::string FileLines::read() {
    return takeLine([this] { return bytes_.next(); });
}

std::optional<std::string> CommandFile::next() {
    std::string line;
    for (int c; (c = bytes_.next()) != EOF;) {
        if (c == '\n') return line;
        // The line is kept to at most one byte over COMMAND_MAX_BYTES, which is enough for
        // Session::commands to see it as too long and refuse it.
        if (line.size() <= COMMAND_MAX_BYTES) line += static_cast<char>(c);
    }
    return line.empty() ? std::nullopt : std::optional<std::string>(line);
}

namespace {

// One command from a stream shared with the program's input (standard
// input): nothing at its end, or once a signal ends the session. Ctrl-C
// drops the line being typed.
std::optional<std::string> readCommand(std::FILE* in, bool terminal, const char* prompt) {
    std::string line;
    for (;;) {
        const int c = std::getc(in);
        // EINTR means a signal cut the read; clearerr lets the stream be read again.
        if (c == EOF && std::ferror(in) && errno == EINTR) {
            std::clearerr(in);
            if (signals::ending() != 0) return std::nullopt;
            signals::clearInterrupt();
            line.clear();
            if (terminal) {
                std::fputc('\n', stderr);
                std::fputs(prompt, stderr);
            }
            continue;
        }
        if (c == EOF) return line.empty() ? std::nullopt : std::optional<std::string>(line);
        if (c == '\n') return line;
        if (line.size() <= COMMAND_MAX_BYTES) line += static_cast<char>(c);
    }
}

#ifdef B21_READLINE
// A signal that ends the session ends the line being edited too.
int onReadlineSignal() {
    if (signals::ending() != 0) rl_done = 1;
    return 0;
}
#endif

}  // namespace

CommandSource standardInputCommands(bool terminal) {
    if (!terminal) return [](const char* prompt) { return readCommand(stdin, false, prompt); };
#ifdef B21_READLINE
    rl_instream = stdin;
    rl_outstream = stderr;
    rl_signal_event_hook = onReadlineSignal;
    return [](const char* prompt) -> std::optional<std::string> {
        char* raw = readline(prompt);
        if (raw == nullptr) {
            // Ends the prompt's line at the end of input, unless a signal is ending the session.
            if (signals::ending() == 0) std::fputc('\n', stderr);
            return std::nullopt;
        }
        std::string line = raw;
        std::free(raw);
        // Blank lines are kept out of the history.
        if (!trim(line).empty()) add_history(line.c_str());
        return line;
    };
#else
    return [](const char* prompt) -> std::optional<std::string> {
        std::fputs(prompt, stderr);
        std::fflush(stderr);
        return readCommand(stdin, true, prompt);
    };
#endif
}

}  // namespace dbg

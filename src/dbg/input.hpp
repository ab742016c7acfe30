// Where the debugger reads: the program's input from a file (--input,
// run < FILE), and commands from a file (-x), from standard input or from
// the terminal, a line at a time.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/input_file.hpp"
#include "vm/console.hpp"

namespace dbg {

// The bytes of a file that InputFile opened, one at a time; EOF at its end
// or after a failed read (then error() says why).
class FileBytes {
public:
    explicit FileBytes(InputFile file) : file_(std::move(file)) {}
    int next();
    const std::string& error() const { return file_.error(); }

private:
    static constexpr std::size_t CHUNK = 1 << 16;
    InputFile file_;
    std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(CHUNK);
    std::size_t at_ = 0, end_ = 0;
};

// Lines from a file (--input, run < FILE), read as standard input is read.
class FileLines : public LineSource {
public:
    explicit FileLines(InputFile file) : bytes_(std::move(file)) {}
    std::string read() override;
    const std::string& error() const { return bytes_.error(); }

private:
    FileBytes bytes_;
};

// Where commands come from: a line at a time, nothing at their end. On a
// terminal `prompt` is shown first: "(b21dbg) " for a command, ">" for a
// line of a breakpoint's commands.
using CommandSource = std::function<std::optional<std::string>(const char* prompt)>;

constexpr const char* PROMPT = "(b21dbg) ";

// Commands longer than this are refused, so that a file without line ends
// cannot fill the memory.
constexpr std::size_t COMMAND_MAX_BYTES = 1 << 16;

// Commands from a file (-x FILE), through the one input reader.
class CommandFile {
public:
    explicit CommandFile(InputFile file) : bytes_(std::move(file)) {}
    std::optional<std::string> next();
    const std::string& error() const { return bytes_.error(); }

private:
    FileBytes bytes_;
};

// Commands from standard input, a stream shared with the program's input;
// `terminal` when it is one (then with the prompt, and line editing and
// history when built with readline). Nothing at its end, or once a signal
// ends the session; Ctrl-C drops the line being typed.
CommandSource standardInputCommands(bool terminal);

}  // namespace dbg

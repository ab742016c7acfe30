// What every command-line tool of the project shares: options, usage and
// version, reports of files that cannot be read or written, and output files
// that replace their target only when complete.
//
//   -h, --help    the usage on standard output, status 0
//   --version     "NAME VERSION" on standard output, status 0
//   unknown option, or one missing its value: the usage on standard error, status 2
//   --            ends the options
//   -             standard input for every input argument (standard output for -o)
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// The project's version, the same for every program: "1.0.0".
std::string_view version();

// What a program says about itself.
struct Program {
    std::string_view name;   // "b21asm"
    std::string_view usage;  // the whole --help text, each line ending in a line feed
};

// An option besides -h/--help and --version.
struct Option {
    char shortName;             // 'o' for -o, or 0
    std::string_view longName;  // "output" for --output, or empty
    bool takesValue;            // -o FILE, -oFILE, --output FILE, --output=FILE
    bool optionalValue = false; // --trace or --trace=FILE (a long option only, takesValue false)
};

// The command line, options apart from operands.
struct Arguments {
    struct Given {
        const Option* option;
        std::string value;  // empty for an option without a value
        bool hasValue = false;  // a value was given (it may be empty: --trace=)
    };
    std::vector<Given> options;         // in the order given
    std::vector<std::string> operands;  // "-" among them means standard input
    // Set when the command line has been answered already (--help,
    // --version) or refused (a usage error, reported): the program ends
    // with this status and does nothing else.
    std::optional<int> finished;

    // The value of the last use of the option (known by its names), or nullptr
    // when it was not given.
    const std::string* last(const Option& option) const;
};

// Reads the command line. --help and --version are answered here (finished:
// status 0; 1 if standard output cannot be written); a usage error is
// reported (finished: status 2).
Arguments parse(const Program& program, std::span<const Option> options, int argc, char** argv);

// "NAME: problem" and the usage on standard error; the status to end with, 2.
[[nodiscard]] int usageError(const Program& program, std::string_view problem);

// "NAME: FILE: reason" on standard error.
void reportFile(std::string_view program, std::string_view file, std::string_view reason);

// "NAME: cannot write FILE: reason" on standard error, FILE being "standard
// output" for "-": the form in which b21 reports a failed write.
void reportWriteFailure(std::string_view program, std::string_view file, std::string_view reason);

// Whether two names stand for one file: the same device and inode, so that
// "./x.asm", a symbolic link or a hard link to x.asm all are x.asm. "-" is
// standard input. False when either cannot be looked at (a file not yet made).
bool sameFile(std::string_view a, std::string_view b);
// Whether writing OUTPUT would write over INPUT: as sameFile, with OUTPUT "-"
// standard output when it is a regular file.
bool outputIsInput(std::string_view output, std::string_view input);
// Whether the open descriptor FD is the regular file INPUT.
bool descriptorIsInput(int fd, std::string_view input);

// A reader that went away (SIGPIPE) or a file size limit (SIGXFSZ) becomes a
// failed write that the program reports, not a signal that kills it silently.
void reportSignalsAsWriteFailures();

// Writes all of `bytes` to the descriptor, going on after interruptions;
// false when a write fails.
bool writeAll(int fd, std::string_view bytes);

// Ends the process by `signal` as its default action would, with the ending
// signals blocked on entry (so that no handler delivers anything again);
// returns only when the signal is ignored.
void endBySignal(int signal);

// An output file. "-" is standard output. Any other name is written to a
// temporary file in the same directory, which commit() renames over the
// target: a failure leaves the old file as it was. A target that exists and
// is not a regular file (/dev/null, a pipe) is written in place.
class OutputFile {
public:
    // Whether that worked is error(): empty, or the system's reason.
    static OutputFile create(std::string_view path);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();  // drops the temporary file unless committed

    const std::string& path() const { return path_; }  // as given
    const std::string& error() const { return error_; }

    // Buffers the text, writing out whole buffers; false once anything failed.
    bool write(std::string_view text);

    // Writes out the rest and puts the file in place; false on failure.
    bool commit();

private:
    OutputFile() = default;
    bool flush();
    bool writeOut(std::string_view text);
    void fail(int error);

    std::string path_;
    std::string target_;     // where commit() renames the temporary file; empty when written in place
    std::string temporary_;  // the temporary file, until committed or dropped
    int fd_ = -1;
    bool ownsFd_ = false;
    std::string buffer_;
    std::string error_;
};

}  // namespace cli

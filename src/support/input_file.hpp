// The one way every program of the project opens and reads an input file.
//
// A regular file or a pipe is read; a directory, a device (/dev/zero would
// never end) or anything else is refused. Failures are values carrying the
// system's reason, e.g. "No such file or directory", "Is a directory",
// "not a regular file or pipe", "Permission denied".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Whether the name "-" stands for standard input (the tools) or is an
// ordinary file name (the interpreter).
enum class Dash { StandardInput, FileName };

// The reason given for a file that is neither a regular file nor a pipe.
inline constexpr std::string_view NOT_REGULAR_OR_PIPE = "not a regular file or pipe";

class InputFile {
public:
    // Opens `path` for reading. Whether that worked is error(): empty when
    // the file is open, the system's reason otherwise. Standard input may
    // also be a terminal; it is never closed.
    static InputFile open(std::string_view path, Dash dash = Dash::StandardInput);

    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // Empty while all is well; the reason once opening or reading failed.
    const std::string& error() const { return error_; }
    bool isOpen() const { return fd_ >= 0 && error_.empty(); }

    // The size a regular file had when it was opened; 0 for a pipe or a
    // terminal, whose size is not known in advance. Only a hint: a file may
    // grow or shrink while it is read.
    std::size_t sizeHint() const { return sizeHint_; }

    // Reads up to `capacity` bytes into `buffer`: the number read, 0 at the
    // end of the file or after a failure (then error() says why).
    std::size_t read(char* buffer, std::size_t capacity);

    // Appends everything from here to the end of the file to `text`; false
    // after a failure (then error() says why). Running out of memory throws
    // std::bad_alloc.
    bool readAll(std::string& text);

private:
    InputFile() = default;
    int fd_ = -1;
    bool ownsFd_ = false;
    std::size_t sizeHint_ = 0;
    std::string error_;
};

// What reading a whole file gave: its bytes, or why there are none.
struct InputText {
    std::string text;
    std::string error;  // the system's reason; empty on success
    bool ok() const { return error.empty(); }
};

// Opens and reads the whole file. Running out of memory throws std::bad_alloc.
InputText readInputFile(std::string_view path, Dash dash = Dash::StandardInput);

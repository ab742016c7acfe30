/*
 * Opens an input by name, or takes standard input for "-", asks fstat what it is, and reads it
 * whole into a string, keeping every failure as a reason string instead of throwing. open() leaves
 * any reason in error_, which makes isOpen() false; read() and readAll() store a read failure
 * there too. readInputFile chains open and readAll and clears the text whenever a reason was left.
 * The descriptor is closed only when ownsFd_ says it was opened here, so standard input stays
 * open.
 */
#include "support/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// Reads that grow a text without a size hint start at this many bytes.
constexpr std::size_t FIRST_BLOCK = 1 << 16;

}  // namespace

InputFile InputFile::open(std::string_view path, Dash dash) {
    InputFile file;
    // With Dash::FileName the name "-" is opened like any other file.
    const bool standardInput = dash == Dash::StandardInput && path == "-";
    if (standardInput) {
        file.fd_ = STDIN_FILENO;
    } else {
        const std::string name(path);
        // The open is retried while a signal interrupts it (EINTR); O_NOCTTY keeps a terminal
        // opened by name from becoming the controlling terminal.
        do file.fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        while (file.fd_ < 0 && errno == EINTR);
        if (file.fd_ < 0) {
            file.error_ = std::strerror(errno);
            return file;
        }
        file.ownsFd_ = true;
    }
    struct stat info;
    if (::fstat(file.fd_, &info) != 0) {
        file.error_ = std::strerror(errno);
    } else if (S_ISREG(info.st_mode)) {
        file.sizeHint_ = static_cast<std::size_t>(info.st_size);
    } else if (S_ISDIR(info.st_mode)) {
        file.error_ = std::strerror(EISDIR);
    } else if (!S_ISFIFO(info.st_mode) && !S_ISSOCK(info.st_mode) && !(standardInput && ::isatty(file.fd_) == 1)) {
        file.error_ = NOT_REGULAR_OR_PIPE;
    }
    return file;
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      ownsFd_(std::exchange(other.ownsFd_, false)),
      sizeHint_(other.sizeHint_),
      error_(std::move(other.error_)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed before the other's is taken, so it is not leaked.
        if (ownsFd_) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        ownsFd_ = std::exchange(other.ownsFd_, false);
        sizeHint_ = other.sizeHint_;
        error_ = std::move(other.error_);
    }
    return *this;
}

InputFile::~InputFile() {
    if (ownsFd_) ::close(fd_);
}

std::size_t InputFile::read(char* buffer, std::size_t capacity) {
    // isOpen() turns false after any failure, so once a read has failed every later read returns
    // 0.
    if (!isOpen() || capacity == 0) return 0;
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, capacity);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        error_ = std::strerror(errno);
        return 0;
    }
}

// The text grows in place, so no block of it ever sits on the stack: first
// to the size hint (a regular file then takes one read and one more to see
// its end), then by doubling.
bool InputFile::readAll(std::string& text) {
    std::size_t filled = text.size();
    // The +1 leaves room for the read that finds the end: a 1000-byte file gets 1001 bytes, one
    // read fills 1000, the next returns 0, and no doubling happens.
    text.resize(filled + (sizeHint_ > 0 ? sizeHint_ + 1 : FIRST_BLOCK));
    for (;;) {
        if (filled == text.size()) text.resize(text.size() * 2);
        const std::size_t got = read(text.data() + filled, text.size() - filled);
        if (got == 0) break;
        filled += got;
    }
    // On a failure the bytes read so far stay here; readInputFile is what clears them.
    text.resize(filled);
    return error_.empty();
}

InputText readInputFile(std::string_view path, Dash dash) {
    InputText result;
    InputFile file = InputFile::open(path, dash);
    if (file.isOpen()) file.readAll(result.text);
    if (!file.error().empty()) {
        result.error = file.error();
        result.text.clear();
    }
    return result;
}

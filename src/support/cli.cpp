/*
 * Gives every command the same command-line behaviour: option parsing with help, version and usage
 * errors, messages on standard error, and checks that an output names the same file as an input.
 * OutputFile writes a regular file into a temporary beside it and renames it over the target on
 * commit(). Until then, the destructor or a fatal SIGINT, SIGTERM or SIGHUP removes the temporary.
 * Other paths, such as standard output, devices and pipes, are written directly. Writes are
 * buffered; the first error is kept and makes later writes fail.
 */
#include "support/cli.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "b21_version.hpp"

namespace cli {

namespace {

// 64 KiB of output is gathered before each write call.
constexpr std::size_t OUTPUT_BUFFER = 1 << 16;

// Help and version go to standard output; that too can fail. The status to
// end with.
int answer(const Program& program, const std::string& text) {
    // Buffered output errors may only show at the flush, so both fflush and the stream's error
    // flag are checked.
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        reportWriteFailure(program.name, "-", std::strerror(errno));
        return 1;
    }
    return 0;
}

const Option* findShort(std::span<const Option> options, char name) {
    for (const Option& o : options) {
        // A shortName of 0 means the option has no short form, so a 0 is never matched.
        if (o.shortName != 0 && o.shortName == name) return &o;
    }
    return nullptr;
}

const Option* findLong(std::span<const Option> options, std::string_view name) {
    for (const Option& o : options) {
        if (!o.longName.empty() && o.longName == name) return &o;
    }
    return nullptr;
}

}  // namespace

std::string_view version() { return B21_VERSION; }

const std::string* Arguments::last(const Option& option) const {
    const std::string* value = nullptr;
    for (const Given& g : options) {
        // Options are matched by both names. Entries later in the command line replace earlier
        // ones, so the last value given wins.
        if (g.option->shortName == option.shortName && g.option->longName == option.longName) value = &g.value;
    }
    return value;
}

Arguments parse(const Program& program, std::span<const Option> options, int argc, char** argv) {
    Arguments args;
    const auto finish = [&args](int status) {
        args.finished = status;
        return args;
    };
    bool optionsOver = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A bare "-" and an empty argument are operands; after "--" everything is.
        if (optionsOver || arg == "-" || arg.empty() || arg[0] != '-') {
            args.operands.emplace_back(arg);
        } else if (arg == "--") {
            optionsOver = true;
        } else if (arg.starts_with("--")) {
            const std::size_t equals = arg.find('=');
            // The name runs from after "--" up to any "=". For example, in "--out=x" equals is 5,
            // so substr(2, 3) gives "out".
            const std::string_view name = arg.substr(2, equals == std::string_view::npos ? arg.npos : equals - 2);
            if (name == "help" && equals == arg.npos) return finish(answer(program, std::string(program.usage)));
            if (name == "version" && equals == arg.npos) {
                return finish(answer(program, std::string(program.name) + " " + std::string(version()) + "\n"));
            }
            if (name == "help" || name == "version") return finish(usageError(program, "option '--" + std::string(name) + "' takes no value"));
            const Option* option = findLong(options, name);
            if (option == nullptr) return finish(usageError(program, "unknown option '--" + std::string(name) + "'"));
            if (!option->takesValue) {
                // A flag with an optional value accepts one only in the "--name=value" form;
                // "--name value" leaves the next argument as an operand.
                if (equals != arg.npos && option->optionalValue) {
                    args.options.push_back({option, std::string(arg.substr(equals + 1)), true});
                    continue;
                }
                if (equals != arg.npos) return finish(usageError(program, "option '--" + std::string(name) + "' takes no value"));
                args.options.push_back({option, ""});
            } else if (equals != arg.npos) {
                args.options.push_back({option, std::string(arg.substr(equals + 1)), true});
            } else if (i + 1 < argc) {
                // A value may also be the next argument, which is then consumed.
                args.options.push_back({option, argv[++i], true});
            } else {
                return finish(usageError(program, "option '--" + std::string(name) + "' needs a value"));
            }
        } else {
            // One or more short options: -x, -xy, -oVALUE, -o VALUE.
            for (std::size_t at = 1; at < arg.size(); ++at) {
                // 'h' asks for help wherever it appears in the group, ahead of any option that
                // uses the same letter.
                if (arg[at] == 'h') return finish(answer(program, std::string(program.usage)));
                const Option* option = findShort(options, arg[at]);
                if (option == nullptr) return finish(usageError(program, "unknown option '-" + std::string(1, arg[at]) + "'"));
                if (!option->takesValue) {
                    args.options.push_back({option, ""});
                    continue;
                }
                // The rest of the group is the value. For example, in "-xofile" x is a flag and o
                // gets "file"; break then ends the group.
                if (at + 1 < arg.size()) {
                    args.options.push_back({option, std::string(arg.substr(at + 1)), true});
                } else if (i + 1 < argc) {
                    args.options.push_back({option, argv[++i], true});
                } else {
                    return finish(usageError(program, "option '-" + std::string(1, arg[at]) + "' needs a value"));
                }
                break;
            }
        }
    }
    return args;
}

// Prints the problem, then the usage, and returns status 2.
int usageError(const Program& program, std::string_view problem) {
    std::fprintf(stderr, "%.*s: %.*s\n%.*s", static_cast<int>(program.name.size()), program.name.data(),
                 static_cast<int>(problem.size()), problem.data(), static_cast<int>(program.usage.size()),
                 program.usage.data());
    return 2;
}

void reportFile(std::string_view program, std::string_view file, std::string_view reason) {
    std::fprintf(stderr, "%.*s: %.*s: %.*s\n", static_cast<int>(program.size()), program.data(),
                 static_cast<int>(file.size()), file.data(), static_cast<int>(reason.size()), reason.data());
}

void reportWriteFailure(std::string_view program, std::string_view file, std::string_view reason) {
    const std::string what = file == "-" ? "standard output" : std::string(file);
    std::fprintf(stderr, "%.*s: cannot write %s: %.*s\n", static_cast<int>(program.size()), program.data(), what.c_str(),
                 static_cast<int>(reason.size()), reason.data());
}

namespace {

// "-" stands for standard input, so it is identified by its descriptor.
bool identify(std::string_view path, struct stat& info) {
    if (path == "-") return ::fstat(STDIN_FILENO, &info) == 0;
    return ::stat(std::string(path).c_str(), &info) == 0;
}

}  // namespace

bool sameFile(std::string_view a, std::string_view b) {
    struct stat first, second;
    // Two paths name the same file when device and inode agree; a path that cannot be examined
    // matches nothing.
    return identify(a, first) && identify(b, second) && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool outputIsInput(std::string_view output, std::string_view input) {
    if (output != "-") return sameFile(output, input);
    return descriptorIsInput(STDOUT_FILENO, input);
}

// Only a regular file can match. A terminal or pipe on the descriptor never counts as the input.
bool descriptorIsInput(int fd, std::string_view input) {
    struct stat out, in;
    return ::fstat(fd, &out) == 0 && S_ISREG(out.st_mode) && identify(input, in) && out.st_dev == in.st_dev &&
           out.st_ino == in.st_ino;
}

// Loops over partial writes and retries after EINTR. A write of zero bytes counts as failure so
// the loop cannot spin.
bool writeAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void endBySignal(int signal) {
    // The default action is restored before raising. If the signal is blocked, as inside its own
    // handler, it stays pending until the unblock delivers it.
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::raise(signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

void reportSignalsAsWriteFailures() {
    // Without these, a closed pipe or an oversized file would end the process; ignored, they come
    // back as write errors that get reported.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

namespace {

// The temporary file being written, which a signal that ends the process
// before it is renamed into place removes.
char PENDING_TEMPORARY[4096];
// The handler reads only this flag and the fixed buffer, never a std::string.
volatile std::sig_atomic_t HAS_TEMPORARY = 0;

// The handler removes the temporary, restores the default action and raises again, so the process
// still ends by that signal.
extern "C" void dropTemporary(int signal) {
    if (HAS_TEMPORARY != 0) ::unlink(PENDING_TEMPORARY);
    std::signal(signal, SIG_DFL);
    ::raise(signal);  // delivered once this handler returns
}

// Signals whose default action ends the process remove `temporary` first;
// a signal the program handles or ignores is left as it is.
void guardTemporary(const std::string& temporary) {
    // A path that does not fit the buffer gets no guard.
    if (temporary.size() >= sizeof PENDING_TEMPORARY) return;
    // The flag is cleared while the path is copied, so the handler never sees a path that is only
    // half written.
    HAS_TEMPORARY = 0;
    std::memcpy(PENDING_TEMPORARY, temporary.c_str(), temporary.size() + 1);
    HAS_TEMPORARY = 1;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        // Only signals left at their default action are taken over.
        if (::sigaction(signal, nullptr, &action) != 0 || action.sa_handler != SIG_DFL) continue;
        action.sa_handler = dropTemporary;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace

// "-" is standard output, which is neither owned nor closed. A directory is refused with EISDIR.
OutputFile OutputFile::create(std::string_view path) {
    OutputFile file;
    file.path_ = path;
    if (path == "-") {
        file.fd_ = STDOUT_FILENO;
        return file;
    }
    std::string target(path);
    struct stat info;
    const bool exists = ::stat(target.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) {
        file.error_ = std::strerror(EISDIR);
        return file;
    }
    if (exists && !S_ISREG(info.st_mode)) {
        // A device or a pipe cannot be replaced; it is written as it is.
        file.fd_ = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (file.fd_ < 0) file.error_ = std::strerror(errno);
        file.ownsFd_ = file.fd_ >= 0;
        return file;
    }
    // A symbolic link keeps pointing where it did: the file it names is replaced.
    if (exists) {
        // The resolved path is used so that the rename replaces the file the link names, not the
        // link itself.
        if (char* real = ::realpath(target.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    }
    const std::size_t slash = target.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // The temporary sits in the same directory so that rename can replace the target. For example,
    // "out/a.txt" gives "out/.a.txt.XXXXXX".
    std::string temporary = dir + "." + base + ".XXXXXX";
    // A signal that comes between the file's creation and its guard would
    // leave it behind: those signals wait until the guard is in place.
    sigset_t ending, before;
    sigemptyset(&ending);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, signal);
    ::pthread_sigmask(SIG_BLOCK, &ending, &before);
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        file.error_ = std::strerror(error);
        return file;
    }
    // The new file gets the old one's permissions, or those a new file gets.
    mode_t mode = info.st_mode & 07777;
    if (!exists) {
        // umask can only be read by setting it, so it is set to 0 and put straight back.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd, mode);
    file.fd_ = fd;
    file.ownsFd_ = true;
    file.target_ = target;
    file.temporary_ = temporary;
    guardTemporary(temporary);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return file;
}

// The source is left with no temporary and no descriptor, so its destructor neither closes nor
// unlinks anything.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})),
      fd_(std::exchange(other.fd_, -1)),
      ownsFd_(std::exchange(other.ownsFd_, false)),
      buffer_(std::move(other.buffer_)),
      error_(std::move(other.error_)) {}

// A temporary that was never committed is removed, and so is the signal guard.
OutputFile::~OutputFile() {
    if (ownsFd_) ::close(fd_);
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        HAS_TEMPORARY = 0;
    }
}

// Only the first error is kept; later failures do not overwrite the message.
void OutputFile::fail(int error) {
    if (error_.empty()) error_ = std::strerror(error);
}

bool OutputFile::flush() {
    const bool written = writeOut(buffer_);
    buffer_.clear();
    return written;
}

bool OutputFile::writeOut(std::string_view text) {
    std::size_t done = 0;
    while (error_.empty() && done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes is reported as EIO, and setting the error ends the loop.
        if (n <= 0) fail(n < 0 ? errno : EIO);
        else done += static_cast<std::size_t>(n);
    }
    return error_.empty();
}

bool OutputFile::write(std::string_view text) {
    if (!error_.empty()) return false;
    if (buffer_.capacity() < OUTPUT_BUFFER) buffer_.reserve(OUTPUT_BUFFER);
    // The buffer is flushed when the text would overflow it. For example, 60000 bytes held plus
    // 10000 new is more than 65536, so the held bytes are written first.
    if (buffer_.size() + text.size() > OUTPUT_BUFFER && !flush()) return false;
    // Text of buffer size or more skips the buffer entirely.
    if (text.size() >= OUTPUT_BUFFER) return writeOut(text);  // written from where it is, not copied
    buffer_ += text;
    return true;
}

bool OutputFile::commit() {
    if (!error_.empty() || !flush()) return false;
    if (temporary_.empty()) return true;  // standard output, or written in place
    // The data is synced to disk before the rename. EINVAL and EROFS, for files that cannot be
    // synced, are ignored.
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) fail(errno);
    if (::close(fd_) != 0 && error_.empty()) fail(errno);
    ownsFd_ = false;
    if (error_.empty() && ::rename(temporary_.c_str(), target_.c_str()) != 0) fail(errno);
    if (!error_.empty()) return false;
    // After the rename the temporary's name is gone, so clearing it keeps the destructor and the
    // signal handler from unlinking anything.
    temporary_.clear();
    HAS_TEMPORARY = 0;
    return true;
}

}  // namespace cli

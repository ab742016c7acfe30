// b21dap: the debug adapter. Speaks the Debug Adapter Protocol on standard
// input and output with an editor, which launches it.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "b21_version.hpp"
#include "dap/framing.hpp"
#include "dap/session.hpp"

namespace {

bool writeAll(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--version") {
            std::printf("b21dap %s\n", B21_VERSION);
            return 0;
        }
        if (a == "--help" || a == "-h") {
            std::printf("usage: b21dap\nSpeaks the Debug Adapter Protocol on standard input and output; an editor starts it.\n");
            return 0;
        }
        if (!a.empty()) {
            std::fprintf(stderr, "b21dap: unknown option '%s'\nusage: b21dap\n", a.c_str());
            return 2;
        }
    }
    bool writable = true;
    DapSession session([&](const DapSession::Json& message) {
        if (writable) writable = writeAll(framed(message.dump(-1, ' ', false, DapSession::Json::error_handler_t::replace)));
    });
    MessageReader reader;
    bool inputOpen = true;
    char buffer[65536];
    while (!session.over() && writable) {
        // While a run is under way, look for a request between slices of it.
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const bool running = session.running();
        if (inputOpen) {
            const int ready = ::poll(&in, 1, running ? 0 : -1);
            if (ready < 0 && errno != EINTR) inputOpen = false;
            if (ready > 0) {
                const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) inputOpen = false;
                else reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
                std::string error;
                while (const auto message = reader.next(error)) session.handle(*message);
                if (!error.empty()) std::fprintf(stderr, "b21dap: %s\n", error.c_str());
            }
        }
        if (session.running()) session.work(100'000);
        else if (!inputOpen) break;
    }
    return 0;
}

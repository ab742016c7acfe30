// b21dap: the debug adapter. Speaks the Debug Adapter Protocol on standard
// input and output with an editor, which launches it.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "dap/framing.hpp"
#include "dap/session.hpp"
#include "support/cli.hpp"

namespace {

const cli::Program PROGRAM = {"b21dap",
                              "usage: b21dap\n"
                              "Speaks the Debug Adapter Protocol on standard input and output with an\n"
                              "editor, which starts it, and debugs b21 listings and program files.\n"
                              "\n"
                              "  -h, --help     show this help and exit\n"
                              "      --version  show the version and exit\n"
                              "\n"
                              "Exit status: 0 when the editor disconnects, 2 on a usage error.\n"};

}  // namespace

int main(int argc, char** argv) {
    const cli::Arguments args = cli::parse(PROGRAM, {}, argc, argv);
    if (args.finished) return *args.finished;
    // An editor's launcher may pass an empty argument; anything else is a mistake.
    for (const std::string& operand : args.operands) {
        if (!operand.empty()) return cli::usageError(PROGRAM, "no operand is taken: '" + operand + "'");
    }
    bool writable = true;
    DapSession session([&](const DapSession::Json& message) {
        if (writable) writable = cli::writeAll(STDOUT_FILENO, framed(message.dump(-1, ' ', false, DapSession::Json::error_handler_t::replace)));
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

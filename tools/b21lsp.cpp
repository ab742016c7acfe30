// b21lsp [--stdio]: the language server for b21 listings, speaking the
// Language Server Protocol on standard input and output.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include "lsp/framing.hpp"
#include "lsp/server.hpp"
#include "support/cli.hpp"

namespace {

// Holds the name and help text that cli::parse shows; usage errors also use it.
const cli::Program PROGRAM = {"b21lsp",
                              "usage: b21lsp [--stdio]\n"
                              "Serves b21 listings to an editor over the Language Server Protocol,\n"
                              "reading requests on standard input and answering on standard output.\n"
                              "\n"
                              "      --stdio    talk over standard input and output (the only way; accepted\n"
                              "                 for the editors that pass it)\n"
                              "  -h, --help     show this help and exit\n"
                              "      --version  show the version and exit\n"
                              "\n"
                              "Exit status: 0 after shutdown and exit, 1 when the input ends or exit comes\n"
                              "without shutdown, 2 on a usage error.\n"};

const cli::Option STDIO = {0, "stdio", false};
// Given options are never read: --stdio only has to be accepted, since it changes nothing.
const cli::Option OPTIONS[] = {STDIO};

}  // namespace

int main(int argc, char** argv) {
    const cli::Arguments args = cli::parse(PROGRAM, OPTIONS, argc, argv);
    if (args.finished) return *args.finished;
    if (!args.operands.empty()) return cli::usageError(PROGRAM, "unexpected argument '" + args.operands[0] + "'");
    // With SIGPIPE ignored, a write to a closed pipe fails instead of ending the process, and
    // writeAll's false then ends the loop with status 1.
    std::signal(SIGPIPE, SIG_IGN);  // an editor gone away is a failed write
    lsp::FrameReader reader;
    lsp::Server server;
    char buffer[65536];
    for (;;) {
        // A read may bring part of a frame or several frames; FrameReader keeps the rest for the
        // next read.
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 1;  // the editor went away without "exit"
        reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        // Drains every complete frame already buffered before the next read blocks.
        while (std::optional<lsp::Frame> frame = reader.next()) {
            std::string out;
            if (!frame->error.empty()) {
                // A malformed frame is answered with the server's transport error instead of being
                // passed to handle.
                out = lsp::frame(server.transportError(frame->error));
            } else {
                // One request may call for several messages; all of them are framed and joined so
                // that they go out in one writeAll.
                for (const std::string& message : server.handle(frame->body)) out += lsp::frame(message);
            }
            if (!cli::writeAll(STDOUT_FILENO, out)) return 1;
            // Checked after the reply is written, so the exit status comes only once the answer
            // has gone out.
            if (server.exited()) return server.exitStatus();
        }
    }
}

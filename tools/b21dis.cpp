// b21dis PROGRAM: lists a program file and diagnoses what the interpreter
// would silently accept or refuse.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "asm/assembler.hpp"
#include "support/cli.hpp"
#include "asm/disassembler.hpp"
#include "support/input_file.hpp"

namespace {

// Holds the name and help text for cli::parse; reports on standard error start with the name.
const cli::Program PROGRAM = {"b21dis",
                              "usage: b21dis [--] PROGRAM\n"
                              "Lists the b21 program file PROGRAM as a listing that b21asm reads back,\n"
                              "and diagnoses on standard error what the interpreter would silently\n"
                              "accept or refuse (at most 10 of each kind, then their count).\n"
                              "\n"
                              "  -h, --help     show this help and exit\n"
                              "      --version  show the version and exit\n"
                              "\n"
                              "PROGRAM - reads standard input.\n"
                              "Exit status: 0 for a clean file, 1 when something was found or failed,\n"
                              "2 on a usage error.\n"};

// Returns 0 when the file was listed and nothing was found, and 1 on a found problem, a read or
// write failure or a wrong kind of input.
int disassembleFile(const std::string& path) {
    const InputText in = readInputFile(path);
    if (!in.ok()) {
        cli::reportFile(PROGRAM.name, path, in.error);
        return 1;
    }
    const std::string name = path == "-" ? "<stdin>" : path;
    // A listing given by mistake is refused before anything is written to standard output.
    if (looksLikeListing(in.text)) {
        cli::reportFile(PROGRAM.name, name, "looks like a listing, not a program file (b21asm assembles it)");
        return 1;
    }
    // Writing the listing onto the program file would lose it.
    if (cli::outputIsInput("-", path)) {
        cli::reportFile(PROGRAM.name, name, "input and output are the same file");
        return 1;
    }
    // The listing always goes to standard output; b21dis takes no output option.
    cli::OutputFile out = cli::OutputFile::create("-");
    // A failed write ends the listing at once, as it ends a run of b21.
    auto failedWrite = [&] {
        cli::reportWriteFailure(PROGRAM.name, "-", out.error());
        return 1;
    };
    // Thrown from inside the line callback so that the first failed write leaves disassembleTo at
    // once.
    struct WriteFailed {};
    std::size_t found = 0;
    try {
        // found counts the problems disassembleTo reported; DIAGNOSTICS_PER_KIND limits how many
        // of each kind it prints.
        found = disassembleTo(
            in.text,
            {[&](std::string_view line) {
                 if (!out.write(line)) throw WriteFailed{};
             },
             [&](std::string_view message) {
                 // The precision form %.*s prints exactly message.size() characters, since a
                 // string_view need not end in a null byte.
                 std::fprintf(stderr, "%s: %.*s\n", name.c_str(), static_cast<int>(message.size()), message.data());
             }},
            DIAGNOSTICS_PER_KIND);
    } catch (const WriteFailed&) {
        return failedWrite();
    }
    // A failed commit is reported like a failed write, even after every line was accepted.
    if (!out.commit()) return failedWrite();
    // Any problem found makes the status 1, even though the whole listing was written.
    return found == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    cli::reportSignalsAsWriteFailures();
    const cli::Arguments args = cli::parse(PROGRAM, {}, argc, argv);
    if (args.finished) return *args.finished;
    if (args.operands.empty()) return cli::usageError(PROGRAM, "no PROGRAM given");
    if (args.operands.size() > 1) return cli::usageError(PROGRAM, "one PROGRAM only");
    try {
        return disassembleFile(args.operands.front());
    } catch (const std::bad_alloc&) {
        cli::reportFile(PROGRAM.name, args.operands.front(), std::strerror(ENOMEM));
        return 1;
    }
}

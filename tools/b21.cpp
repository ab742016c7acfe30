// b21 PROGRAM: loads a program file and runs it.
#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <new>
#include <string>

#include <memory>

#include "jit/jit.hpp"
#include "support/cli.hpp"
#include "vm/loader.hpp"
#include "vm/machine.hpp"

namespace {

// The machine this process runs: the signal handlers deliver its output.
Machine* RUNNING = nullptr;

const char* const USAGE =
    "usage: b21 PROGRAM\n"
    "Runs the b21 program file PROGRAM: 21 characters 0 and 1 per instruction.\n"
    "Its output, and the interpreter's messages, go to standard output; its\n"
    "input comes from standard input. Arguments after PROGRAM are ignored.\n"
    "\n"
    "b21 --help and b21 --version, alone and when no file of that name exists,\n"
    "show this help and the version.\n"
    "Exit status: 0 when the program ends, 1 when it cannot be loaded or stops\n"
    "on an error, 2 when no PROGRAM is named.\n";

// The only options: `b21 --help` and `b21 --version`, when no file has that name.
bool answersOption(Console& console, int argc, char** argv) {
    if (argc != 2) return false;
    const std::string_view arg = argv[1];
    struct stat info;
    if ((arg != "--help" && arg != "--version") || ::stat(argv[1], &info) == 0) return false;
    const std::string text = arg == "--help" ? USAGE : "b21 " + std::string(cli::version()) + "\n";
    console.writeText(text);
    return true;
}

// SIGINT, SIGTERM and SIGHUP end the run as they would, but the output the
// program has written so far is delivered first.
extern "C" void endBySignal(int signal) {
    if (endingSignalArrived(signal)) return;  // the write in progress stops, and main ends the run
    if (RUNNING != nullptr) RUNNING->console.deliverPendingOutput();
    std::signal(signal, SIG_DFL);
    std::raise(signal);  // held back until this handler returns
}

void catchEndingSignals() {
    sigset_t ending;
    sigemptyset(&ending);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, signal);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        // A signal that the caller ignores (nohup, a background job) stays ignored.
        if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
        action.sa_handler = endBySignal;
        action.sa_mask = ending;  // one delivery at a time
        action.sa_flags = 0;      // a write that waits is cut short
        ::sigaction(signal, &action, nullptr);
    }
}

// Loads the program and runs it: the stop that ended it, or nothing when
// the program was refused (its message written as output).
std::optional<Stop> start(Machine& m, const char* fileName) {
    std::optional<InputFile> file = openProgram(fileName);
    if (!file) {
        m.console.writeLine(NO_SUCH_FILE);
        return std::nullopt;
    }
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    LoadedProgram program = loadProgram(*file);
    if (!program.ok()) {
        m.console.writeLine(program.error);
        return std::nullopt;
    }
    m.load(std::move(program.code));
    if (m.LENCODE == 0) return Stop{StopKind::End, 0, {}, -1};
    // The native code, like the stacks and the program, goes with the
    // process: taking its memory back one mapping at a time would only cost.
    m.native = nativeEngineFor(m).release();
    return m.run();
}

// How each stop ends the process; messages of the machine (an Error's) are
// already part of its output.
int statusOf(const Stop& stop) {
    switch (stop.kind) {
        case StopKind::WriteFailed: std::fprintf(stderr, "b21: %s\n", stop.message.c_str()); return 1;
        case StopKind::Signal: {
            RUNNING->console.deliverPendingOutput();
            cli::endBySignal(stop.status);
            return 128 + stop.status;  // a signal that is ignored
        }
        default: return stop.status;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away, or a file size limit, is a failed write,
    // reported like any other.
    cli::reportSignalsAsWriteFailures();
    const auto machine = std::make_unique<Machine>();
    Machine& m = *machine;
    RUNNING = &m;
    catchEndingSignals();
    int status;
    try {
        if (answersOption(m.console, argc, argv)) {
            m.console.flush();
            return 0;
        }
        if (argc < 2) {
            std::fputs("usage: b21 PROGRAM\n", stderr);
            return 2;
        }
        try {
            const std::optional<Stop> stop = start(m, argv[1]);
            status = stop ? statusOf(*stop) : 1;
        } catch (const std::bad_alloc&) {
            m.console.writeLine("Memory allocation failed!");
            status = 1;
        }
        m.console.flush();
    } catch (const Stop& stop) {  // the last flush
        status = statusOf(stop);
    }
#ifdef B21_COUNT_STEPS
    std::fprintf(stderr, "steps %llu\n", static_cast<unsigned long long>(m.STEPS));
#endif
    // Whatever the stacks and the program hold goes with the process.
    std::exit(status);
}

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

#include "support/cli.hpp"
#include "vm/console.hpp"
#include "vm/instructions.hpp"
#include "jit/jit.hpp"
#include "vm/loader.hpp"
#include "vm/machine.hpp"
#include "vm/stack.hpp"

namespace {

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
bool answersOption(int argc, char** argv) {
    if (argc != 2) return false;
    const std::string_view arg = argv[1];
    struct stat info;
    if ((arg != "--help" && arg != "--version") || ::stat(argv[1], &info) == 0) return false;
    const std::string text = arg == "--help" ? USAGE : "b21 " + std::string(cli::version()) + "\n";
    writeText(text);
    return true;
}

// SIGINT, SIGTERM and SIGHUP end the run as they would, but the output the
// program has written so far is delivered first.
extern "C" void endBySignal(int signal) {
    if (endingSignalArrived(signal)) return;  // flushOutput() ends the run
    deliverPendingOutput();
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

int start(const char* fileName) {
    std::optional<InputFile> file = openProgram(fileName);
    if (!file) return 1;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    if (!loadProgram(*file)) return 1;
    indexLabels();
    initialize(STACK);
    POINTER = 0;
    if (LENCODE > 0 && !runNative()) run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away, or a file size limit, is a failed write,
    // reported like any other.
    cli::reportSignalsAsWriteFailures();
    if (answersOption(argc, argv)) {
        flushOutput();
        return 0;
    }
    catchEndingSignals();
    if (argc < 2) {
        std::fputs("usage: b21 PROGRAM\n", stderr);
        return 2;
    }
    int status;
    try {
        status = start(argv[1]);
    } catch (const MachineStop& stop) {
        status = stop.status;
    } catch (const std::bad_alloc&) {
        writeLine("Memory allocation failed!");
        status = 1;
    }
    flushOutput();
#ifdef B21_COUNT_STEPS
    std::fprintf(stderr, "steps %llu\n", static_cast<unsigned long long>(STEPS));
#endif
    // Whatever the stacks and the program hold goes with the process.
    std::exit(status);
}

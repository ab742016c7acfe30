#include "dbg/signals.hpp"

#include <csignal>

#include "vm/console.hpp"

namespace dbg::signals {

namespace {

// Written by the handlers below, hence process-wide.
volatile std::sig_atomic_t SIGNAL_ENDING = 0;     // SIGTERM, SIGHUP (and SIGINT straight through)
volatile std::sig_atomic_t SIGNAL_INTERRUPT = 0;  // Ctrl-C in a command session

extern "C" void onInterrupt(int) {
    SIGNAL_INTERRUPT = 1;
    cutReads(true);
}

// A console writing out output stops, and its Stop (Signal) ends the run.
extern "C" void onEndingSignal(int signal) {
    if (SIGNAL_ENDING == 0) SIGNAL_ENDING = signal;
    endingSignalArrived(signal);
}

}  // namespace

void catchSignals(bool straight) {
    sigset_t all;
    sigemptyset(&all);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&all, signal);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
        action.sa_handler = signal == SIGINT && !straight ? onInterrupt : onEndingSignal;
        action.sa_mask = all;
        action.sa_flags = 0;
        ::sigaction(signal, &action, nullptr);
    }
}

int ending() { return SIGNAL_ENDING; }
bool interrupted() { return SIGNAL_INTERRUPT != 0; }

void clearInterrupt() {
    SIGNAL_INTERRUPT = 0;
    cutReads(false);
}

void deliverOutput(Console& console) {
    if (SIGNAL_ENDING != 0) console.deliverPendingOutput();
    else console.flush();
}

}  // namespace dbg::signals

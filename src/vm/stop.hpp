// How a run ends, or pauses: the one value every part of the system hands
// back when the machine stops, whoever ran it (the run loop, native code, the
// stepping engine, a front end).
#pragma once

#include <cstdint>
#include <string>

enum class StopKind : uint8_t {
    None,         // the machine can go on
    End,          // the run passed the last instruction (status 0)
    Return,       // a RETURN found no call pending (status 0)
    Error,        // a failure with its message, which the machine wrote as output (status 1)
    StepLimit,    // the caller's limit on instructions was reached
    Breakpoint,   // the next instruction to run carries a breakpoint
    Watch,        // the last instruction changed a watched cell
    InputNeeded,  // the next instruction reads a line and none is there yet
    OutputLimit,  // the caller's limit on output was reached
    MemoryLimit,  // a stack would pass the caller's limit on memory
    TimeLimit,    // the caller's limit on time was reached
    WriteFailed,  // the output could not be written: message says why (status 1)
    Signal,       // a signal that ends the process arrived while output was written (status: the signal)
};

// Whether the machine can go on after a stop of this kind.
constexpr bool isFinal(StopKind kind) {
    return kind == StopKind::End || kind == StopKind::Return || kind == StopKind::Error || kind == StopKind::OutputLimit ||
           kind == StopKind::MemoryLimit || kind == StopKind::TimeLimit || kind == StopKind::WriteFailed ||
           kind == StopKind::Signal;
}

// The kind's name in reports and in the playground's replies: "end",
// "return", "error", "step-limit", "input-needed", ...
constexpr const char* stopKindName(StopKind kind) {
    switch (kind) {
        case StopKind::None: return "none";
        case StopKind::End: return "end";
        case StopKind::Return: return "return";
        case StopKind::Error: return "error";
        case StopKind::StepLimit: return "step-limit";
        case StopKind::Breakpoint: return "breakpoint";
        case StopKind::Watch: return "watch";
        case StopKind::InputNeeded: return "input-needed";
        case StopKind::OutputLimit: return "output-limit";
        case StopKind::MemoryLimit: return "memory-limit";
        case StopKind::TimeLimit: return "time-limit";
        case StopKind::WriteFailed: return "write-failed";
        case StopKind::Signal: return "signal";
    }
    return "none";
}

struct Stop {
    StopKind kind = StopKind::None;
    int status = 0;            // the exit status a command-line run ends with
    std::string message;       // Error: the line written as output; WriteFailed: why
    int64_t instruction = -1;  // the instruction that stopped the run, when one did

    bool operator==(StopKind k) const { return kind == k; }
};

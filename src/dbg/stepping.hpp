// Stepping over a subroutine, forward and back: the one place the debugger
// says what "next" means.
#pragma once

#include <functional>

#include "step/step.hpp"

namespace dbg {

// Runs on until `until` says yes after a step, or another stop: the
// engine's resume(), or a front end's own that also stops at its user's
// interrupt.
using Resume = std::function<Stop(const std::function<bool()>& until)>;

// Runs one instruction; a CALL is run, through `resume`, until it returns
// (or something else stops the run first).
Stop stepOver(Stepper& engine, const Resume& resume);

// Takes back one instruction; a RETURN is taken back with the whole call,
// back to the CALL. False when the history ran out first.
bool stepBackOver(Stepper& engine);

}  // namespace dbg

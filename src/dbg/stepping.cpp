/*
 * Both kinds of stepping over a call go by call depth. Forward, a step that went deeper resumes
 * until the depth falls back to where it started. Backward, steps repeat while the depth is above
 * the start.
 */
#include "dbg/stepping.hpp"

namespace dbg {

Stop stepOver(Stepper& engine, const Resume& resume) {
    const std::size_t depth = engine.callDepth();
    const Stop stop = engine.step();
    if (stop != StopKind::None || engine.callDepth() <= depth) return stop;
    return resume([&] { return engine.callDepth() <= depth; });
}

bool stepBackOver(Stepper& engine) {
    const std::size_t depth = engine.callDepth();
    do {
        if (!engine.stepBack()) return false;
    } while (engine.callDepth() > depth);
    return true;
}

}  // namespace dbg

/*
 * Runs a submission's code again with a test's input and limits on a Stepper, one instruction at a
 * time, with prof::Checks recording every change, and returns the checks' findings as text. What
 * the program writes is discarded. The run stops at the smaller of the test's step limit and the
 * caller's budget, or sooner when the checks see an endless run or the wall-clock limit passes.
 */
#include "grade/explain.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>

#include "prof/checks.hpp"
#include "step/step.hpp"
#include "vm/console.hpp"
#include "vm/machine.hpp"

namespace grade {

std::string explainRun(const Submission& s, std::string_view input, const Limits& limits, uint64_t steps) {
    // There is nothing to explain when the submission cannot run or has no code, or when the
    // caller's budget is spent; gradeTest passes 0 once the submission's watched steps are used
    // up.
    if (!s.problem.empty() || s.code.empty() || steps == 0) return "";
    try {
        const auto machine = std::make_unique<Machine>();
        Machine& m = *machine;
        // What the program writes is not looked at again; a flood only runs
        // on to the steps' end.
        m.console.setSink([](std::string_view) {});
        m.STACK.mostBytes = limits.memoryBytes;
        m.CALLS.mostBytes = limits.memoryBytes;
        m.load(s.code);
        QueuedLines lines;
        lines.supplyAll(input);
        Stepper engine(m, 0);
        engine.start(limits.seed, &lines);
        engine.setStepLimit(std::min(limits.steps, steps));
        const prof::ProgramView view{&m.CODE, s.listing ? &s.debug : nullptr, s.path};
        prof::Checks checks(view, m);
        engine.observe([&checks](const Changes& c) { checks.record(c); });
        const auto started = std::chrono::steady_clock::now();
        uint64_t looks = 0;
        engine.resume([&] {
            if (checks.endless()) return true;
            // The clock is read only once every 65,536 calls, when the low 16 bits of the counter
            // are all zero.
            if ((++looks & 0xffff) != 0) return false;
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() > limits.seconds;
        });
        // The observer captures `checks` by reference, so it is detached before the findings are
        // read.
        engine.observe({});
        std::string text;
        for (const prof::Finding& f : checks.findings()) text += prof::formatFinding(f, view);
        return text;
    } catch (const std::bad_alloc&) {
        return "";
    } catch (const Stop&) {
        return "";
    }
}

}  // namespace grade

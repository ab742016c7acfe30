// What b21dbg's --profile, --coverage, --folded and --check add to a run
// straight through: one object that watches the run (through the stepping
// engine's observer) and, at its end, writes the files asked for and gives
// the report meant for standard error. It never prints.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jit/jit.hpp"
#include "prof/checks.hpp"
#include "prof/profile.hpp"

namespace prof {

struct Options {
    bool profile = false;      // --profile: the annotated listing and summary on standard error
    std::string profileFile;   // --profile=FILE: the profile as JSON in FILE instead
    std::string coverageFile;  // --coverage=FILE: an lcov tracefile, merged with FILE's
    std::string foldedFile;    // --folded=FILE: folded stacks
    bool check = false;        // --check
    std::size_t mostPaths = Profile::MOST_PATHS;  // the call paths the profile keeps (no option: tests set fewer)

    bool any() const { return profile || !coverageFile.empty() || !foldedFile.empty() || check; }
    // The files written, to keep off the files read.
    std::vector<std::string> outputs() const;
};

struct Report {
    std::string text;                 // for standard error
    // Each file that could not be written, and why.
    std::vector<std::pair<std::string, std::string>> errors;
    bool endless = false;             // --check stopped a loop that never ends
};

class Instruments {
public:
    Instruments(const Options& options, ProgramView program, const Machine& machine);

    void record(const Changes& c);
    // The whole run, from m's first instruction, in native code that counts
    // for the profile (jit/jit.hpp's runCounted): the same files and report
    // as record() fed by the stepping engine, for at most `stepLimit`
    // instructions, `poll` asked now and then whether to stop. Nothing,
    // before anything ran, where that cannot be (no native code here, or
    // --check, which looks at every step). `tiers`: how much code may be
    // made (what does not fit runs in the interpreter, counted the same).
    std::optional<Stop> runNative(Machine& m, uint64_t stepLimit, const std::function<bool()>& poll,
                                  NativeTiers tiers = EAGER_TIERS);
    // Whether the run should stop now (a loop that never ends was found).
    bool stop() const { return checks_ && checks_->endless(); }
    // The files written and the report, once the run is over.
    Report finish();

    const Profile* profile() const { return profile_.get(); }
    const Checks* checks() const { return checks_.get(); }

private:
    Options options_;
    ProgramView program_;
    std::unique_ptr<Profile> profile_;
    std::unique_ptr<Checks> checks_;
};

}  // namespace prof

// Where a run's steps went: counts per instruction and per source line, per
// label reached by CALL, the peak depths of both stacks and the totals by
// instruction kind. Fed one instruction at a time by the stepping engine's
// observer (Stepper::observe), from the start of a run.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "jit/jit.hpp"
#include "prof/view.hpp"
#include "step/step.hpp"

namespace prof {

// A label reached by CALL, as the run saw it.
struct LabelProfile {
    uint8_t key = 0;
    uint64_t calls = 0;
    uint64_t exclusive = 0;  // steps run while it was the innermost call (its RETURN included)
    uint64_t inclusive = 0;  // steps from its CALL to its RETURN, calls inside included; a
                             // recursive label counts each outermost call only
    uint32_t deepest = 0;    // the most calls of it pending at once (1: no recursion)
};

// A source line: how often it ran (its most run instruction) and the steps
// spent on it (all its instructions).
struct LineProfile {
    int file = 0;
    int line = 0;
    uint64_t count = 0;
    uint64_t steps = 0;
};

class Profile {
public:
    // `mostPaths`: the call paths it keeps at most (see folded()).
    explicit Profile(ProgramView program, std::size_t mostPaths = MOST_PATHS);
    Profile(const Profile&) = delete;  // native code holds its paths' addresses
    Profile& operator=(const Profile&) = delete;

    // One instruction run (Stepper::changes()).
    void record(const Changes& c);

    // A run that counts for itself (native code) gives the same profile
    // through these: each CALL that pushed and each RETURN that popped, as
    // they happen, with the step's number (the first step is 1); then, once
    // it is over, the runs of each instruction, the jumps of each JUMP, the
    // deepest data stack and the number of steps.
    void called(uint32_t index, uint64_t step);
    void returned(uint64_t step);
    // The same for each of a batch, in order.
    void calls(std::span<const NativeCall> batch);
    // Native code that walks the call paths itself (NativeCounts::path):
    // where it starts from here, and where it got to (before calls() and
    // absorb()).
    void walkFrom(NativeCounts& counts);
    void walked(const NativeCounts& counts);
    void absorb(std::vector<uint64_t> runs, std::vector<uint64_t> taken, std::size_t peakData, uint64_t steps);

    uint64_t steps() const { return steps_; }
    const std::vector<uint64_t>& counts() const { return counts_; }  // per instruction
    // A JUMP's runs that jumped (its cell was 0 and it went on after the LABEL).
    const std::vector<uint64_t>& taken() const { return taken_; }
    const std::array<uint64_t, OPCODE_COUNT>& kinds() const { return kinds_; }
    std::size_t peakData() const { return peakData_; }
    std::size_t peakCalls() const { return std::max(peakPath_, deepPeak_); }
    // Every key some CALL names, by key; those never called with 0 calls.
    std::vector<LabelProfile> labels() const;
    // Lines that carry instructions, in the order of the files, then of lines.
    std::vector<LineProfile> lines() const;
    const ProgramView& program() const { return program_; }

    // The listing with a column of counts, as gcov writes it: "-" for a line
    // that has no instruction, "#####" for one that never ran.
    std::string annotated() const;
    // The labels, the peak depths and the totals by kind, as a short table.
    std::string summary() const;
    // The whole profile as JSON (fields in docs/profile.md).
    std::string json() const;
    // One line per call path with the steps run on it ("main;outer;inner 42"),
    // as flame-graph tools read it. A path is cut at FOLDED_DEPTH calls (deep
    // recursion would make the text grow as the square of its depth): the
    // steps of deeper calls count to the call at that depth. So is a path
    // first entered once the profile holds MOST_PATHS (a program that
    // keeps making new ones would take ever more memory): the steps of its
    // calls count to the path it was entered from.
    static constexpr int FOLDED_DEPTH = 256;
    static constexpr std::size_t MOST_PATHS = 65536;
    std::string folded() const;

private:
    // The calls are kept as a tree of call paths; each call or return moves
    // to a child or to the parent, and only the path's own counts change:
    // what each label adds up to is worked out from the tree when asked
    // (labels()). A path is cut at FOLDED_DEPTH calls, or where it would be
    // one path too many; the calls pending past the cut are kept one by one,
    // with what they add to their labels.
    struct Node {  // a call path: the path of its parent plus one label
        int parent = -1;
        uint8_t key = 0;
        int depth = 0;
        uint64_t deepSteps = 0;  // of its steps, those run while calls past the cut were pending
        // Its steps (run while it was the innermost path kept, calls past
        // the cut included), its CALLs, its children and the one entered
        // last (looked at first), where native code walks them.
        NativePath path;
    };
    struct Run {  // calls of one label pending past the cut, each called by the one before
        uint8_t key;
        uint64_t count;
        uint64_t entered;  // steps_ just after the first one's CALL
    };
    // The path one call of `key` longer than `node`'s, made if need be;
    // -1 where that would pass mostPaths_.
    int child(int node, uint8_t key);
    void enterCall(uint8_t key);
    void leaveCall();
    // The steps after the last call or return, up to step `upTo`, to the
    // innermost call and path.
    void spendUpTo(uint64_t upTo);
    void spend(uint64_t steps);
    // Per key, the calls of it on the path of node_ (kept for the last node asked).
    const std::array<uint32_t, 256>& keysOnPath();
    // The same for any path.
    std::array<uint32_t, 256> keysOn(const Node& node) const;

    ProgramView program_;
    uint64_t steps_ = 0;
    std::vector<uint64_t> counts_, taken_;
    std::array<uint64_t, OPCODE_COUNT> kinds_{};
    std::size_t dataDepth_ = 0, peakData_ = 0;
    std::array<bool, 256> calledKey_{};  // some CALL names the key
    std::deque<Node> nodes_;  // (where they stay put)
    std::size_t mostPaths_;
    // The last of a path with no child yet; the calls past the cut, whose
    // innermost run native code counts itself (the rest come to calls()).
    NativePath noChild_{nullptr, nullptr, nullptr, nullptr, 0, 0, 0, NativePath::NO_KEY, 0, 0};
    NativeDeep deep_;
    int node_ = 0;          // the path the run is on
    Node* here_ = nullptr;  // and where it is
    void moveTo(int node) {
        node_ = node;
        here_ = &nodes_[static_cast<std::size_t>(node)];
    }
    std::size_t peakPath_ = 0;  // the deepest path kept
    uint64_t spent_ = 0;        // steps given to paths and labels so far (called, returned)
    // Past the cut: the calls pending, outermost first, as runs of calls of
    // one label, and per label what they added.
    std::vector<Run> runs_;
    uint64_t pendingDeep_ = 0;  // calls in all of them
    std::array<uint64_t, 256> deepCalls_{}, deepExclusive_{}, deepInclusive_{};
    std::array<uint32_t, 256> deepPending_{}, deepest_{};
    std::size_t deepPeak_ = 0;
    int onPathOf_ = -1;
    std::array<uint32_t, 256> onPath_{};
};

}  // namespace prof

// The profile of a run in native code that counts (Instruments::runNative)
// against the profile of the same run fed step by step by the stepping
// engine: every text made of it (JSON, folded stacks, the lcov trace, the
// annotated listing, the summary), the output, how the run stopped and where
// must be the same, on programs written for what could go wrong and on every
// program of the fuzz targets' corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "asm/assembler.hpp"
#include "isa/codec.hpp"
#include "prof/coverage.hpp"
#include "prof/run.hpp"
#include "step/step.hpp"
#include "support/seeded_random.hpp"
#include "vm/console.hpp"
#include "vm/loader.hpp"
#include "vm/machine.hpp"

namespace {

struct Program {
    std::vector<Instruction> code;
    DebugInfo debug;
    bool listing = false;
};

Program assembled(std::string_view listing) {
    Assembled a = assemble(listing, "t.asm");
    if (!a.errors.empty()) throw std::runtime_error(a.errors.front().message);
    return Program{loadProg(a.bits), std::move(a.debug), true};
}

// What a profiled run leaves: every text of its profile, and how it ended.
struct Outcome {
    std::string json, folded, lcov, annotated, summary, output;
    StopKind stop = StopKind::None;
    int status = 0;
    int32_t pointer = 0;
    bool operator==(const Outcome&) const = default;
};

prof::Options everything(std::size_t mostPaths = prof::Profile::MOST_PATHS) {
    prof::Options o;
    o.profile = true;
    o.mostPaths = mostPaths;
    return o;
}

Outcome outcomeOf(const prof::Instruments& instruments, Machine& m, std::string output, StopKind stop, int status) {
    const prof::Profile& p = *instruments.profile();
    return Outcome{p.json(), p.folded(), prof::lcovTrace(p), p.annotated(), p.summary(), std::move(output), stop, status,
                   stop == StopKind::StepLimit ? m.POINTER : 0};
}

prof::ProgramView viewOf(const Machine& m, const Program& p) {
    return prof::ProgramView{&m.CODE, p.listing ? &p.debug : nullptr, "t.asm"};
}

// The run as b21dbg --profile runs it with B21_JIT=0: the stepping engine,
// its observer feeding the profile.
Outcome interpreted(const Program& p, const std::string& input, unsigned seed, uint64_t limit,
                    std::size_t callsBytes = SIZE_MAX, std::size_t mostPaths = prof::Profile::MOST_PATHS) {
    auto m = std::make_unique<Machine>();
    m->load(p.code);
    m->CALLS.mostBytes = callsBytes;
    std::string output;
    m->console.setSink([&](std::string_view bytes) { output += bytes; });
    QueuedLines lines;
    lines.supplyAll(input);
    Stepper engine(*m, 0);
    engine.start(seed, &lines);
    prof::Instruments instruments(everything(mostPaths), viewOf(*m, p), *m);
    engine.observe([&](const Changes& c) { instruments.record(c); });
    engine.setStepLimit(limit);
    const Stop stop = engine.resume({});
    m->console.flush();
    return outcomeOf(instruments, *m, output, stop.kind, engine.status());
}

// The same run in native code that counts; false when there is none here.
bool native(const Program& p, const std::string& input, unsigned seed, uint64_t limit, Outcome& out,
            NativeTiers tiers = EAGER_TIERS, std::size_t callsBytes = SIZE_MAX,
            std::size_t mostPaths = prof::Profile::MOST_PATHS) {
    auto m = std::make_unique<Machine>();
    m->load(p.code);
    m->CALLS.mostBytes = callsBytes;
    std::string output;
    m->console.setSink([&](std::string_view bytes) { output += bytes; });
    QueuedLines lines;
    lines.supplyAll(input);
    m->console.setLineSource(&lines);
    SeededRandom random(seed);
    m->DRAW = {[](void* r) { return static_cast<SeededRandom*>(r)->draw(); }, &random};
    prof::Instruments instruments(everything(mostPaths), viewOf(*m, p), *m);
    const std::optional<Stop> stop = instruments.runNative(*m, limit, {}, tiers);
    if (!stop) return false;
    m->console.flush();
    m->console.setLineSource(nullptr);
    const int status = stop->kind == StopKind::None || stop->kind == StopKind::End ? 0 : stop->status;
    out = outcomeOf(instruments, *m, output, stop->kind, status);
    return true;
}

void expectSame(const std::string& what, const Program& p, const std::string& input = "", uint64_t limit = 5'000'000,
                NativeTiers tiers = EAGER_TIERS, std::size_t mostPaths = prof::Profile::MOST_PATHS) {
    SCOPED_TRACE(what);
    const Outcome reference = interpreted(p, input, 11, limit, SIZE_MAX, mostPaths);
    Outcome counted;
    if (!native(p, input, 11, limit, counted, tiers, SIZE_MAX, mostPaths)) GTEST_SKIP() << "no native code here";
    EXPECT_EQ(counted.json, reference.json);
    EXPECT_EQ(counted.folded, reference.folded);
    EXPECT_EQ(counted.lcov, reference.lcov);
    EXPECT_EQ(counted.annotated, reference.annotated);
    EXPECT_EQ(counted.summary, reference.summary);
    EXPECT_EQ(counted.output, reference.output);
    EXPECT_EQ(counted.stop, reference.stop);
    EXPECT_EQ(counted.status, reference.status);
    EXPECT_EQ(counted.pointer, reference.pointer);
}

// The same at step limits from 1 up to below `below`, every `every`th.
void expectSameAtLimits(const Program& p, uint64_t below, uint64_t every = 1, const std::string& what = "",
                        std::size_t mostPaths = prof::Profile::MOST_PATHS) {
    for (uint64_t limit = 1; limit < below; limit += every) {
        expectSame(what + "limit " + std::to_string(limit), p, "", limit, EAGER_TIERS, mostPaths);
    }
}

struct Case {
    const char* name;
    const char* listing;
    const char* input = "";
    uint64_t limit = 5'000'000;
};

const Case CASES[] = {
    {"calls and returns, nested, one label called from two places",
     "CALL @a\nCALL @b\nHALT\nLABEL @a\nINCR 0, 1\nCALL @b\nRETURN\nLABEL @b\nINCR 1, 1\nRETURN\n"},
    {"recursion with values left on the data stack",
     ".cell n 0\nSET n, 30\nCALL @f\nPRINTNUM 1\nHALT\n"
     "LABEL @f\nPUSH n\nDECR n, 1\nJUMP n, @out\nCALL @f\nLABEL @out\nPOP 2\nADD 1, 2\nRETURN\n"},
    {"deep recursion, past the first arrays of both stacks",
     ".cell n 0\n.cell m 1\nSET n, 250\nSET m, 200\nCALL @f\nPRINTNUM 3\nHALT\n"
     "LABEL @f\nPUSH n\nDECR n, 1\nJUMP n, @wrap\nCALL @f\nPOP 2\nRETURN\n"
     "LABEL @wrap\nINCR 3, 1\nDECR m, 1\nJUMP m, @back\nSET n, 250\nCALL @f\nLABEL @back\nPOP 2\nRETURN\n"},
    {"jumps forward and back, taken and not",
     "SET 0, 40\nLABEL @top\nSET 1, 0\nADD 1, 0\nMOD 1, 3\nJUMP 1, @three\nINCR 2, 1\nGOTO @next\n"
     "LABEL @three\nINCR 3, 1\nLABEL @next\nDECR 0, 1\nNOT 0\nJUMP 0, @top\nPRINTNUM 2\nPRINTNUM 3\n"},
    {"a jump to a key no LABEL carries, and a CALL of one",
     "SET 0, 0\nJUMP 0, 77\nCALL 78\nPRINTNUM 0\nRETURN\n"},
    {"division by zero stops the run", "SET 0, 9\nSET 1, 3\nLABEL @l\nDIV 0, 1\nDECR 1, 1\nGOTO @l\n"},
    {"POP on an empty stack inside a call", "CALL @f\nPRINTNUM 0\nHALT\nLABEL @f\nPUSH 0\nPOP 1\nPOP 2\nRETURN\n"},
    {"the step limit reached in the middle of a loop",
     "CALL @f\nLABEL @f\nSET 0, 200\nLABEL @l\nINCR 1, 1\nPUSH 1\nPOP 2\nDECR 0, 1\nJUMP 0, @out\nGOTO @l\nLABEL @out\nGOTO @f\n", "",
     10'007},
    {"input read as text and as numbers",
     "LABEL @l\nINPUTNUM 0\nJUMP 0, @end\nPRINTNUM 0\nINPUT 1, 2\nPRINT 1\nPRINT 2\nGOTO @l\nLABEL @end\n", "12\nab\n7\ncd\n0\n"},
    {"RAND with a seed", "SET 1, 50\nSET 2, 200\nLABEL @l\nSET 0, 3\nRAND 0, 2\nMOD 0, 7\nPRINTNUM 0\nDECR 1, 1\nNOT 1\nJUMP 1, @l\n"},
    {"SETCHUNK and COP through other chunks",
     "SET 5, 3\nLABEL @l\nSETCHUNK 5\nSET 0, 1\nCOP 0, 2\nSET 9, 0\nSETCHUNK 9\nINCR 0, 1\nDECR 5, 1\nNOT 5\nJUMP 5, @l\n"
     "PRINTNUM 0\n"},
    {"RETURN with nothing pending ends the run", "SET 0, 3\nLABEL @l\nDECR 0, 1\nJUMP 0, @out\nGOTO @l\nLABEL @out\nRETURN\nPRINTNUM 0\n"},
    {"falling off the last instruction", "SET 0, 1\nLABEL @l\nINCR 0, 1\nJUMP 0, @end\nGOTO @l\nLABEL @end\n"},
    {"a JUMP whose way on is a LABEL that jumps reach too",
     "SET 0, 9\nLABEL @top\nDECR 0, 1\nJUMP 0, @out\nLABEL @mid\nINCR 1, 1\nSET 2, 0\nADD 2, 1\nMOD 2, 3\nJUMP 2, @mid\n"
     "GOTO @top\nLABEL @out\nPRINTNUM 1\n"},
    {"the data stack's array grown (and moved) while it is at its deepest yet, and emptied",
     "SET 0, 0\nSET 1, 130\nLABEL @fill\nPUSH 0\nPUSH 1\nDECR 0, 1\nJUMP 0, @next\nGOTO @fill\nLABEL @next\nDECR 1, 1\nJUMP 1, @empty\n"
     "GOTO @fill\nLABEL @empty\nSET 1, 130\nLABEL @pop\nPOP 2\nPOP 3\nDECR 0, 1\nJUMP 0, @popped\nGOTO @pop\n"
     "LABEL @popped\nDECR 1, 1\nJUMP 1, @done\nGOTO @pop\nLABEL @done\nPOP 2\n"},
    {"labels called in turn from the same places, each a path the code has seen, not the last one entered",
     "SET 0, 30\nLABEL @l\nCALL @a\nCALL @b\nCALL @c\nCALL @a\nDECR 0, 1\nJUMP 0, @end\nGOTO @l\nLABEL @end\nHALT\n"
     "LABEL @a\nCALL @b\nRETURN\nLABEL @b\nINCR 1, 1\nRETURN\nLABEL @c\nCALL @a\nCALL @b\nCALL @a\nRETURN\n"},
    {"more calls and returns than native code logs at once, pairs of them split where the log is handed on",
     "CALL @outer\nPRINTNUM 0\nHALT\nLABEL @outer\nSET 1, 12\nLABEL @l2\nSET 2, 250\nLABEL @l\nCALL @leaf\nDECR 2, 1\n"
     "JUMP 2, @next\nGOTO @l\nLABEL @next\nDECR 1, 1\nJUMP 1, @done\nGOTO @l2\nLABEL @done\nRETURN\n"
     "LABEL @leaf\nINCR 0, 1\nRETURN\n"},
};

TEST(NativeProfile, EqualsTheSteppedProfileOnProgramsWrittenForIt) {
    for (const Case& c : CASES) expectSame(c.name, assembled(c.listing), c.input, c.limit);
}

TEST(NativeProfile, CodeThatDoesNotFitIsSteppedAndCountedTheSame) {
    // Code for a few pages at most, in regions of 3 instructions: a stretch
    // of INCRs of a cell no case uses fills it sooner or later, so that the
    // code is full at a different place of each case, and the rest runs in
    // the interpreter, loops half compiled.
    for (const int padding : {45, 70, 95}) {
        for (const Case& c : CASES) {
            std::string listing;
            for (int k = 0; k < padding; ++k) listing += "INCR 250, 1\n";
            listing += c.listing;
            expectSame(std::string(c.name) + ", after " + std::to_string(padding) + " INCRs", assembled(listing), c.input,
                       c.limit, NativeTiers{0, 3, 4096});
        }
    }
}

TEST(NativeProfile, AStepLimitAtEachStepOfARunWithCallsStopsAsTheEngineDoes) {
    const Program p = assembled(CASES[1].listing);
    expectSameAtLimits(p, 200);
}

// Native code counts a straight stretch of code at a time (up to 64
// instructions): a stop in the middle of one, and a step limit at each of
// its steps, leave the same counts as the engine's. Values pushed just
// before the 64th instruction, where a stretch begins, are popped just
// after it.
TEST(NativeProfile, AStopOrAStepLimitInTheMiddleOfALongStraightStretch) {
    std::string straight = "SET 1, 0\n";
    for (int k = 1; k <= 150; ++k) straight += k == 62 || k == 63 ? "PUSH 0\n" : k == 66 || k == 67 ? "POP 3\n" : "INCR 0, 1\n";
    const std::string tail = "PRINTNUM 0\nPRINTNUM 3\nINCR 2, 1\nINCR 2, 1\n";
    const Program stops = assembled(straight + "DIV 0, 1\n" + tail);
    expectSame("division by zero after 151 steps", stops);
    const Program ends = assembled(straight + tail);
    expectSameAtLimits(ends, 160);
}

// Only the stretches that loops, calls and returns pass look at the steps
// left; the others (after a JUMP that went on, at a LABEL that only jumps
// from before it reach, after a CALL's return) take theirs without a look,
// from a headroom kept for them. A step limit at each step of a loop made
// of such stretches, and at steps all along straight code too long for one
// headroom, stops as the engine does.
TEST(NativeProfile, AStepLimitInStretchesThatDoNotLookAtTheStepsLeft) {
    const Program loop = assembled(
        "SET 0, 5\nLABEL @top\nSET 1, 0\nADD 1, 0\nMOD 1, 2\nJUMP 1, @even\nINCR 2, 1\nLABEL @even\n"
        "CALL @f\nINCR 3, 1\nJUMP 3, @never\nINCR 4, 1\nLABEL @never\nDECR 0, 1\nSET 1, 0\nEQ 1, 0\n"
        "JUMP 1, @top\nPRINTNUM 2\nHALT\nLABEL @f\nINCR 5, 1\nRETURN\n");
    expectSameAtLimits(loop, 110, 1, "loop, ");
    std::string straight;
    for (int k = 0; k < 2600; ++k) straight += k % 100 == 50 ? "JUMP 9, @k" + std::to_string(k) + "\nLABEL @k" + std::to_string(k) + "\n" : "INCR 0, 1\n";
    const Program longOne = assembled(straight + "PRINTNUM 0\n");
    expectSameAtLimits(longOne, 2700, 37, "straight, ");
    for (const uint64_t limit : {1023, 1024, 1025, 1088, 2047, 2048, 2049}) {
        expectSame("straight, limit " + std::to_string(limit), longOne, "", limit);
    }
}

// A loop of one stretch (from its LABEL to the JUMP or GOTO back to it)
// counts its passes by the steps they take, from where it is entered to
// where it is left: by falling in and by a jump from further on, left by
// falling through, by a stop, and at each step limit.
TEST(NativeProfile, LoopsOfOneStretchCountedByTheirSteps) {
    const Program p = assembled(
        "SET 0, 5\nSET 2, 3\nLABEL @outer\nSET 1, 4\nLABEL @one\nINCR 3, 1\nDECR 1, 1\nSET 4, 0\nEQ 4, 1\n"
        "JUMP 4, @one\nDECR 2, 1\nSET 1, 2\nSET 4, 0\nEQ 4, 2\nJUMP 4, @one\n"
        "SET 5, 3\nLABEL @g\nDIV 6, 5\nDECR 5, 1\nGOTO @g\n");
    expectSame("to the division by zero", p);
    expectSameAtLimits(p, 80);
}

// A loop of several stretches, each but the last left by a WHILE's test or
// by an IF that leaves the loop, counts its passes by their steps too: a
// pass takes its steps as it begins, and each way out gives back those of
// the stretches it skips. It is left by each of its tests and IFs in turn,
// by falling through its JUMP back, and by a GOTO back to a loop around it;
// it is entered from outside through its LABEL, and, where the interpreter
// ran part of a pass, in the middle; and it is stopped at each step limit.
TEST(NativeProfile, LoopsOfSeveralStretchesCountedByTheirSteps) {
    const std::string loop =
        "LABEL @loop\nSET 1, 0\nLABEL @top\n"
        "INCR 1, 1\nSET 5, 0\nADD 5, 1\nEQ 5, 2\nJUMP 5, @on1\nGOTO @out\nLABEL @on1\n"
        "INCR 0, 1\nSET 6, 0\nADD 6, 1\nGT 6, 10\nJUMP 6, @on2\nGOTO @out\nLABEL @on2\n"
        "INCR 4, 1\nSET 7, 0\nADD 7, 1\nEQ 7, 11\nJUMP 7, @top\n"
        "LABEL @out\nRETURN\n";
    const std::string nested =
        "SET 12, 6\nLABEL @outer\nSET 1, 0\nDECR 12, 1\nJUMP 12, @done\nLABEL @inner\n"
        "INCR 1, 1\nSET 5, 0\nADD 5, 1\nEQ 5, 12\nJUMP 5, @goes\nGOTO @outer\nLABEL @goes\n"
        "INCR 13, 1\nGOTO @inner\nLABEL @done\n";
    // WHILE's tests (JUMPs out: a cell against a number, a cell counted
    // down, a copy compared) and an IF, in one loop.
    const std::string whiles =
        "LABEL @while\nSET 1, 0\nLABEL @w\nSET 8, 30\nGT 8, 1\nJUMP 8, @wend\n"
        "INCR 1, 1\nDECR 15, 1\nJUMP 15, @wend\n"
        "SET 5, 0\nADD 5, 1\nEQ 5, 2\nJUMP 5, @won\nGOTO @wend\nLABEL @won\n"
        "SET 9, 0\nADD 9, 1\nLT 9, 3\nJUMP 9, @wend\nINCR 14, 1\nGOTO @w\nLABEL @wend\nRETURN\n";
    const Program p = assembled(
        "SET 2, 5\nSET 10, 99\nSET 11, 99\nCALL @loop\n"  // out by the first IF
        "SET 2, 99\nSET 10, 7\nCALL @loop\n"              // by the second
        "SET 10, 99\nSET 11, 9\nCALL @loop\n" +           // through the JUMP back
        nested +
        "SET 15, 0\nSET 2, 0\nSET 3, 99\nCALL @while\n"  // out by the first test
        "SET 15, 4\nCALL @while\n"                         // by the count
        "SET 15, 0\nSET 2, 6\nCALL @while\n"              // by the IF
        "SET 3, 8\nSET 2, 0\nCALL @while\n"               // by the copy compared
        "PRINTNUM 0\nPRINTNUM 4\nPRINTNUM 13\nPRINTNUM 14\nHALT\n" + loop + whiles);
    expectSame("to the end", p);
    expectSameAtLimits(p, 800);
    // (Regions of a few instructions are not cut inside such a loop.)
    expectSame("in regions of 3 instructions", p, "", 5'000'000, NativeTiers{0, 3, MOST_CODE});
    expectSame("compiled where it has run often", p, "", 5'000'000, RUN_TIERS);
    // The engine looks for signals every 4,194,304 steps: the pass there is
    // finished in the interpreter and the code entered again in the middle,
    // twice (the steps of one such pass are fewer than a whole pass's).
    const Program past = assembled(
        "SET 2, 250\nSET 10, 250\nSET 11, 0\nSET 20, 9\nLABEL @again\nSET 21, 0\nLABEL @round\nCALL @loop\n"
        "DECR 21, 1\nJUMP 21, @next\nGOTO @round\nLABEL @next\nDECR 20, 1\nJUMP 20, @end\nGOTO @again\nLABEL @end\n"
        "PRINTNUM 0\nHALT\n" + loop);
    expectSame("past two looks for signals", past, "", 20'000'000);
}

// A loop whose pass takes more steps than a byte holds is counted a stretch
// at a time: here five stretches of 64 instructions, each between two 64th
// instructions, so that each ends in its JUMP out or back.
TEST(NativeProfile, ALoopOfMoreStepsThanAByteHolds) {
    std::string listing = "SET 1, 3\nSET 3, 1\n";
    for (int k = 2; k < 63; ++k) listing += "INCR 4, 1\n";
    listing += "LABEL @k\nDECR 1, 1\n";
    for (int stretch = 0; stretch < 5; ++stretch) {
        for (int k = stretch == 0 ? 1 : 0; k < 63; ++k) listing += "INCR 2, 1\n";
        listing += stretch == 0 ? "JUMP 1, @out\n" : stretch < 4 ? "JUMP 3, @out\n" : "GOTO @k\n";
    }
    listing += "LABEL @out\nPRINTNUM 2\n";
    const Program p = assembled(listing);
    expectSame("to the end", p);
    expectSameAtLimits(p, 1100, 3);
}

// Past the calls that the call paths keep (256 deep), native code counts
// calls and returns of one label in a row itself, and hands on the others:
// a run of one label deeper than the cut, then two labels in turn, then the
// first label again (pending further out too), all of it twice, under step
// limits all along.
TEST(NativeProfile, RunsOfCallsPastTheCutOfTheCallPaths) {
    const Program p = assembled(
        "SET 2, 2\nLABEL @round\nSET 0, 250\nCALL @a\nDECR 2, 1\nSET 3, 0\nEQ 3, 2\nJUMP 3, @round\nPRINTNUM 5\nHALT\n"
        "LABEL @a\nINCR 5, 1\nDECR 0, 1\nJUMP 0, @bottom\nCALL @a\nRETURN\n"
        "LABEL @bottom\nJUMP 4, @across\nRETURN\nLABEL @across\nSET 4, 1\nSET 1, 100\nCALL @b\nSET 4, 0\nRETURN\n"
        "LABEL @b\nDECR 1, 1\nJUMP 1, @again\nCALL @c\nRETURN\nLABEL @again\nSET 0, 200\nCALL @a\nRETURN\n"
        "LABEL @c\nCALL @b\nRETURN\n");
    expectSame("to the end", p);
    expectSameAtLimits(p, 7000, 89);
    // Past the cut, calls of another label, more than the log holds, each
    // handed on (the log read when full, at a CALL and at a RETURN).
    for (const int rounds : {7, 8, 9}) {
        for (const int calls : {1, 2}) {
            const Program other = assembled(
                "SET 6, 40\nCALL @a\nPRINTNUM 5\nHALT\n"
                "LABEL @a\nDECR 0, 1\nJUMP 0, @deeper\nCALL @a\nRETURN\n"
                "LABEL @deeper\nDECR 6, 1\nJUMP 6, @bottom\nCALL @deeper\nRETURN\n"
                "LABEL @bottom\nSET 1, " + std::to_string(rounds) + "\nSET 2, " + std::to_string(calls) +
                "\nLABEL @l\nCALL @b\nDECR 2, 1\nJUMP 2, @next\nGOTO @l\nLABEL @next\nDECR 1, 1\nSET 3, 0\nEQ 3, 1\n"
                "JUMP 3, @l\nRETURN\nLABEL @b\nINCR 5, 1\nRETURN\n");
            expectSame(std::to_string(rounds) + " rounds, " + std::to_string(calls) + " calls first", other);
        }
    }
}

// Past the cut, a run of calls of one label 500 deep that goes back part of
// the way and down again: its deepest nesting is where it went deepest,
// wherever a step limit stops it (the code keeps that on the call stack
// while it runs).
TEST(NativeProfile, ARunPastTheCutKeepsItsDeepestWhereverItStops) {
    const Program p = assembled(
        ".cell n 0\n.cell m 1\n.cell back 3\nSET n, 250\nSET m, 1\nCALL @f\nPRINTNUM 2\nHALT\n"
        "LABEL @f\nINCR 2, 1\nDECR n, 1\nJUMP n, @bottom\n"
        "LABEL @deeper\nCALL @f\nINCR back, 1\nSET 4, 0\nADD 4, back\nEQ 4, 100\nJUMP 4, @done\nSET n, 50\nCALL @f\n"
        "LABEL @done\nRETURN\n"
        "LABEL @bottom\nJUMP m, @end\nDECR m, 1\nSET n, 250\nGOTO @deeper\nLABEL @end\nRETURN\n");
    expectSame("to the end", p);
    expectSameAtLimits(p, 7000, 13);
}

// A program that keeps entering new call paths (calls of a and b in every
// order, 127 paths) with room for a few of them: each path first
// entered once the profile is full is cut there, native or stepped, at
// step limits all along.
TEST(NativeProfile, PathsPastTheMostKeptAreCutTheSameWay) {
    const Program p = assembled(
        ".cell n 0\nSET n, 7\nCALL @a\nPRINTNUM n\nHALT\n"
        "LABEL @a\nDECR n, 1\nJUMP n, @aout\nCALL @a\nCALL @b\nLABEL @aout\nINCR n, 1\nRETURN\n"
        "LABEL @b\nDECR n, 1\nJUMP n, @bout\nCALL @b\nCALL @a\nLABEL @bout\nINCR n, 1\nRETURN\n");
    for (const std::size_t most : {1, 2, 9, 40, 300}) {
        expectSame(std::to_string(most) + " paths", p, "", 5'000'000, EAGER_TIERS, most);
        expectSameAtLimits(p, 1600, 37, std::to_string(most) + " paths, ", most);
    }
}

// An IF that leaves a loop (JUMP t, @on; GOTO @out; LABEL @on) is one
// conditional jump out, to a path out of the way that counts the GOTO's
// stretch; the way on goes past the LABEL, which it does not count. Three
// loops, each left by one such IF (on a copied cell, on a cell against a
// number, on a cell against a cell), twice over: a step limit at each step
// stops as the engine does.
TEST(NativeProfile, AnIfThatLeavesALoopCountsItsGotoOutOfTheWay) {
    std::string straight;
    for (int k = 0; k < 40; ++k) straight += "INCR 0, 1\n";
    const std::string listing =
        "SET 3, 20\nSET 9, 2\nLABEL @round\n"
        "SET 1, 0\nLABEL @la\nINCR 1, 1\nSET 5, 0\nADD 5, 1\nGT 5, 3\nJUMP 5, @a\nGOTO @outa\nLABEL @a\nGOTO @la\n"
        "LABEL @outa\n" + straight +
        "SET 1, 0\nLABEL @lb\nINCR 1, 1\nSET 6, 20\nLTE 6, 1\nJUMP 6, @b\nGOTO @outb\nLABEL @b\nGOTO @lb\n"
        "LABEL @outb\n" + straight +
        "SET 1, 0\nLABEL @lc\nINCR 1, 1\nSET 7, 1\nADD 7, 1\nGT 7, 3\nJUMP 7, @c\nGOTO @outc\nLABEL @c\nGOTO @lc\n"
        "LABEL @outc\n" + straight +
        "DECR 9, 1\nSET 8, 0\nEQ 8, 9\nJUMP 8, @round\nPRINTNUM 0\n";
    const Program p = assembled(listing);
    expectSame("to the end", p);
    expectSameAtLimits(p, 1000);
}

// The code after a jump target's LABEL counts nothing where its runs can be
// worked out from the ways into it: falling through the LABEL, the GOTOs,
// CALLs and JUMPs of its key, and where the run entered or left the code
// there. A CALL that stops, its call stack at its limit, went nowhere; a
// stretch that CALLs its own LABEL counts for itself. Recursion both ways
// to the limit of the call stack, and at step limits all along.
TEST(NativeProfile, RunsWorkedOutFromTheWaysIntoTheCode) {
    const Program through = assembled(
        "SET 3, 200\nCALL @f\nPRINTNUM 0\nCALL @g\nHALT\n"
        "LABEL @f\nINCR 0, 1\nSET 2, 0\nADD 2, 0\nEQ 2, 3\nJUMP 2, @deeper\nRETURN\nLABEL @deeper\nCALL @f\nRETURN\n"
        "LABEL @g\nINCR 4, 1\nCALL @g\n");
    const Program itself = assembled("CALL @g\nHALT\nLABEL @g\nINCR 4, 1\nCALL @g\n");
    for (const auto& [name, p] : {std::pair{"through another LABEL", &through}, {"itself", &itself}}) {
        for (const std::size_t bytes : {std::size_t{256}, std::size_t{4096}}) {
            SCOPED_TRACE(std::string(name) + ", " + std::to_string(bytes) + " bytes of call stack");
            const Outcome reference = interpreted(*p, "", 11, 5'000'000, bytes);
            Outcome counted;
            if (!native(*p, "", 11, 5'000'000, counted, EAGER_TIERS, bytes)) GTEST_SKIP() << "no native code here";
            EXPECT_EQ(reference.stop, StopKind::MemoryLimit);
            EXPECT_EQ(counted, reference);
        }
    }
    expectSameAtLimits(through, 1600, 3);
}

// Native code lowers some runs of instructions as one (a copy, a compare and
// its JUMP, ...); where a stretch begins in the middle of one (every 64th
// instruction), each part still counts its own runs. The padding moves each
// of them across such a place in turn.
TEST(NativeProfile, InstructionsLoweredAsOneAcrossTheStartOfAStretch) {
    const std::string loop =
        "SET 1, 0\nADD 1, 0\n"                                   // a copy
        "SET 2, 0\nADD 2, 0\nLT 2, 3\nJUMP 2, @a\nINCR 4, 1\nLABEL @a\n"  // copied, compared, jumped on
        "SET 5, 2\nLT 5, 0\nJUMP 5, @b\nINCR 6, 1\nLABEL @b\n"            // a number compared, jumped on
        "EQ 7, 0\nJUMP 7, @c\nINCR 8, 1\nLABEL @c\n"                       // compared, jumped on
        "DECR 0, 1\nSET 11, 0\nADD 11, 0\nJUMP 11, @end\nGOTO @top\nLABEL @end\n"
        "PRINTNUM 4\nPRINTNUM 6\nPRINTNUM 8\n";
    for (int padding = 38; padding < 66; ++padding) {
        std::string listing = "SET 0, 9\nSET 3, 4\nLABEL @top\n";
        for (int k = 0; k < padding; ++k) listing += "INCR 9, 1\n";
        expectSame("after " + std::to_string(padding) + " INCRs", assembled(listing + loop));
    }
}

// The fuzz targets' corpus: two bytes of length (the top bit: three bytes
// per instruction, operands mostly taken mod 8), the program, its input.
Program fromCorpus(const std::string& bytes, std::string& input) {
    Program p;
    if (bytes.size() < 2) return p;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const std::size_t length = std::min<std::size_t>(bytes.size() - 2, data[0] | (data[1] & 0x7F) << 8);
    input = bytes.substr(2 + length);
    if (data[1] & 0x80) {
        for (std::size_t i = 2; i + 3 <= 2 + length; i += 3) {
            const uint8_t head = data[i];
            p.code.push_back({static_cast<uint8_t>(head % OPCODE_COUNT),
                              static_cast<uint8_t>(head & 0x80 ? data[i + 1] : data[i + 1] % 8),
                              static_cast<uint8_t>(head & 0x40 ? data[i + 2] : data[i + 2] % 8)});
        }
    } else {
        p.code = loadProg(bytes.substr(2, length));
    }
    if (firstInvalidOpcode(p.code) >= 0) p.code.clear();
    return p;
}

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string contents(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(NativeProfile, EqualsTheSteppedProfileOnTheFuzzCorpus) {
    const std::vector<std::string> files = filesIn(B21_FUZZ "/corpus");
    ASSERT_FALSE(files.empty());
    for (const std::string& file : files) {
        std::string input;
        const Program p = fromCorpus(contents(file), input);
        if (p.code.empty()) continue;
        expectSame(file, p, input, 2'000'000);
    }
}

TEST(NativeProfile, EqualsTheSteppedProfileOnTheFuzzSeedListings) {
    const std::vector<std::string> files = filesIn(B21_FUZZ "/seeds");
    for (const std::string& file : files) {
        if (file.size() < 4 || file.substr(file.size() - 4) != ".asm") continue;
        const std::string in = file.substr(0, file.size() - 4) + ".in";
        expectSame(file, assembled(contents(file)), contents(in), 2'000'000);
    }
}

}  // namespace

#if defined(__x86_64__) && defined(B21_HAVE_XBYAK)

#include "jit/lowering.hpp"

#include <algorithm>
#include <new>

#include "isa/facts.hpp"
#include "isa/idioms.hpp"

namespace jit {

using namespace Xbyak::util;

// Profile code: the call path the run is on (PathWalk's, while the code
// runs), where there is a CALL to walk the paths at.
static const Xbyak::Reg64 PATH = r13;
static bool walksPaths(NativeMode mode, std::span<const Instruction> code) {
    return mode == NativeMode::Profile && std::any_of(code.begin(), code.end(), [](const Instruction& in) { return in.opcode == OP_CALL; });
}

Compiler::Compiler(Machine& m, uint8_t* buffer, std::size_t limit, NativeMode mode, const uint8_t** returnAt)
    : m_(m),
      counting_(mode == NativeMode::CountSteps),
      bounded_(mode == NativeMode::Bounded),
      optimise_(!counting_),
      profiling_(mode == NativeMode::Profile),
      returnAt_(returnAt),
      code_(m.CODE.data(), m.LENCODE),
      walks_(walksPaths(mode, code_)),
      e_(buffer, limit, &m),
      exits_(writeEntry(e_, m, counting_ || bounded_ || profiling_, walks_ ? &runtimeOf(m).area->walk.path : nullptr)),
      r_(e_, !counting_ && !bounded_ && !profiling_, !walks_),
      sides_(e_, r_, exits_),
      targets_(findJumpTargets(code_, m.LABELS)),
      dead_(optimise_ ? overwrittenAtTargets(code_, m.LABELS, targets_) : std::array<Cells, 256>{}) {
    if (profiling_) {
        blockEnd_ = stretchEnds();
        stretchChecks();
        workedOut();
    }
    targetAt_.fill(NOWHERE);
    loopAt_.fill(NOWHERE);
    keyStub_.fill(NOWHERE);
    // Until a CALL is compiled, a return to it leaves for the interpreter.
    const uint8_t* const leave = e_.getCode() + exits_.returnLeave;
    for (const uint32_t i : targets_.calls) returnAt_[i] = leave;
    targets_.calls = {};
    e_.protect(false);
}

bool Compiler::region(uint32_t start, std::size_t most) {
    if (full_) return false;
    const std::size_t begin = e_.getSize();
    const std::array<std::size_t, 256> targetsBefore = targetAt_;
    const std::array<std::size_t, 256> stubsBefore = keyStub_;
    const std::array<bool, 256> byStepsBefore = bySteps_;
    try {
        e_.protect(true);
        compileRegion(start, most);
        commit(targetsBefore);
        e_.protect(false);
        return true;
    } catch (const Xbyak::Error&) {
    } catch (const std::bad_alloc&) {
    }
    // Nothing jumps into what was written: it is dropped.
    e_.setSize(begin);
    for (int k = 0; k < 256; ++k) {
        if (targetsBefore[k] == NOWHERE) loopAt_[k] = NOWHERE;
    }
    targetAt_ = targetsBefore;
    keyStub_ = stubsBefore;
    bySteps_ = byStepsBefore;
    sides_.drop();
    regionCalls_.clear();
    regionEntries_.clear();
    chainEntries_.clear();
    e_.protect(false);
    full_ = true;
    return false;
}

// An operation that writes cell a and nothing else, or a JUMP: what a
// loop's test at its head is made of.
static bool staysInCells(uint8_t op) {
    return (onlyOnItsCells(op) && factsOf(op).writes == CellsWritten::CellA) || factsOf(op).jump == JumpKind::IfZero;
}

void Compiler::compileRegion(uint32_t start, std::size_t most) {
    r_.clear();
    heldValues_.clear();
    peakAhead_ = false;
    sides_.begin();
    forwardJumps_.clear();
    agreedJumps_.clear();
    cold_.clear();
    known_.clear();
    handedOn_.clear();
    for (Agreed& a : agreed_) a.set = false;
    bodyAt_.fill(NOWHERE);
    leaving_.clear();
    regionCalls_.clear();
    regionEntries_.clear();
    regionEntries_.emplace_back(start, e_.getSize());
    chainEntries_.clear();
    regionStart_ = start;
    transferred_ = false;
    headAfter_ = -1;
    pending_ = {};
    stepsLoop_ = {};
    passedLabel_ = UINT32_MAX;
    const uint32_t length = static_cast<uint32_t>(code_.size());
    std::size_t done = 0;
    for (uint32_t i = start;;) {
        // A LABEL that no jump reaches does nothing at all (but Profile code
        // counts it, where a stretch may begin).
        if (!counting_ && !profiling_) {
            while (i < length && code_[i].opcode == OP_LABEL && !isTarget(i)) ++i;
        }
        if (pending_.cell != NONE && (i <= pending_.after || i > pending_.cop)) writePending();
        if (i == length) {
            storeDirty(nullptr);
            e_.moveImmediate(EDI, length);
            e_.jumpBack(exits_.leave);
            break;
        }
        if (i != start) {
            if (isTarget(i) && targetAt_[code_[i].arg1] != NOWHERE) {
                // Into code already compiled, as a GOTO would go.
                const uint8_t key = code_[i].arg1;
                writePending();
                const bool loop = prepareJump(key);
                countRun(i);
                counted(i + 1);
                jumpToTarget(key, nullptr, loop);
                break;
            }
            if (transferred_ && !isTarget(i)) break;  // nothing falls in here
            // (Profile code is cut only where a stretch begins, and not
            // between a loop counted by its steps and its way in, nor in a
            // chain, nor at a LABEL that the code passes without running it.)
            if (done >= most && (!profiling_ || blockEnd_[i - 1] == i - 1) &&
                !(stepsLoop_.active && (i == stepsLoop_.start || stepsLoop_.chain != nullptr)) && i != passedLabel_) {
                writePending();
                storeDirty(nullptr);
                r_.forget();
                leaveAt(i);
                break;
            }
        }
        fellThrough_ = i != start && !transferred_;
        transferred_ = false;
        r_.unpin();
        countRun(i);
        // A loop head's code up to its first jump, straight after its loads
        // (Fast code only: the other modes count or spend there), may be
        // copied to the jump back (rotation_).
        const int head = headAfter_;
        headAfter_ = -1;
        const bool copyable = head >= 0 && !counting_ && !bounded_ && !profiling_ && staysInCells(code_[i].opcode);
        // (Paths out of the way, cold or side, are reached by jumps too.)
        const std::size_t relativesBefore = e_.relatives();
        lastJump_ = NOWHERE;
        const int n = instruction(i);
        if (stepsLoop_.active && i + n > stepsLoop_.end) {
            // Out of a loop counted by its steps, where it falls through.
            if (!transferred_ && !stepsLoop_.closed) closeStepsLoop(false);
            stepsLoop_.active = false;
        }
        if (copyable) {
            if (e_.relatives() == relativesBefore && !transferred_) {
                headAfter_ = head;  // no jump yet: the next instruction may end the test
            } else if (e_.relatives() == relativesBefore + 1 && lastJump_ != NOWHERE && lastJump_ + 6 == e_.getSize()) {
                alignLoop();
                rotation_[head] = {loopAt_[head], lastJump_, e_.getSize(), lastCondition_};
            }
        }
        i += n;
        done += n;
    }
    knownPaths();  // (which may add side paths)
    sides_.write();
    coldPaths();
    handOn();
    agreedEntries();
    agreedJumpsLanded();
    // Jumps to code not compiled leave for the interpreter, through one stub
    // per key; they are made direct once their target is compiled.
    for (const auto& [key, from] : forwardJumps_) {
        if (targetAt_[key] != NOWHERE) {
            e_.patch(from, targetAt_[key]);
            continue;
        }
        if (keyStub_[key] == NOWHERE) {
            keyStub_[key] = e_.getSize();
            e_.moveImmediate(EDI, static_cast<uint32_t>(m_.LABELS[key]) + 1);
            e_.jumpBack(exits_.leave);
        }
        e_.patch(from, keyStub_[key]);
        waitingKey_[key].push_back(from);
    }
    // A region cut short goes on in one compiled later, or leaves.
    for (const auto& [index, from] : leaving_) {
        const std::size_t stub = e_.getSize();
        e_.moveImmediate(EDI, index);
        e_.jumpBack(exits_.cutShort);
        e_.patch(from, stub);
        waitingIndex_[index].push_back(from);
    }
}

// Makes the region's entries known, and the jumps that waited for them direct.
void Compiler::commit(const std::array<std::size_t, 256>& targetsBefore) {
    for (const auto& [i, after] : regionCalls_) returnAt_[i] = e_.getCode() + after;
    regionCalls_.clear();
    for (int k = 0; k < 256; ++k) {
        if (targetsBefore[k] != NOWHERE || targetAt_[k] == NOWHERE) continue;
        for (const std::size_t from : waitingKey_[k]) e_.patch(from, targetAt_[k]);
        waitingKey_[k].clear();
        waitingKey_[k].shrink_to_fit();
    }
    for (const auto& [index, at] : regionEntries_) {
        entryAt_.emplace(index, at);
        if (const auto waiting = waitingIndex_.find(index); waiting != waitingIndex_.end()) {
            for (const std::size_t from : waiting->second) e_.patch(from, at);
            waitingIndex_.erase(waiting);
        }
    }
    regionEntries_.clear();
}

// Compiled code going on at `index`, in a region compiled there or else (for
// now) in the interpreter.
void Compiler::leaveAt(uint32_t index) {
    if (const std::size_t entry = entryOf(index); entry != NOWHERE) {
        e_.jumpBack(entry);
        return;
    }
    leaving_.emplace_back(index, e_.jumpForward());
}

// Where a jump to `key` goes when its code is compiled already (`loop`: as
// prepareJump said), else NOWHERE: ahead in the region (agreedEntries), or
// not compiled at all.
std::size_t Compiler::compiledTarget(uint8_t key, bool loop) const {
    const bool entryLater = !loop && bodyAt_[key] != NOWHERE;
    if (targetAt_[key] == NOWHERE || entryLater) return NOWHERE;
    return loop ? loopAt_[key] : targetAt_[key];
}

// To the code after the LABEL of `key`, always or on condition c.
// `loop`: to where its cells are already in their registers (prepareJump).
void Compiler::jumpToTarget(uint8_t key, const Condition* c, bool loop) {
    const std::size_t to = compiledTarget(key, loop);
    if (to != NOWHERE) {
        if (c != nullptr) noteJump(*c);
        if (c != nullptr) e_.jumpBack(*c, to);
        else e_.jumpBack(to);
    } else {
        // Ahead in the region, with the registers agreed (loop: prepareJump).
        auto& jumps = loop ? agreedJumps_ : forwardJumps_;
        if (c != nullptr) noteJump(*c);
        jumps.emplace_back(key, c != nullptr ? e_.jumpForward(*c) : e_.jumpForward());
    }
}

// Memory up to date but for the cells `dead`, and the held values pushed.
void Compiler::storeDirty(const Cells* dead) {
    pushHeld();
    r_.storeDirty(dead);
}

// --- calls out -------------------------------------------------------------

template <InstructionHandler HANDLER>
void Compiler::callOut(uint32_t i, uint8_t a, uint8_t b) {
    e_.moveImmediate(EDI, i);
    e_.moveImmediate(ESI, a);
    e_.moveImmediate(EDX, b);
    const auto address = reinterpret_cast<uintptr_t>(&callHandler<HANDLER>);
    e_.once(pieceKey(CallOut, {int(address & 0xFFFF), int(address >> 16 & 0xFFFF), int(address >> 32 & 0xFFFF),
                               int(address >> 48)}),
            [&] {
                e_.mov(rcx, r14);
                e_.mov(rax, address);
                e_.call(rax);
            });
}

// Everything in memory before the handler of the instruction at i runs;
// after it, only the registers a call keeps, and none that holds a cell it
// wrote.
template <InstructionHandler HANDLER>
void Compiler::handler(uint32_t i, uint8_t a, uint8_t b) {
    storeDirty(nullptr);
    const CellsWritten writes = factsOf(code_[i].opcode).writes;
    if (writes == CellsWritten::CellsFromA || writes == CellsWritten::Indirect) r_.forget();
    if (writes == CellsWritten::CellA && r_.regOf(a) != NONE) r_.unbind(r_.regOf(a));
    r_.forgetScratch();
    callOut<HANDLER>(i, a, b);
    e_.testEax();
    e_.jumpBack(NonZero, exits_.exit);
}

// CountSteps: one instruction done; at the limit, the run stops with the
// whole machine in memory, to go on at the index that the code `next()`
// writes leaves in edi (a jump's way on may be known only when it runs).
// That code comes after the cells are stored, and may use eax and edx too.
template <typename Next>
void Compiler::countedTo(Next next) {
    if (!counting_) return;  // (Profile code counts a stretch at a time: countRun)
    e_.dec(r15);
    const std::size_t more = e_.jumpForward(NonZero);
    r_.storeDirtyAside();
    next();
    e_.jumpBack(exits_.stepLimit);
    e_.land(more);
}

// The same, to go on at instruction `next`.
void Compiler::counted(uint32_t next) {
    countedTo([&] { e_.moveImmediate(EDI, next); });
}

// Bounded: one more entry at a jump target or a return point; every loop and
// every call passes one.
void Compiler::spend() {
    if (!bounded_) return;
    e_.dec(r15);
    e_.jumpBack(Zero, exits_.limit);
}

// Profile: the code is counted a straight stretch at a time. A stretch
// begins wherever compiled code can be entered from elsewhere or goes on
// after a jump that may not have been taken: after a jump target's LABEL,
// after a CALL, GOTO, JUMP or RETURN, and at every 64th instruction (so that
// a long region can be cut short there). Code entered in the middle of a
// stretch (a region's start) counts the rest of it from there. The runs of
// each instruction are the sums of the counts of the stretches over it; a
// run that leaves a stretch before its end (a stop, a step limit) mends the
// counts of the instructions it did not reach. The steps are counted the
// same way, the whole stretch as it begins: where fewer steps are left than
// it has, the code leaves at its start, and the interpreter runs it one
// instruction at a time. A JUMP's jumps are not counted at all: it ends its
// stretch, and the next stretch is entered only from it (or where a run
// comes in), so that the runs of the one and of the other tell them apart
// (the native engine works them out), and the stretch after a jump
// target's LABEL may count nothing at all (workedOut). Else the code is Fast
// code, but for what would hide a run or a push from the counts: no jump
// back runs a copy of its loop's head, an IF that leaves a loop counts its
// GOTO's stretch on its way out (leaveBy), no other idiom spans two
// stretches, and no value is held back from the stack.
std::vector<uint32_t> Compiler::stretchEnds() const {
    const auto length = static_cast<uint32_t>(code_.size());
    std::vector<uint32_t> end(length);
    for (uint32_t i = length; i-- > 0;) {
        const uint32_t next = i + 1;
        bool begins = next == length || next % 64 == 0 || isTarget(i);
        switch (code_[i].opcode) {
            case OP_JUMP: case OP_CALL: case OP_GOTO: case OP_RETURN: begins = true; break;
            default: break;
        }
        end[i] = begins ? i : end[next];
    }
    return end;
}

// Profile: which stretches check the steps left, and the headroom. Only
// the stretches that every loop and every run of returns passes need to:
// one entered by a jump or a CALL from at or after its own place, one that
// ends in a RETURN (any other way on goes forward), and one whose way on to
// the next of them could otherwise be long (more than MOST_UNCHECKED
// steps). r15 holds the steps left less the headroom, the most steps from
// any stretch's end to the next stretch that checks; a stretch that checks
// wants r15 to cover its own steps, so that whatever follows it up to the
// next one that checks has its steps too, and takes its steps from r15
// without a look. The code is entered (where it may not check) only with
// the headroom and a stretch's steps left (entryHeadroom).
void Compiler::stretchChecks() {
    constexpr uint64_t MOST_UNCHECKED = 1024;
    const auto length = static_cast<uint32_t>(code_.size());
    checks_.assign(length, false);
    const auto targetOf = [&](uint32_t j) -> int64_t {  // the stretch that j's key leads to, or -1
        const int k = labelKeyOperand(code_[j].opcode);
        if (k < 0) return -1;
        const int32_t label = m_.LABELS[k == 0 ? code_[j].arg1 : code_[j].arg2];
        return label < 0 ? -1 : label + 1;
    };
    for (uint32_t j = 0; j < length; ++j) {
        const int64_t to = jumpsToLabel(code_[j].opcode) ? targetOf(j) : -1;
        if (to >= 0 && to <= j) checks_[static_cast<std::size_t>(to)] = true;
    }
    // The most steps from each stretch's end to the next that checks, the
    // later stretches first (every way on that does not check goes forward,
    // and those that end in a RETURN check).
    std::vector<uint64_t> after(length, 0);
    const auto onTo = [&](int64_t t) -> uint64_t {  // the steps of stretch t and after, 0 if it checks
        if (t < 0 || t >= length || checks_[static_cast<std::size_t>(t)]) return 0;
        const auto s = static_cast<std::size_t>(t);
        return blockEnd_[s] - s + 1 + after[s];
    };
    // A stretch after a LABEL that ends in a JUMP or GOTO to that LABEL: a
    // loop of one stretch (see loopHead).
    selfLoop_.assign(length, false);
    for (uint32_t s = 1; s < length; ++s) {
        if (blockEnd_[s - 1] != s - 1 || code_[s - 1].opcode != OP_LABEL || !isTarget(s - 1)) continue;
        const uint32_t e = blockEnd_[s];
        const int k = labelKeyOperand(code_[e].opcode);
        const JumpKind kind = factsOf(code_[e].opcode).jump;
        if (k < 0 || (kind != JumpKind::IfZero && kind != JumpKind::Always)) continue;
        selfLoop_[s] = (k == 0 ? code_[e].arg1 : code_[e].arg2) == code_[s - 1].arg1;
    }
    std::vector<uint32_t> returns;
    for (uint32_t s = length; s-- > 0;) {
        if (s > 0 && blockEnd_[s - 1] != s - 1) continue;
        const uint32_t e = blockEnd_[s];
        const JumpKind kind = factsOf(code_[e].opcode).jump;
        uint64_t most = 0;
        if (kind == JumpKind::Return) {
            checks_[s] = true;
            returns.push_back(s);
            continue;
        }
        const int64_t to = jumpsToLabel(code_[e].opcode) ? targetOf(e) : -1;
        if (to >= 0) most = onTo(to);
        if (to < 0 || kind == JumpKind::IfZero) most = std::max(most, onTo(int64_t{e} + 1));
        after[s] = most;
        if (blockEnd_[s] - s + 1 + most > MOST_UNCHECKED) checks_[s] = true;
    }
    // A RETURN goes back after any CALL.
    uint64_t back = 0;
    for (const uint32_t j : targets_.calls) back = std::max(back, onTo(int64_t{j} + 1));
    for (const uint32_t s : returns) after[s] = back;
    headroom_ = *std::max_element(after.begin(), after.end());
}

// Profile: the stretches after a jump target's LABEL that count nothing:
// the native engine works their runs out from the ways into them (see
// NativeCode::addStretches). A jump target's code is entered only by falling
// through its LABEL and by the GOTOs, JUMPs and CALLs of its key (and where
// the engine enters it, which the engine sees): its runs are those of the
// LABEL, the GOTOs and CALLs and the jumps of the JUMPs, but for the ways in
// that left the code there instead (which the engine sees too). Not where
// one of those is in the stretch itself (a loop of one stretch, counted by
// its steps, is such a one), or in another such stretch further on (then
// that one counts), so that each is worked out from what comes before it.
void Compiler::workedOut() {
    const auto length = static_cast<uint32_t>(code_.size());
    workedOut_.assign(length, false);
    std::vector<uint32_t> start(length);
    for (uint32_t i = 0; i < length; ++i) start[i] = i == 0 || blockEnd_[i - 1] == i - 1 ? i : start[i - 1];
    for (uint32_t j = 0; j < length; ++j) {
        const int k = labelKeyOperand(code_[j].opcode);
        if (k >= 0 && jumpsToLabel(code_[j].opcode)) waysTo_[k == 0 ? code_[j].arg1 : code_[j].arg2].push_back(j);
    }
    chains();
    const auto afterTarget = [&](uint32_t s) { return s > 0 && code_[s - 1].opcode == OP_LABEL && isTarget(s - 1); };
    std::vector<bool> counts(length, false);  // kept counting: a way into a stretch before it
    for (uint32_t t = 1; t < length; ++t) {
        // (A chain's first stretch counts, by its steps where it is compiled
        // as a chain: the way back into it need not.)
        if (!afterTarget(t) || counts[t] || chainOf_[t] >= 0) continue;
        const std::vector<uint32_t>& ways = waysTo_[code_[t - 1].arg1];
        if (std::any_of(ways.begin(), ways.end(), [&](uint32_t j) { return start[j] == t; })) continue;
        for (const uint32_t j : ways) {
            if (start[j] > t && afterTarget(start[j])) counts[start[j]] = true;
        }
        workedOut_[t] = true;
    }
}

// Profile: the loops of several stretches whose passes are counted by
// their steps, as a loop of one stretch's are (chains). Such a loop runs
// from the stretch after a loop head's LABEL, at h, to the GOTO or JUMP back
// to it; each of its stretches but the last ends in a way out of it: a
// JUMP out of the loop, the next stretch after it (a WHILE's test), or an
// IF that leaves the loop (JUMP t, @on; GOTO @out; LABEL @on; then the next
// stretch), @on reached from that JUMP alone, @out's LABEL outside the
// loop. Nothing in it can stop the run, call out or use a stack: a pass
// takes all its steps as it begins, looking at the steps left there only,
// and only those ways leave it, each giving back the steps of the
// stretches it skips (what follows a way out has the headroom, as after a
// stretch that looks). A pass's steps must fit in a byte, as a stretch's
// do (Side).
void Compiler::chains() {
    const auto length = static_cast<uint32_t>(code_.size());
    chainOf_.assign(length, -1);
    chains_.clear();
    const auto plain = [](uint8_t op) {  // stays in the code, on cells only
        const OpcodeFacts& f = factsOf(op);
        return f.mishaps == NO_MISHAP && f.console == ConsoleUse::None && f.data.pops == 0 && f.data.pushes == 0 &&
               f.calls.pops == 0 && f.calls.pushes == 0 && !f.setsChunk && op != OP_RAND &&
               (f.jump == JumpKind::None || f.jump == JumpKind::IfZero || f.jump == JumpKind::Always);
    };
    for (int key = 0; key < 256; ++key) {
        if (!targets_.loopHead[key] || m_.LABELS[key] < 0) continue;
        const auto h = static_cast<uint32_t>(m_.LABELS[key]);
        Chain chain;
        bool fits = true;
        for (uint32_t s = h + 1; fits;) {
            if (s >= length) {
                fits = false;
                break;
            }
            const uint32_t e = blockEnd_[s];
            for (uint32_t i = s; i <= e && fits; ++i) fits = plain(code_[i].opcode);
            if (!fits) break;
            chain.starts.push_back(s);
            chain.steps += e - s + 1;
            if (chain.steps > UINT8_MAX) {
                fits = false;
                break;
            }
            const Instruction& last = code_[e];
            if ((last.opcode == OP_GOTO && last.arg1 == key) || (last.opcode == OP_JUMP && last.arg2 == key)) {
                chain.end = e;
                break;
            }
            if (last.opcode != OP_JUMP || m_.LABELS[last.arg2] < 0) {
                fits = false;
                break;
            }
            // An IF that leaves the loop: JUMP t, @on; GOTO @out; LABEL @on.
            const uint8_t on = last.arg2;
            if (e + 3 < length && code_[e + 1].opcode == OP_GOTO && code_[e + 1].arg1 != key &&
                m_.LABELS[code_[e + 1].arg1] >= 0 && code_[e + 2].opcode == OP_LABEL && code_[e + 2].arg1 == on &&
                m_.LABELS[on] == static_cast<int32_t>(e + 2) && isTarget(e + 2) && waysTo_[on].size() == 1 &&
                blockEnd_[e + 1] == e + 1 && blockEnd_[e + 2] == e + 2) {
                chain.exits.push_back(e + 1);
                s = e + 3;
                continue;
            }
            // A WHILE's test: a JUMP out of the loop, the loop going on after
            // it (but not through a GOTO to the JUMP's own LABEL: lowered as
            // an IF that leaves the loop, by that GOTO).
            if (e + 2 < length && code_[e + 1].opcode == OP_GOTO && isTarget(e + 2) && code_[e + 2].arg1 == on) {
                fits = false;
                break;
            }
            chain.exits.push_back(e);
            s = e + 1;
        }
        if (!fits || chain.starts.size() < 2) continue;
        // Each way out goes outside the loop.
        const auto outside = [&](uint32_t x) {
            const int32_t to = m_.LABELS[code_[x].opcode == OP_GOTO ? code_[x].arg1 : code_[x].arg2];
            return to < static_cast<int32_t>(h) || to > static_cast<int32_t>(chain.end);
        };
        if (!std::all_of(chain.exits.begin(), chain.exits.end(), outside)) continue;
        chainOf_[h + 1] = static_cast<int32_t>(chains_.size());
        chains_.push_back(std::move(chain));
    }
}

// Profile: the steps of a pass of the chain being compiled from its
// stretch that begins at s on.
uint32_t Compiler::chainStepsFrom(uint32_t s) const {
    uint32_t steps = 0;
    for (const uint32_t start : stepsLoop_.chain->starts) {
        if (start >= s) steps += blockEnd_[start] - start + 1;
    }
    return steps;
}

// Profile: out of a chain: the steps of the pass that the way out skips
// given back, the loop closed, the way out counted.
void Compiler::leaveChain(const ChainExit& out) {
    ProfileArea& area = *runtimeOf(m_).area;
    if (out.back > 0) e_.add(r15, out.back);
    e_.sub(profileVariable(area.loopSteps() + out.chain, rax), r15);
    e_.mov(profileVariable(&area.openAt, rax, e_.dword), ProfileArea::NOT_OPEN);
    e_.inc(profileVariable(area.chainExits() + out.exit, rax));
}

// Profile: where the instruction at x (a GOTO, or a JUMP out) leaves the
// chain being compiled; chain NONE where it does not.
Compiler::ChainExit Compiler::exitOf(uint32_t x) const {
    if (!stepsLoop_.active || stepsLoop_.chain == nullptr) return {};
    const Chain& c = *stepsLoop_.chain;
    const auto at = std::find(c.exits.begin(), c.exits.end(), x);
    if (at == c.exits.end()) return {};
    const uint32_t next = c.starts[static_cast<std::size_t>(at - c.exits.begin()) + 1];
    return {static_cast<int>(stepsLoop_.start), x, chainStepsFrom(next)};
}

// Profile: one more run of the stretch that begins at i, or of the rest of
// it when the region begins at i, its steps taken from r15 (all counted as
// it starts, so that an instruction that stops the run counts too): where
// the stretch checks the steps left (stretchChecks), the code leaves at its
// start when r15 does not cover them. rax is free between instructions.
void Compiler::countRun(uint32_t i) {
    if (!profiling_ || (i != regionStart_ && blockEnd_[i - 1] != i - 1) || i == passedLabel_) return;
    const Chain* const chain = stepsLoop_.active ? stepsLoop_.chain : nullptr;
    // In a chain, its stretches took their steps with its first. (Its GOTOs
    // out are lowered with the JUMPs before them, on paths out of the way
    // that give back the steps they skip: leaveBy.)
    if (chain != nullptr && i > stepsLoop_.start &&
        std::find(chain->starts.begin(), chain->starts.end(), i) != chain->starts.end()) {
        return;
    }
    pushHeld();  // (a stretch begun at a 64th instruction may follow PUSHes)
    const uint32_t steps = chain != nullptr && i == stepsLoop_.start ? chain->steps : 0;
    takeSteps(i, checks_[i] ? sides_.keep(r_.snapshot()) : 0, steps);
    const bool bySteps = stepsLoop_.active && stepsLoop_.start == i;
    if (!bySteps && !workedOut_[i]) e_.inc(runsOf(i));
}

// Profile: the count of the stretch that begins at i (rax may be used).
Xbyak::Address Compiler::runsOf(uint32_t i) {
    return profileVariable(runtimeOf(m_).area->blockRuns() + i, rax);
}

// Profile: the steps of the stretch that begins at i (or `steps`: a chain's
// whole pass) taken from r15; where it checks the steps left
// (stretchChecks, only ever at a stretch's first instruction), the code
// leaves at its start, memory as `snap` says, when r15 does not cover them.
void Compiler::takeSteps(uint32_t i, uint32_t snap, uint32_t steps) {
    const uint32_t length = steps != 0 ? steps : blockEnd_[i] - i + 1;
    e_.sub(r15, length);
    if (!checks_[i]) return;
    const std::size_t fewer = e_.jumpForward(Less);
    sides_.add({Side::Kind::StepsLeft, NONE, static_cast<uint8_t>(length), 0, Encoder::offset(fewer), 0, i, snap});
}

// Profile: out of the loop counted by its steps being compiled (see
// loopHead): r15 taken from its steps, and no loop noted. `keepFlags`:
// without touching the flags (r15 turned about for a moment).
void Compiler::closeStepsLoop(bool keepFlags) {
    ProfileArea& area = *runtimeOf(m_).area;
    const Xbyak::Address steps = profileVariable(area.loopSteps() + stepsLoop_.start, rax);
    if (keepFlags) {
        e_.mov(rdx, steps);
        e_.not_(r15);
        e_.lea(rdx, ptr[rdx + r15 + 1]);  // steps - r15
        e_.not_(r15);
        e_.mov(steps, rdx);
    } else {
        e_.sub(steps, r15);
    }
    e_.mov(profileVariable(&area.openAt, rax, e_.dword), ProfileArea::NOT_OPEN);
    stepsLoop_.closed = true;
}

// A variable of Profile code's (ProfileArea), from where the code is, or
// through `scratch` if it is out of reach.
Xbyak::Address Compiler::profileVariable(const void* variable, const Xbyak::Reg64& scratch, const Xbyak::AddressFrame& size) {
    if (e_.near(variable)) return size[Xbyak::util::rip + variable];
    e_.mov(scratch, reinterpret_cast<uintptr_t>(variable));
    return size[scratch];
}

// Profile: the CALL or RETURN at i on the call paths (NativePath): on to
// the path it goes to when that is known, the path left given its steps up
// to this one's (it ends its stretch, r15 is as after it: see PathWalk);
// else handed on (handOn), with the steps that were left as it began (r15 +
// 1). Nothing is held in registers that a call changes: both forget every
// cell.
void Compiler::walkPath(uint32_t i, bool call) {
    if (!walks_) return;  // (a RETURN with no CALL in the program has nothing to pop)
    std::size_t handedOn;
    if (call) {
        const uint8_t key = code_[i].arg1;
        e_.mov(rdx, qword[PATH + offsetof(NativePath, last)]);
        e_.cmp(dword[rdx + offsetof(NativePath, key)], key);
        const std::size_t last = e_.jumpForward(Zero);
        // Another of its children, which becomes the last.
        e_.mov(rdx, qword[PATH + offsetof(NativePath, child)]);
        const std::size_t search = e_.getSize();
        e_.test(rdx, rdx);
        handedOn = e_.jumpForward(Zero);
        e_.cmp(dword[rdx + offsetof(NativePath, key)], key);
        const std::size_t found = e_.jumpForward(Zero);
        e_.mov(rdx, qword[rdx + offsetof(NativePath, sibling)]);
        e_.jumpBack(search);
        e_.land(found);
        e_.mov(qword[PATH + offsetof(NativePath, last)], rdx);
        e_.land(last);
    } else {
        e_.mov(rdx, qword[PATH + offsetof(NativePath, parent)]);
        e_.test(rdx, rdx);
        handedOn = e_.jumpForward(Zero);
    }
    e_.add(qword[PATH + offsetof(NativePath, left)], r15);
    e_.add(qword[rdx + offsetof(NativePath, steps)], r15);
    if (call) e_.inc(qword[rdx + offsetof(NativePath, calls)]);
    e_.mov(PATH, rdx);
    handedOn_.push_back({handedOn, e_.getSize(), i, call});
}

// The CALLs and RETURNs that walkPath hands on, after the region's code:
// a RETURN that leaves calls of a NativeDeep's run pending counted there,
// on its path's floor (no other path has one; a CALL of its label never
// comes here); else into the log, read at once but from a batched path. A
// RETURN comes back with rax as it was (at the entry just popped).
void Compiler::handOn() {
    CallLog& log = runtimeOf(m_).area->log;
    static_assert(offsetof(NativeDeep, path) == 0);
    constexpr int FLOOR = offsetof(NativePath, floor), HIGHEST = offsetof(NativePath, highest);
    constexpr int MOST = offsetof(NativeDeep, most), LOGGED = offsetof(NativeDeep, logged);
    constexpr int KEY = offsetof(NativePath, key);
    for (const HandedOn& h : handedOn_) {
        e_.land(h.from);
        if (!h.call) {
            e_.cmp(rax, qword[PATH + FLOOR]);
            const std::size_t other = e_.jumpForward(BelowOrEqual);
            e_.cmp(rax, qword[PATH + HIGHEST]);
            e_.jumpBack(BelowOrEqual, h.back);
            e_.mov(qword[PATH + HIGHEST], rax);
            e_.jumpBack(h.back);
            e_.land(other);
        }
        const auto popped = [&] {  // rax back at the entry a RETURN popped (the flags stay)
            if (!h.call) e_.mov(rax, qword[e_.at(&m_.CALLS.top)]);
        };
        // A NativeDeep's run and not the code's own: this one and the rest
        // until the log is read go to it.
        e_.cmp(dword[PATH + offsetof(NativePath, batched)], NativePath::DEEP);
        const std::size_t notDeep = e_.jumpForward(NonZero);
        e_.cmp(dword[PATH + KEY], NativePath::NO_KEY);
        const std::size_t stale = e_.jumpForward(Zero);
        // The calls pending before this one (the call stack's top before
        // it, over the floor), and the most before a RETURN of the run yet
        // (whoever reads `logged` takes it into the most too).
        if (h.call) {
            e_.mov(rcx, qword[e_.at(&m_.CALLS.top)]);
            e_.sub(rcx, 4);
        } else {
            e_.lea(rcx, ptr[rax + 4]);
        }
        e_.sub(rcx, qword[PATH + FLOOR]);
        e_.shr(rcx, 2);
        e_.mov(qword[PATH + LOGGED], rcx);
        e_.mov(rdx, qword[PATH + HIGHEST]);
        e_.add(rdx, 4);
        e_.sub(rdx, qword[PATH + FLOOR]);
        e_.shr(rdx, 2);
        e_.cmp(rdx, qword[PATH + MOST]);
        const std::size_t lower = e_.jumpForward(BelowOrEqual);
        e_.mov(qword[PATH + MOST], rdx);
        e_.land(lower);
        e_.mov(rdx, NativePath::NO_FLOOR);
        e_.mov(qword[PATH + FLOOR], rdx);
        e_.mov(dword[PATH + KEY], NativePath::NO_KEY);
        e_.land(stale);
        e_.land(notDeep);
        e_.mov(rsi, reinterpret_cast<uintptr_t>(&log));
        e_.mov(rax, qword[rsi + offsetof(CallLog, at)]);
        e_.mov(dword[rax + offsetof(NativeCall, index)], h.index);
        e_.mov(dword[rax + offsetof(NativeCall, returned)], h.call ? 0 : 1);
        e_.lea(rdx, ptr[r15 + 1]);
        e_.mov(qword[rax + offsetof(NativeCall, step)], rdx);
        e_.add(rax, sizeof(NativeCall));
        e_.mov(qword[rsi + offsetof(CallLog, at)], rax);
        e_.cmp(rax, qword[rsi + offsetof(CallLog, end)]);
        const std::size_t full = e_.jumpForward(AboveOrEqual);
        e_.cmp(dword[PATH + offsetof(NativePath, batched)], 0);
        popped();
        e_.jumpBack(NonZero, h.back);
        e_.land(full);
        e_.mov(rax, reinterpret_cast<uintptr_t>(&runtimeOf(m_).area->walk.path));
        e_.mov(qword[rax], PATH);
        e_.mov(rdi, r14);
        e_.mov(rax, reinterpret_cast<uintptr_t>(&flushCalls));
        e_.call(rax);
        e_.mov(rax, reinterpret_cast<uintptr_t>(&runtimeOf(m_).area->walk.path));  // (the log's reader may move it)
        e_.mov(PATH, qword[rax]);
        popped();
        e_.jumpBack(h.back);
    }
    handedOn_.clear();
}

// Profile: after a push onto the data stack, its top (and `held` values
// more) against the highest yet (ProfileArea::peakTop).
void Compiler::countPeak(int held) {
    if (!profiling_) return;
    e_.mov(rax, qword[e_.at(&m_.STACK.top)]);
    if (held > 0) e_.add(rax, held);
    const Xbyak::Address peak = profileVariable(&runtimeOf(m_).area->peakTop, rdx);
    e_.cmp(rax, peak);
    const std::size_t lower = e_.jumpForward(BelowOrEqual);
    e_.mov(peak, rax);
    e_.land(lower);
}

// --- loops -------------------------------------------------------------------

void Compiler::loopHead(uint32_t i, uint8_t key) {
    loopCells_[key].clear();
    rotation_[key] = {};
    int s = 0;
    const std::size_t most = static_cast<std::size_t>(r_.size()) - 3;
    loopWritten_[key] = writtenInLoop(code_, i);
    for (const uint8_t x : readAfter(code_, m_.LABELS, targets_, i, dead_[key], most)) {
        e_.movzx(r_.pool(s), Encoder::cellAt(x));
        r_.place(s, x, loopWritten_[key].test(x));  // from a jump back, perhaps newer than memory
        loopCells_[key].emplace_back(x, s++);
    }
    // Profile: a loop of one stretch counts its passes by their steps, so
    // that no pass waits for the last one's count to be stored: r15 added
    // to its steps on the way in from outside (only a jump back goes past
    // this), taken away on every way out (closeStepsLoop, or whoever reads
    // the counts where the run left it).
    // A chain (several stretches) too, where the LABELs inside it are not
    // compiled yet: the ways into them from elsewhere (agreedEntries) open
    // the loop.
    const Chain* chain = profiling_ && i + 1 < code_.size() ? chainAt(i + 1) : nullptr;
    const auto byLabel = [&](uint32_t start) { return code_[start - 1].opcode == OP_LABEL; };  // (else after a JUMP out)
    if (chain != nullptr &&
        std::any_of(chain->starts.begin() + 1, chain->starts.end(),
                    [&](uint32_t start) { return byLabel(start) && targetAt_[code_[start - 1].arg1] != NOWHERE; })) {
        chain = nullptr;
    }
    if (profiling_ && i + 1 < code_.size() && (selfLoop_[i + 1] || chain != nullptr)) {
        ProfileArea& area = *runtimeOf(m_).area;
        e_.add(profileVariable(area.loopSteps() + i + 1, rax), r15);
        e_.mov(profileVariable(&area.openAt, rax, e_.dword), i + 1);
        bySteps_[key] = true;
        stepsLoop_ = {true, false, key, i + 1, chain != nullptr ? chain->end : blockEnd_[i + 1], chain};
        if (chain != nullptr) {
            for (std::size_t p = 1; p < chain->starts.size(); ++p) {
                const uint32_t start = chain->starts[p];
                if (byLabel(start)) chainEntries_.push_back({code_[start - 1].arg1, start, i + 1, chainStepsFrom(start)});
            }
        }
    }
    alignLoop();
    loopAt_[key] = e_.getSize();
}

// Where a loop's passes begin (Fast code): on a 32-byte boundary, which the
// processor fetches and decodes from as a whole, past padding that only the
// way into the loop runs: one no-op, or a short jump over the rest.
void Compiler::alignLoop() {
    constexpr std::size_t LINE = 32, LONGEST_NOP = 9;
    if (counting_ || bounded_) return;
    const std::size_t over = e_.getSize() % LINE;
    if (over == 0) return;
    const std::size_t pad = LINE - over;
    if (pad <= LONGEST_NOP) {
        e_.nop(pad);
        return;
    }
    e_.put8(0xEB);  // jmp rel8
    e_.put8(static_cast<uint8_t>(pad - 2));
    for (std::size_t b = 2; b < pad; ++b) e_.put8(0xCC);
}

// A conditional jump about to be encoded (6 bytes): the loop head's test
// may end in it (rotation_).
void Compiler::noteJump(Condition c) {
    lastJump_ = e_.getSize();
    lastCondition_ = c;
}

// A jump back to the loop head of `key`, the registers as past its loads: a
// copy of its code up to its jump out, then on past that jump while the
// loop goes on, else to that jump. False when the head has no such code,
// or more than a short test's worth (each jump back has its own copy).
bool Compiler::rotate(uint8_t key) {
    constexpr std::size_t MOST_COPIED = 64;  // bytes
    const Rotation& r = rotation_[key];
    if (counting_ || bounded_ || profiling_ || r.start == NOWHERE || r.start != loopAt_[key] ||
        r.jump - r.start > MOST_COPIED) {
        return false;
    }
    const uint8_t* code = e_.getCode();
    for (std::size_t at = r.start; at < r.jump; ++at) e_.put8(code[at]);
    e_.jumpBack(negated(r.out), r.on);
    e_.jumpBack(r.jump);
    return true;
}

// Before a jump to the LABEL of `key`: memory as the code there wants it.
// Into a loop head whose cells are each in its own register or in none,
// those go into their registers (stored when changed but taken there as
// unchanged), and only the other changed cells are stored; else every changed cell is, but those the code there overwrites
// first. Whether the jump goes past the loads (loopAt_).
bool Compiler::prepareJump(uint8_t key) {
    if (agreeable(key)) {
        agree(key);
        return true;
    }
    // Profile: into a loop counted by its steps from elsewhere, through its
    // way in (loopHead); from its own end, out of it first where the jump
    // does not go past the way in.
    const bool back = stepsLoop_.active && stepsLoop_.key == key;  // (only its own stretch is compiled meanwhile)
    if (bySteps_[key] && !back) {
        storeDirty(deadAt(key));
        return false;
    }
    bool fits = optimise_ && loopAt_[key] != NOWHERE;
    if (fits) {
        pushHeld();
        for (const auto& [x, s] : loopCells_[key]) {
            if (r_.regOf(x) != NONE && r_.regOf(x) != s) fits = false;
        }
    }
    if (!fits) {
        storeDirty(deadAt(key));
        if (back) closeStepsLoop(true);  // (the flags may hold the JUMP's test)
        return false;
    }
    const Cells& dead = dead_[key];
    unsigned wanted = 0;
    for (const auto& [x, s] : loopCells_[key]) {
        wanted |= 1u << s;
        if (r_.regOf(x) == s) {
            if (!loopWritten_[key].test(x)) r_.clean(s);  // taken there as unchanged
            continue;
        }
        // Stored even when the target overwrites it: the code that goes on
        // after a conditional jump may read it.
        r_.spill(s);
        e_.movzx(r_.pool(s), Encoder::cellAt(x));
        r_.place(s, x, false);
    }
    Cells keep = dead;
    for (int s = 0; s < r_.size(); ++s) {
        if (wanted & (1u << s)) {
            if (r_.cellIn(s) != NONE) keep.set(r_.cellIn(s));
        }
    }
    r_.storeDirty(&keep);
    return true;
}

// --- jump targets ahead ------------------------------------------------------

// Whether the jumps to `key` from here on are compiled with the registers
// agreed: its LABEL lies ahead (nothing after it jumps back to it, and it is
// not compiled), and the code may keep cells in registers.
bool Compiler::agreeable(uint8_t key) const {
    return optimise_ && !targets_.loopHead[key] && targetAt_[key] == NOWHERE;
}

// A way into the target of `key` within the region, from here: the first
// sets what the registers hold there (but the cells the code there
// overwrites first); the others make the registers so, with plain moves (the
// flags stay), storing what the target does not keep or takes as unchanged.
void Compiler::agree(uint8_t key) {
    pushHeld();
    Agreed& agreed = agreed_[key];
    const Cells& dead = dead_[key];
    if (!agreed.set) {
        agreed.set = true;
        agreed.dirty = 0;
        for (int s = 0; s < MOST_SLOTS; ++s) {
            const int x = s < r_.size() ? r_.cellIn(s) : NONE;
            const bool kept = x != NONE && !dead.test(static_cast<std::size_t>(x));
            agreed.cell[s] = static_cast<int16_t>(kept ? x : NONE);
            if (kept && r_.dirty(s)) agreed.dirty |= 1u << s;
        }
        return;
    }
    Cells keep = dead;
    for (int s = 0; s < r_.size(); ++s) {
        const int x = agreed.cell[s];
        if (x == NONE) continue;
        keep.set(static_cast<std::size_t>(x));
        if (r_.cellIn(s) != x) {
            r_.spill(s);  // stored: the code after a conditional jump may read it
            const uint8_t cell = static_cast<uint8_t>(x);
            if (const int from = r_.regOf(cell); from != NONE) {
                const bool changed = r_.dirty(from);
                e_.mov(r_.pool(s), r_.pool(from));
                r_.unbind(from);
                r_.place(s, cell, changed);
            } else {
                e_.movzx(r_.pool(s), Encoder::cellAt(cell));
                r_.place(s, cell, false);
            }
        }
        if (!(agreed.dirty & (1u << s))) r_.clean(s);
    }
    r_.storeDirty(&keep);
}

// The LABEL of `key`, a target that agreed registers: the way in by falling
// through agrees too; the way in from anywhere else (other regions, the
// interpreter, a CALL) loads the agreed cells, and goes past them.
void Compiler::agreedLabel(uint8_t key) {
    if (fellThrough_) agree(key);
    Agreed& agreed = agreed_[key];
    if (!agreed.set) {
        agreed.set = true;
        agreed.cell.fill(NONE);
        agreed.dirty = 0;
    }
    r_.forget();
    for (int s = 0; s < r_.size(); ++s) {
        const int x = agreed.cell[s];
        if (x != NONE) r_.place(s, static_cast<uint8_t>(x), (agreed.dirty & (1u << s)) != 0);
    }
    bodyAt_[key] = e_.getSize();
    targetAt_[key] = bodyAt_[key];  // until its loads are written after the region (agreedEntries)
    spend();
}

// The ways in from memory to the targets that agreed on registers, after
// the region's code, out of the way of the code that falls into them: the
// agreed cells loaded, then on past the LABEL. Profile: those into a
// chain's stretches open its loop too.
void Compiler::agreedEntries() {
    std::array<const ChainEntry*, 256> chained{};
    for (const ChainEntry& c : chainEntries_) chained[c.key] = &c;
    for (int key = 0; key < 256; ++key) {
        if (bodyAt_[key] == NOWHERE) continue;
        const Agreed& agreed = agreed_[key];
        bool any = false;
        for (int s = 0; s < r_.size(); ++s) any = any || agreed.cell[s] != NONE;
        if (!any && chained[key] == nullptr) continue;
        targetAt_[key] = e_.getSize();
        for (int s = 0; s < r_.size(); ++s) {
            if (agreed.cell[s] != NONE) e_.movzx(r_.pool(s), Encoder::cellAt(agreed.cell[s]));
        }
        if (const ChainEntry* c = chained[key]) {
            // Into a chain's stretch from elsewhere: the loop opened, the
            // rest of the pass's steps taken, the way in counted.
            ProfileArea& area = *runtimeOf(m_).area;
            e_.add(profileVariable(area.loopSteps() + c->first, rax), r15);
            e_.mov(profileVariable(&area.openAt, rax, e_.dword), c->first);
            e_.sub(r15, c->steps);
            e_.inc(profileVariable(area.chainEntries() + c->start, rax));
        }
        e_.jumpBack(bodyAt_[key]);
    }
}

// The jumps that agreed on registers: to the code past their target's loads;
// where the region ended before that LABEL, through a store of the cells
// that may be newer than memory, on to where a jump from memory goes.
void Compiler::agreedJumpsLanded() {
    std::array<std::size_t, 256> stored;
    stored.fill(NOWHERE);
    for (const auto& [key, from] : agreedJumps_) {
        if (bodyAt_[key] != NOWHERE) {
            e_.patch(from, bodyAt_[key]);
            continue;
        }
        if (stored[key] == NOWHERE) {
            stored[key] = e_.getSize();
            const Agreed& agreed = agreed_[key];
            for (int s = 0; s < r_.size(); ++s) {
                if (agreed.cell[s] != NONE && (agreed.dirty & (1u << s))) {
                    e_.mov(Encoder::cellAt(agreed.cell[s]), r_.pool(s).cvt8());
                }
            }
            forwardJumps_.emplace_back(key, e_.jumpForward());
        }
        e_.patch(from, stored[key]);
    }
}

// --- memory through cells ----------------------------------------------------

// COP: the cell that cell a names, into the cell that cell b names, both
// known only when it runs. Cells stay in registers: changed ones are stored
// first only when the cell read may be one of them, and a register is given
// the value written when its cell is the one written. Each is a range check
// of the cells in registers, which a program's data seldom falls in: most
// often one compare, on one side of the range (the path out of the way
// checks the other side).
void Compiler::copyIndirect(uint8_t a, uint8_t b) {
    const Reg32 ra = r_.use(a);
    const Reg32 rb = r_.use(b);
    int lowest = 256, highest = -1, lowestChanged = 256, highestChanged = -1;
    for (int s = 0; s < r_.size(); ++s) {
        const int x = r_.cellIn(s);
        if (x == NONE) continue;
        lowest = std::min(lowest, x);
        highest = std::max(highest, x);
        if (!r_.dirty(s)) continue;
        lowestChanged = std::min(lowestChanged, x);
        highestChanged = std::max(highestChanged, x);
    }
    if (pending_.cell != NONE) {
        lowestChanged = std::min(lowestChanged, pending_.cell);
        highestChanged = std::max(highestChanged, pending_.cell);
    }
    // Each case on a path after the region's code, which comes back.
    const auto outOfTheWay = [&](bool written, int low, int high, Condition c, int address) {
        Cold cold{e_.jumpForward(c), 0, written, low, high, address, {}, written ? NONE : pending_.cell,
                  pending_.value};
        cold.back = e_.getSize();
        for (int s = 0; s < r_.size(); ++s) {
            const int x = r_.cellIn(s);
            if (x != NONE && (written || r_.dirty(s))) cold.cells.emplace_back(s, static_cast<uint8_t>(x));
        }
        cold_.push_back(std::move(cold));
    };
    // Whether the address in cell x, held in register r, lies in [low, high]:
    // one compare on the side of the range where the address was when
    // compiled, two when it was within it; for a cell changed here, which may
    // be anywhere by now (memory may hold an older value), one compare on the
    // range's wider side.
    const auto check = [&](bool written, uint8_t x, Reg32 r, int low, int high) {
        const int was = m_.CELLS[x];
        const bool changed = r_.dirty(r_.regOf(x));
        if (!changed && was >= low && was <= high) {
            // ecx: the cell's distance above the lowest; above the range when below it.
            e_.lea(ecx, ptr[r.cvt64() - low]);
            e_.cmp(ecx, high - low);
            outOfTheWay(written, low, high, BelowOrEqual, NONE);
        } else if (changed ? 255 - high >= low : was > high) {
            e_.cmp(r, high);
            outOfTheWay(written, low, high, BelowOrEqual, r_.regOf(x));
        } else {
            e_.cmp(r, low);
            outOfTheWay(written, low, high, AboveOrEqual, r_.regOf(x));
        }
    };
    if (highestChanged >= 0) check(false, a, ra, lowestChanged, highestChanged);
    e_.movzx(eax, byte[rbx + ra.cvt64() - 128]);
    e_.mov(byte[rbx + rb.cvt64() - 128], al);
    if (highest < 0) return;
    // A COP most often writes where it wrote when it was compiled:
    // when that is a cell in a register, the code takes that for granted,
    // and looks for the cell written only when it was not.
    const uint8_t guess = m_.CELLS[b];
    if (const int s = r_.regOf(guess); s != NONE) {
        e_.cmp(rb, guess);
        outOfTheWay(true, lowest, highest, NonZero, r_.regOf(b));
        e_.mov(r_.pool(s), eax);
        cold_.back().back = e_.getSize();
        return;
    }
    check(true, b, rb, lowest, highest);
}

// The paths copyIndirect leaves out of the way: the changed cells stored
// before the read; after the write, the value (eax) into the register of
// the cell written (ecx above the lowest). Where only one side of the range
// was checked, ecx is worked out here, and the read checks the other.
void Compiler::coldPaths() {
    for (const Cold& cold : cold_) {
        e_.land(cold.from);
        if (cold.address != NONE) e_.lea(ecx, ptr[r_.pool(cold.address).cvt64() - cold.low]);
        if (!cold.written) {
            if (cold.address != NONE) {
                e_.cmp(ecx, cold.high - cold.low);
                e_.jumpBack(Above, cold.back);
            }
            for (const auto& [s, x] : cold.cells) e_.mov(Encoder::cellAt(x), r_.pool(s).cvt8());
            if (cold.pending != NONE) e_.mov(Encoder::cellAt(cold.pending), cold.pendingValue);
            e_.jumpBack(cold.back);
            continue;
        }
        // Branches, not conditional moves, so that the other registers do
        // not wait for the value read; the one taken goes to the move.
        std::vector<std::size_t> found;
        for (const auto& [s, x] : cold.cells) {
            e_.cmp(ecx, x - cold.low);
            found.push_back(e_.jumpForward(Zero));
        }
        e_.jumpBack(cold.back);
        for (std::size_t c = 0; c < found.size(); ++c) {
            e_.land(found[c]);
            e_.mov(r_.pool(cold.cells[c].first), eax);  // (still marked as changed: a store again does no harm)
            e_.jumpBack(cold.back);
        }
    }
    cold_.clear();
}

// --- instructions ------------------------------------------------------------

template <typename Op>
void Compiler::binary(uint8_t a, uint8_t b, Op op) {
    const Reg32 rb = r_.use(b);
    const Reg32 ra = r_.use(a);
    op(ra, rb);
    r_.changed(a);
}

// Cell b as what a byte operation reads: its register when it has one; else
// memory, which then holds its value. One instruction either way, where
// loading it first would be two, and no register is taken.
template <typename Op>
void Compiler::withSource(uint8_t b, Op op) {
    if (r_.regOf(b) != NONE) {
        r_.pin(r_.regOf(b));
        op(r_.pool(r_.regOf(b)).cvt8());
    } else {
        op(Encoder::cellAt(b));
    }
}

// cell a := cell a OP cell b, on bytes.
template <typename Op>
void Compiler::byteBinary(uint8_t a, uint8_t b, Op op) {
    const Xbyak::Reg8 ra = r_.use(a).cvt8();
    withSource(b, [&](const Xbyak::Operand& source) { op(ra, source); });
    r_.changed(a);
}

// The condition of the flags, after a comparison's cmp of cell a with cell b
// or NOT's test of cell a, under which its truth value is 1: cells are
// compared as unsigned bytes.
static constexpr Condition conditionOf(Truth truth) {
    switch (truth) {
        case Truth::Greater: return Above;
        case Truth::Less: return Below;
        case Truth::GreaterOrEqual: return AboveOrEqual;
        case Truth::LessOrEqual: return BelowOrEqual;
        case Truth::Equal: case Truth::Zero: return Zero;
        case Truth::NotEqual: case Truth::None: break;
    }
    return NonZero;
}

// Sets the flags for the comparison or NOT `in`; gives the condition under
// which its truth value is 1.
Condition Compiler::compare(const Instruction& in) {
    const Xbyak::Reg8 ra = r_.use(in.arg1).cvt8();
    const Truth truth = factsOf(in.opcode).truth;
    if (truth == Truth::Zero) e_.test(ra, ra);
    else withSource(in.arg2, [&](const Xbyak::Operand& rb) { e_.cmp(ra, rb); });
    return conditionOf(truth);
}

// A comparison (or NOT) at i whose cell the JUMP at i + 1 tests, to a jump
// target: both become the flags and one conditional jump, the truth value
// written only when the code at the target or after the JUMP may read it.
int Compiler::compareAndJump(uint32_t i) {
    const uint8_t a = code_[i].arg1;
    const uint8_t key = code_[i + 1].arg2;
    const Condition truth = compare(code_[i]);
    const bool needed = !(dead_[key].test(a) && overwrittenAfter(code_, i + 1, &m_.LABELS).test(a));
    if (needed) e_.setTruth(truth, r_.pool(r_.regOf(a)).cvt8());
    r_.changed(a);
    return 1 + branch(i + 1, negated(truth));  // JUMP jumps on 0
}

// The JUMP at j, taken when `isFalse` holds (its cell is 0), the flags set.
// When a GOTO follows it and then the JUMP's own LABEL (an IF that leaves
// a loop), the GOTO is taken on the other condition and the JUMP's way falls
// through (in Profile code, through a path out of the way that counts the
// GOTO's stretch: leaveBy). Plain moves before the jump: the flags stay.
// Returns the instructions done.
int Compiler::branch(uint32_t j, Condition isFalse) {
    const uint8_t key = code_[j].arg2;
    const uint8_t other = j + 2 < code_.size() ? code_[j + 1].arg1 : 0;
    if (j + 2 < code_.size() && code_[j + 1].opcode == OP_GOTO && targets_.jumpedTo[other] && isTarget(j + 2) &&
        code_[j + 2].arg1 == key) {
        const Condition isTrue = negated(isFalse);
        const bool loop = prepareJump(other);
        if (profiling_) leaveBy(j, isTrue, loop, {});
        else jumpToTarget(other, &isTrue, loop);
        return 2;
    }
    const bool loop = prepareJump(key);
    if (!outOfChain(j, key, isFalse, loop, {})) jumpToTarget(key, &isFalse, loop);
    return 1;
}

// Profile: where the JUMP at j leaves the chain being compiled, its jump,
// taken when `c` holds, to a path out of the way (knownPaths) that leaves
// the chain (giving the cell `value`, if any) and goes on to the target.
bool Compiler::outOfChain(uint32_t j, uint8_t key, Condition c, bool loop, Known::Value value) {
    const ChainExit out = exitOf(j);
    if (out.chain == NONE) return false;
    knownPath(key, c, loop, value).leaves = out;
    return true;
}

// SET t, 0; ADD t, x; a comparison of t with y; JUMP t: how this machine
// tests a cell without losing it. When the JUMP goes to a jump target and
// both ways on overwrite t before anything reads it, t is never written at
// all: x itself is compared with y, and the jump taken on the flags. Returns
// the instructions done, or 0 when it was not so.
int Compiler::copyCompareJump(uint32_t i) {
    const uint8_t t = code_[i].arg1;
    const uint8_t x = code_[i + 1].arg2;
    const Instruction test = code_[i + 2];
    const Instruction jump = code_[i + 3];
    if (!targets_.jumpedTo[jump.arg2]) return 0;
    if (!dead_[jump.arg2].test(t) || !overwrittenAfter(code_, i + 3, &m_.LABELS).test(t)) return 0;
    pushHeld();  // before the flags are set
    if (r_.regOf(t) != NONE) r_.unbind(r_.regOf(t));  // whatever it held is overwritten both ways
    const Xbyak::Reg8 rx = r_.use(x).cvt8();
    withSource(test.arg2, [&](const Xbyak::Operand& ry) { e_.cmp(rx, ry); });
    return 3 + branch(i + 3, negated(conditionOf(factsOf(test.opcode).truth)));  // JUMP jumps on 0
}

// The condition of the flags after a compare of y with x under which the
// flags of a compare of x with y meet c.
static constexpr Condition swapped(Condition c) {
    switch (c) {
        case Above: return Below;
        case Below: return Above;
        case AboveOrEqual: return BelowOrEqual;
        case BelowOrEqual: return AboveOrEqual;
        case Zero: case NonZero: break;
        case Less: case GreaterOrEqual: break;  // (signed: never for cells)
    }
    return c;
}

// SET t, k; a comparison of t with y (not t); JUMP t to a jump target: how a
// loop tests a cell against a number. y is compared with k itself, and t's
// truth value, 0 or 1, is known on each way: moved into t's register before
// the compare, as it is on the way that falls through; the jump taken goes
// to a path after the region's code that gives t the other value (in its
// register there, and in memory when memory holds it), then on to the
// target. Neither way writes t when it overwrites t first. As branch(), an
// IF that leaves a loop takes its GOTO when t is 1. Returns the
// instructions done, or 0 when it was not so.
int Compiler::setCompareJump(uint32_t i) {
    const uint8_t t = code_[i].arg1;
    const uint8_t k = code_[i].arg2;
    const Instruction test = code_[i + 1];
    const Instruction jump = code_[i + 2];
    if (!isComparison(test.opcode) || test.arg1 != t || test.arg2 == t || jump.opcode != OP_JUMP || jump.arg1 != t ||
        !targets_.jumpedTo[jump.arg2]) {
        return 0;
    }
    const uint32_t j = i + 2;
    const uint8_t key = jump.arg2;
    const uint8_t other = j + 2 < code_.size() ? code_[j + 1].arg1 : 0;
    const bool leaves = j + 2 < code_.size() && code_[j + 1].opcode == OP_GOTO && targets_.jumpedTo[other] &&
                        isTarget(j + 2) && code_[j + 2].arg1 == key;
    const uint8_t taken = leaves ? other : key;
    const uint8_t takenValue = leaves ? 1 : 0;
    const bool deadTaken = dead_[taken].test(t);
    const bool deadOn = leaves ? dead_[key].test(t) : overwrittenAfter(code_, j, &m_.LABELS).test(t);
    // Read on the way on only, perhaps, by the COP there: pending_.
    const uint32_t cop = leaves ? j + 3 : j + 1;
    bool later = !deadOn && deadTaken && !counting_ && !bounded_ && !profiling_ && cop < code_.size() &&
                 code_[cop].opcode == OP_COP && code_[cop].arg1 != t && code_[cop].arg2 != t &&
                 overwrittenAfter(code_, cop, &m_.LABELS).test(t);
    if (later && leaves) {
        if (onlyJumpTests_.empty()) {
            const std::array<int, 256> tested = onlyJumpTests(code_);
            onlyJumpTests_.assign(tested.begin(), tested.end());
        }
        later = onlyJumpTests_[key] == t;
    }
    pushHeld();  // before the flags are set
    if (r_.regOf(t) != NONE) r_.unbind(r_.regOf(t));  // SET overwrites it
    if ((!deadOn && !later) || !deadTaken) e_.mov(r_.def(t), 1 - takenValue);
    withSource(test.arg2, [&](const Xbyak::Operand& y) { e_.cmp(y, k); });
    const Condition isTrue = swapped(conditionOf(factsOf(test.opcode).truth));
    const Condition takenWhen = leaves ? isTrue : negated(isTrue);
    const bool loop = prepareJump(taken);
    const int slot = deadTaken ? NONE : r_.regOf(t);
    const Known::Value value = deadTaken ? Known::Value{} : Known::Value{slot, slot == NONE || !r_.dirty(slot), t, takenValue};
    if (profiling_ && leaves) {
        leaveBy(j, takenWhen, loop, value);
    } else if (!outOfChain(j, taken, takenWhen, loop, value)) {
        if (deadTaken) jumpToTarget(taken, &takenWhen, loop);
        else knownPath(taken, takenWhen, loop, value);
    }
    if (deadOn && r_.regOf(t) != NONE) r_.unbind(r_.regOf(t));
    if (later) pending_ = {t, static_cast<uint8_t>(1 - takenValue), j, cop};
    return leaves ? 4 : 3;
}

// Profile: the JUMP at j of an IF that leaves a loop, the GOTO after it
// taken when `isTrue` holds, the registers ready for its target (`loop`:
// as prepareJump said): a jump to a path out of the way (knownPaths) that
// gives a cell its known value (`value`, if any), counts the GOTO's
// stretch and goes on to the GOTO's target. The way on is
// the JUMP's own, past its LABEL: that LABEL's stretch is not counted.
void Compiler::leaveBy(uint32_t j, Condition isTrue, bool loop, Known::Value value) {
    Known& k = knownPath(code_[j + 1].arg1, isTrue, loop, value);
    k.count = static_cast<int>(j + 1);
    k.snap = checks_[j + 1] ? sides_.keep(r_.snapshot()) : 0;
    k.leaves = exitOf(j + 1);
    passedLabel_ = j + 2;
}

// A jump taken when `c` holds to a path after the region's code that gives
// a cell its known value and goes on to the target of `key` (knownPaths).
Compiler::Known& Compiler::knownPath(uint8_t key, Condition c, bool loop, Known::Value value) {
    noteJump(c);
    const std::size_t from = e_.jumpForward(c);
    return known_.emplace_back(Known{from, key, loop, compiledTarget(key, loop), value});
}

// The pending truth value into its cell's register, as setCompareJump
// would have put it there.
void Compiler::writePending() {
    if (pending_.cell == NONE) return;
    const Pending p = pending_;
    pending_ = {};
    e_.mov(r_.def(static_cast<uint8_t>(p.cell)), p.value);
}

// The paths setCompareJump leaves out of the way.
void Compiler::knownPaths() {
    for (const Known& known : known_) {
        e_.land(known.from);
        const Known::Value& v = known.value;
        if (v.slot != NONE) e_.mov(r_.pool(v.slot), v.value);
        if (v.store) e_.mov(Encoder::cellAt(v.cell), v.value);
        if (known.leaves.chain != NONE) leaveChain(known.leaves);
        if (known.count != NONE) {  // (a GOTO: its stretch is itself)
            takeSteps(static_cast<uint32_t>(known.count), known.snap);
            e_.inc(runsOf(static_cast<uint32_t>(known.count)));
        }
        if (known.to != NOWHERE) e_.jumpBack(known.to);
        else (known.loop ? agreedJumps_ : forwardJumps_).emplace_back(known.key, e_.jumpForward());
    }
    known_.clear();
}

// --- output ------------------------------------------------------------------

// PRINT and PRINTNUM append to the output buffer themselves, as the
// interpreter's do, with cells left in registers; only a buffer too full for
// what they write calls out, to the same writing function as the
// interpreter's. On a terminal, where a line feed writes the line out, PRINT
// calls its handler.
void Compiler::print(uint32_t i, uint8_t a, uint8_t b, bool number) {
    if (!optimise_ || (!number && m_.console.lineByLine())) {
        if (number) handler<PRINTNUM>(i, a, b);
        else handler<PRINT>(i, a, b);
        return;
    }
    pushHeld();  // a failed write out stops the run, which leaves the stack as it is
    const Reg32 ra = r_.use(a);  // the byte, zero-extended as every cell in a register is
    e_.once(pieceKey(PrintHead, {number}), [&] {
        e_.mov(rax, qword[e_.at(m_.console.lengthAddress())]);
        if (number) e_.cmp(rax, static_cast<uint32_t>(Console::CAPACITY - sizeof(output::Decimal)));
        else e_.cmp(rax, static_cast<uint32_t>(Console::CAPACITY - 1));
    });
    const std::size_t full = e_.jumpForward(Above);
    e_.once(pieceKey(PrintTail, {number, r_.regOf(a)}), [&] {
        if (number) {
            // The whole record, one word; its top byte is the length.
            static_assert(sizeof(output::Decimal) == 4 && offsetof(output::Decimal, length) == 3);
            if (e_.reaches(exits_.decimals)) {
                e_.mov(edx, dword[e_.at(exits_.decimals) + ra.cvt64() * 4]);
            } else {
                e_.mov(rdx, reinterpret_cast<uintptr_t>(exits_.decimals));
                e_.mov(edx, dword[rdx + ra.cvt64() * 4]);
            }
            e_.mov(dword[e_.at(m_.console.bufferAddress()) + rax], edx);
            e_.shr(edx, 24);
            e_.add(rax, rdx);
        } else {
            e_.mov(byte[e_.at(m_.console.bufferAddress()) + rax], ra.cvt8());
            e_.inc(rax);
        }
        e_.mov(qword[e_.at(m_.console.lengthAddress())], rax);
    });
    sides_.add({number ? Side::Kind::PrintNumber : Side::Kind::Print, static_cast<int8_t>(r_.regOf(a)), a, b,
                Encoder::offset(full), Encoder::offset(e_.getSize()), i, sides_.keep(r_.snapshot())});
}

// --- the stacks --------------------------------------------------------------

// Pushes the register of `slot` onto `stack`, as push() does: a byte while
// the array has room and holds bytes, else pushGrowing on a side path.
void Compiler::pushInline(uint32_t i, Stack* stack, int slot, const Snapshot& snap) {
    const int which = stack == &m_.CALLS;
    e_.once(pieceKey(PushHead, {which}), [&] {
        e_.mov(rax, qword[e_.at(&stack->top)]);
        e_.cmp(rax, qword[e_.at(&stack->byteEnd)]);
    });
    const std::size_t full = e_.jumpForward(AboveOrEqual);
    e_.once(pieceKey(PushTail, {which, slot}), [&] {
        e_.mov(byte[rax], r_.pool(slot).cvt8());
        e_.inc(rax);
        e_.mov(qword[e_.at(&stack->top)], rax);
    });
    sides_.add({Side::Kind::Push, static_cast<int8_t>(slot), 0, 0, Encoder::offset(full), Encoder::offset(e_.getSize()),
                i, sides_.keep(snap)});
}

// A CALL's own index onto CALLS, whose entries are 4 bytes: the shared call
// of pushGrowing on a side path when the array is full.
void Compiler::pushCallIndex(uint32_t i) {
    e_.once(pieceKey(CallHead, {}), [&] {
        e_.mov(rax, qword[e_.at(&m_.CALLS.top)]);
        e_.lea(rdx, ptr[rax + 4]);
        e_.cmp(rdx, qword[e_.at(&m_.CALLS.wordEnd)]);
    });
    const std::size_t full = e_.jumpForward(Above);
    e_.storeAtRax(i);
    e_.once(pieceKey(CallTail, {}), [&] { e_.mov(qword[e_.at(&m_.CALLS.top)], rdx); });
    sides_.add({Side::Kind::CallSlow, NONE, 0, 0, Encoder::offset(full), Encoder::offset(e_.getSize()), i, 0});
}

// Takes the top entry off `stack` when its entries are `width` bytes,
// leaving rax at it; returns the jump to fill in for an empty stack (or one
// of the other width).
std::size_t Compiler::popInline(Stack* stack, int width) {
    const int which = stack == &m_.CALLS;
    e_.once(pieceKey(PopHead, {which, width}), [&] {
        e_.mov(rax, qword[e_.at(&stack->top)]);
        e_.cmp(rax, qword[e_.at(width == 1 ? &stack->byteFloor : &stack->wordFloor)]);
    });
    const std::size_t empty = e_.jumpForward(BelowOrEqual);
    e_.once(pieceKey(PopTail, {which, width}), [&] {
        if (width == 1) e_.dec(rax);
        else e_.sub(rax, 4);
        e_.mov(qword[e_.at(&stack->top)], rax);
    });
    return empty;
}

void Compiler::pushHeld() {
    if (heldValues_.empty()) return;
    pushing_.swap(heldValues_);
    heldValues_.clear();
    for (const Held& h : pushing_) {
        pushInline(h.index, &m_.STACK, h.slot, r_.snapshot());  // the later ones are kept across a call
        r_.release(h.slot);
    }
    if (peakAhead_) countPeak(0);
    peakAhead_ = false;
}

void Compiler::pushCell(uint32_t i, uint8_t a) {
    if (!optimise_) {
        r_.use(a);
        pushInline(i, &m_.STACK, r_.regOf(a), r_.snapshot());
        countPeak();
        return;
    }
    if (heldValues_.size() == MOST_HELD) pushHeld();
    const Reg32 ra = r_.use(a);
    const int s = r_.freeSlot();
    e_.mov(r_.pool(s), ra);
    r_.hold(s);
    heldValues_.push_back({s, i});
    peakAhead_ = profiling_;
}

// An empty data stack: POP itself says so and stores its -1.
void Compiler::popCell(uint32_t i, uint8_t a, uint8_t b) {
    if (!heldValues_.empty()) {
        // (Profile: the stack with the values held was the deepest since
        // the last PUSH.)
        if (peakAhead_) countPeak(static_cast<int>(heldValues_.size()));
        peakAhead_ = false;
        // The newest held value becomes cell a's register.
        const int s = heldValues_.back().slot;
        heldValues_.pop_back();
        r_.release(s);
        if (r_.regOf(a) != NONE) r_.unbind(r_.regOf(a));
        r_.place(s, a, true);
        return;
    }
    const Reg32 ra = r_.def(a);
    const std::size_t empty = popInline(&m_.STACK, 1);
    e_.once(pieceKey(PopLoad, {r_.regOf(a)}), [&] { e_.movzx(ra, byte[rax]); });
    sides_.add({Side::Kind::Pop, static_cast<int8_t>(r_.regOf(a)), a, b, Encoder::offset(empty),
                Encoder::offset(e_.getSize()), i, sides_.keep(r_.snapshot(a))});
}

void Compiler::divide(uint32_t i, uint8_t a, uint8_t b, bool remainder) {
    pushHeld();  // the stack is seen if it stops
    const Reg32 rb = r_.use(b);
    const Reg32 ra = r_.use(a);
    e_.once(pieceKey(TestCell, {r_.regOf(b)}), [&] { e_.test(rb.cvt8(), rb.cvt8()); });
    const std::size_t nonZero = e_.jumpForward(NonZero);
    // The handler reports the division by zero at this index, and stops.
    const Snapshot snap = r_.snapshot();
    e_.once(pieceKey(StoreAside, {}, &snap), [&] { r_.storeDirtyAside(); });
    if (remainder) callOut<MOD>(i, a, b);
    else callOut<DIV>(i, a, b);
    e_.jumpBack(exits_.exit);
    e_.land(nonZero);
    e_.once(pieceKey(Divide, {r_.regOf(a), r_.regOf(b), remainder}), [&] {
        e_.mov(eax, ra);
        e_.xor_(edx, edx);
        e_.div(rb);
        e_.mov(ra, remainder ? edx : eax);
    });
    r_.changed(a);
}

// Compiles the instruction at i, and those after it with it when they make
// one of the idioms that native code lowers as one; returns how many
// instructions it did.
int Compiler::instruction(uint32_t i) {
    const Instruction in = code_[i];
    const uint8_t a = in.arg1;
    const uint8_t b = in.arg2;
    const bool hasNext = i + 1 < code_.size();
    // A JUMP pushes held values before it tests; when it is fused with the
    // comparison before it, that has to come before the comparison.
    if (hasNext && code_[i + 1].opcode == OP_JUMP) pushHeld();
    // (Profile code counts no stretch that begins in the middle of one.)
    const IdiomId idiom = optimise_ ? idiomAt<NATIVE>(code_, i) : IdiomId::None;
    if (idiom != IdiomId::None && inOneStretch(i, idiomOf(idiom).length)) {
        switch (idiom) {
            case IdiomId::CopyCompareJump:
                if (const int n = copyCompareJump(i)) return n;
                [[fallthrough]];  // t is wanted: the copy, then the rest one by one
            case IdiomId::Copy: {
                // SET t, 0 then ADD t, x: t := x.
                const Reg32 rx = r_.use(code_[i + 1].arg2);
                e_.mov(r_.def(a), rx);
                counted(i + 2);
                return 2;
            }
            case IdiomId::CompareJump:
                if (!targets_.jumpedTo[code_[i + 1].arg2]) break;
                return compareAndJump(i);
            default: break;
        }
    }
    if (optimise_ && in.opcode == OP_SET && i + 2 < code_.size() && inOneStretch(i, 3)) {
        if (const int n = setCompareJump(i)) return n;
    }
    switch (static_cast<Opcode>(in.opcode)) {
        case OP_ADD: byteBinary(a, b, [&](const Xbyak::Reg8& ra, const Xbyak::Operand& rb) { e_.add(ra, rb); }); break;
        case OP_SUB: byteBinary(a, b, [&](const Xbyak::Reg8& ra, const Xbyak::Operand& rb) { e_.sub(ra, rb); }); break;
        case OP_MUL:
            binary(a, b, [&](Reg32 ra, Reg32 rb) {
                e_.imul(ra, rb);
                e_.movzx(ra, ra.cvt8());
            });
            break;
        case OP_DIV: divide(i, a, b, false); break;
        case OP_MOD: divide(i, a, b, true); break;
        case OP_PRINTNUM: print(i, a, b, true); break;
        case OP_PRINT: print(i, a, b, false); break;
        case OP_SET: e_.mov(r_.def(a), b); break;
        case OP_COP: {
            if (optimise_) {
                copyIndirect(a, b);
                pending_ = {};  // overwritten before anything reads it
                break;
            }
            // The cell written is known only when it runs: memory is brought
            // up to date first.
            const Reg32 ra = r_.use(a);
            const Reg32 rb = r_.use(b);
            storeDirty(nullptr);
            e_.movzx(eax, byte[rbx + ra.cvt64() - 128]);
            e_.mov(byte[rbx + rb.cvt64() - 128], al);
            // Any of the cells in registers may be the one written: all are
            // read again, and stay where they are.
            r_.reload();
            break;
        }
        case OP_INPUT: handler<INPUT>(i, a, b); break;
        case OP_INPUTNUM: handler<INPUTNUM>(i, a, b); break;
        case OP_PUSH: pushCell(i, a); break;
        case OP_POP: popCell(i, a, b); break;
        case OP_LABEL:
            if (isTarget(i) && agreeable(a)) {
                agreedLabel(a);
                return 1;
            }
            if (isTarget(i)) {
                storeDirty(deadAt(a));
                r_.forget();
                counted(i + 1);
                targetAt_[a] = e_.getSize();
                if (optimise_ && targets_.loopHead[a]) {
                    loopHead(i, a);
                    headAfter_ = a;
                }
                spend();
                return 1;
            }
            break;
        case OP_GOTO:
            if (targets_.jumpedTo[a]) {
                const bool loop = prepareJump(a);
                counted(afterLabel(a));
                if (!loop || !rotate(a)) jumpToTarget(a, nullptr, loop);
                r_.forget();
                transferred_ = true;
                return 1;
            }
            break;
        case OP_GT: case OP_LT: case OP_GTE: case OP_LTE: case OP_EQ: case OP_NOTEQ: case OP_NOT: {
            const Condition truth = compare(in);  // (before regOf: it loads cell a)
            e_.setTruth(truth, r_.pool(r_.regOf(a)).cvt8());
            r_.changed(a);
            break;
        }
        case OP_AND:
            binary(a, b, [&](Reg32 ra, Reg32 rb) {
                e_.test(ra.cvt8(), ra.cvt8());
                e_.setne(al);
                e_.test(rb.cvt8(), rb.cvt8());
                e_.setne(cl);
                e_.and_(al, cl);
                e_.movzx(ra, al);
            });
            break;
        case OP_OR:
            byteBinary(a, b, [&](const Xbyak::Reg8& ra, const Xbyak::Operand& rb) {
                e_.or_(ra, rb);
                e_.setne(ra);
            });
            break;
        case OP_XOR: byteBinary(a, b, [&](const Xbyak::Reg8& ra, const Xbyak::Operand& rb) { e_.xor_(ra, rb); }); break;
        case OP_JUMP:
            if (targets_.jumpedTo[b]) {
                pushHeld();  // before the flags are set
                const Reg32 ra = r_.use(a);
                const Condition zero = Zero;
                if (optimise_) {
                    // Plain moves after the test: the flags stay.
                    e_.test(ra.cvt8(), ra.cvt8());
                    return branch(i, zero);
                }
                storeDirty(deadAt(b));
                // At the limit, the way it would have gone: on at its
                // target when cell a is 0, else at the next instruction.
                countedTo([&] {
                    e_.test(ra.cvt8(), ra.cvt8());
                    e_.moveImmediate(EDI, i + 1);
                    e_.moveImmediate(EAX, afterLabel(b));
                    e_.cmovz(edi, eax);
                });
                e_.test(ra.cvt8(), ra.cvt8());
                jumpToTarget(b, &zero);
                return 1;
            }
            break;
        case OP_CALL:
            // Its own index goes on the call stack, label or no label.
            storeDirty(nullptr);
            r_.forget();
            pushCallIndex(i);
            walkPath(i, true);
            counted(m_.LABELS[a] >= 0 ? afterLabel(a) : i + 1);
            if (targets_.jumpedTo[a]) jumpToTarget(a, nullptr);
            regionCalls_.emplace_back(i, e_.getSize());
            spend();
            return 1;
        case OP_RETURN: {
            // With no call pending, RETURN itself ends the run.
            storeDirty(nullptr);
            r_.forget();
            const std::size_t none = popInline(&m_.CALLS, 4);
            if (profiling_) walkPath(i, false);  // (which leaves rax as it was)
            // rax is at the index of the CALL returned to; the run goes on after it.
            countedTo([&] {
                e_.mov(edi, dword[rax]);
                e_.inc(edi);
            });
            // After a CALL not compiled, the run goes on in the interpreter.
            e_.once(pieceKey(ReturnJump, {}), [&] {
                e_.movsxd(rax, dword[rax]);
                e_.mov(rdx, reinterpret_cast<uintptr_t>(returnAt_));
                e_.jmp(qword[rdx + rax * 8]);
            });
            sides_.add({Side::Kind::Return, NONE, 0, 0, Encoder::offset(none), 0, i, 0});
            transferred_ = true;
            return 1;
        }
        case OP_INCR: {
            const Reg32 ra = r_.use(a);
            e_.add(ra.cvt8(), b);
            r_.changed(a);
            break;
        }
        case OP_DECR: {
            const Reg32 ra = r_.use(a);
            e_.sub(ra.cvt8(), b);
            r_.changed(a);
            break;
        }
        case OP_RAND: handler<RAND>(i, a, b); break;
        case OP_SETCHUNK: {
            const Reg32 ra = r_.use(a);
            storeDirty(nullptr);
            e_.movzx(eax, ra.cvt8());
            r_.forget();
            e_.mov(byte[e_.at(&m_.CHUNK)], al);
            e_.shl(eax, 8);
            e_.lea(rax, ptr[e_.at(m_.MEMOIRE.data()) + rax]);
            e_.mov(qword[e_.at(&m_.CELLS)], rax);
            e_.lea(rbx, ptr[rax + 128]);
            break;
        }
    }
    counted(i + 1);
    return 1;
}

}  // namespace jit

#endif

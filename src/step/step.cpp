/*
 * Runs the machine one instruction at a time and keeps enough to take each step back exactly.
 * Before a step it snapshots the cells the instruction can reach and notes the stack tops it may
 * pop. Afterwards it diffs the snapshot into a Changes record and an Undo entry, whose old cell
 * values go to cellLog_. Lines and draws are fetched through the stepper itself and numbered, so
 * that a step taken back and run again gets the same ones. history_ is trimmed to historyLimit_,
 * and forget() then drops the lines and draws that no step kept can return to.
 */
#include "step/step.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "isa/facts.hpp"
#include "vm/machine.hpp"
#include "vm/stack.hpp"

namespace {

// An instruction reaches cells only through its chunk: its operands name
// the chunk's 256 cells, and the run of cells an INPUT fills (at most 127)
// may go on past the chunk's end. Comparing this span before and after an
// instruction finds every cell it wrote.
constexpr std::size_t REACH = CHUNK_SIZE + 127;
// The span is compared 64 bytes at a time, and the count of blocks rounds up. With a REACH of 383,
// for example, (383 + 63) / 64 = 6 blocks, which is 384 bytes; the last byte is padding.
constexpr std::size_t BLOCK = 64;
constexpr std::size_t BLOCKS = (REACH + BLOCK - 1) / BLOCK;

// Room kept free in the output buffer before each instruction, so that what
// it writes (a number, a byte, a message line) is still there to be seen.
constexpr std::size_t OUTPUT_ROOM = 256;

// Each pop hands its node back to the free list, so a restart reuses the nodes of the earlier run.
void emptyStack(Stack& stack) {
    while (!isEmpty(stack)) pop(stack);
}

}  // namespace

// The machine's DRAW is saved and then replaced, and the console is told to read through replay_.
// The destructor undoes both, so the machine is left as it was found.
Stepper::Stepper(Machine& machine, std::size_t historyLimit)
    : historyLimit_(historyLimit), m_(machine), previousDraw_(machine.DRAW), watched_(MEMORY_SIZE, false) {
    m_.DRAW = {&Stepper::draw, this};
    m_.console.setLineSource(&replay_);
}

Stepper::~Stepper() {
    m_.console.setLineSource(nullptr);
    m_.DRAW = previousDraw_;
}

// A line is ready when one taken back is still waiting to be replayed. Otherwise the source
// decides; with no source (standard input) this answers yes, and read() may then block.
bool Stepper::ReplayedLines::ready() {
    Stepper& s = owner_;
    return s.linesUsed_ < s.linesBase_ + s.lines_.size() || (s.source_ != nullptr ? s.source_->ready() : true);
}

// When every held line has been consumed, a new one is fetched and appended. The line numbered
// linesUsed_ is then handed out, so after a stepBack the same line comes back.
std::string Stepper::ReplayedLines::read() {
    Stepper& s = owner_;
    if (s.linesUsed_ == s.linesBase_ + s.lines_.size()) {
        s.lines_.push_back(s.source_ != nullptr ? s.source_->read() : standardInputLines().read());
    }
    return s.line(s.linesUsed_++);
}

// Static, with the stepper passed as a pointer, so it can sit in the machine's DRAW next to
// `this`. Draws are replayed the same way as lines.
int Stepper::draw(void* stepper) {
    Stepper& s = *static_cast<Stepper*>(stepper);
    if (s.drawsUsed_ == s.drawsBase_ + s.draws_.size()) s.draws_.push_back(s.random_.draw());
    return s.drawn(s.drawsUsed_++);
}

void Stepper::setChunk(uint8_t chunk) { m_.setChunk(chunk); }

// lines_ is cleared and historyFromStart_ is set before restart(), so restart keeps none of an
// earlier run's lines.
void Stepper::start(unsigned seed, LineSource* lines) {
    lines_.clear();
    linesBase_ = linesUsed_ = 0;
    historyFromStart_ = true;
    seed_ = seed;
    source_ = lines;
    restart();
}

void Stepper::restart() {
    if (!historyFromStart_) {
        // Lines consumed before the oldest step kept are gone; those read
        // ahead (taken back, not consumed again) are the next ones to read.
        while (linesBase_ < linesUsed_) {
            lines_.pop_front();
            ++linesBase_;
        }
    }
    // Moving linesUsed_ back to the base makes every held line replay in order. The draws need no
    // such care: reseeding reproduces them.
    linesUsed_ = historyLines_ = linesBase_;
    historyFromStart_ = true;
    random_.reseed(seed_);
    draws_.clear();
    drawsBase_ = drawsUsed_ = historyDraws_ = 0;
    m_.MEMOIRE.fill(0);
    setChunk(0);
    m_.POINTER = 0;
    emptyStack(m_.STACK);
    emptyStack(m_.CALLS);
    dataDepth_ = callDepth_ = 0;
    history_.clear();
    cellLog_.clear();
    edits_ = 0;
    steps_ = 0;
    finished_ = StopKind::None;
    status_ = 0;
    message_.clear();
    changes_ = {};
    // The breakpoint table only grows here, so breakpoints already set survive a restart.
    breakpoints_.resize(m_.LENCODE, false);
}

// Drops the draws no step of the history can take back, and the lines too
// once the history no longer reaches the start.
void Stepper::forget() {
    // historyDraws_ is where the oldest kept step started drawing; draws before that can never be
    // replayed. Lines are kept while the history reaches the start, because restart() replays
    // them.
    for (; drawsBase_ < historyDraws_; ++drawsBase_) draws_.pop_front();
    if (historyFromStart_) return;
    for (; linesBase_ < historyLines_; ++linesBase_) lines_.pop_front();
}

bool Stepper::readsLine(uint32_t index) const {
    const uint8_t op = m_.CODE[index].opcode;
    return readsInput(op);
}

// cellLog_ is appended in step order, so the oldest entry's cells are always at its front.
// Trimming pops them from there and moves the history marks on past that step's lines and draws.
void Stepper::record(const Undo& undo) {
    history_.push_back(undo);
    if (history_.size() <= historyLimit_) return;
    do {
        const Undo& oldest = history_.front();
        for (uint16_t i = oldest.cells; i > 0; --i) cellLog_.pop_front();
        historyLines_ += oldest.lines;
        historyDraws_ += oldest.draws;
        if (oldest.flags & Edit) --edits_;
        history_.pop_front();
    } while (history_.size() > historyLimit_);
    historyFromStart_ = false;
    forget();
}

Stop Stepper::step() {
    // Once a run has ended, the stored final stop is returned and nothing runs.
    if (finished_ != StopKind::None) return Stop{finished_, status_, message_, -1};
    if (steps_ >= stepLimit_) return Stop{StopKind::StepLimit};
    const auto at = static_cast<uint32_t>(m_.POINTER);
    // This is checked before anything is touched, so an InputNeeded stop leaves nothing to record
    // or undo.
    if (readsLine(at) && !replay_.ready()) return Stop{StopKind::InputNeeded};

    const uint8_t op = m_.CODE[at].opcode;
    // Only the instructions whose facts say so work on a stack: each adds one
    // entry (or fails and stops the run), or takes one when there is one.
    // Knowing it keeps a step's cost apart from the depth of the stacks.
    const OpcodeFacts& facts = factsOf(op);
    // A pop counts only when the stack has an entry. On an empty stack pop() prints a message and
    // takes nothing, so there is nothing to push back.
    const bool pushesData = facts.data.pushes > 0, popsData = facts.data.pops > 0 && dataDepth_ > 0;
    const bool pushesCall = facts.calls.pushes > 0, popsCall = facts.calls.pops > 0 && callDepth_ > 0;
    // The top is read before the step, because after a pop it is gone.
    const int32_t dataTop = popsData ? stackAt(m_.STACK, 0) : 0;
    const int32_t callTop = popsCall ? stackAt(m_.CALLS, 0) : 0;
    Machine& m = m_;

    const uint8_t chunk = m.CHUNK;
    const std::size_t base = chunk * CHUNK_SIZE;
    // The span is clipped at the end of memory. For the last chunks this is fewer than REACH
    // cells.
    const std::size_t span = std::min(REACH, MEMORY_SIZE - base);
    std::array<uint8_t, BLOCKS * BLOCK> before;
    std::memcpy(before.data(), m.MEMOIRE.data() + base, span);
    // The padding is zeroed in both snapshots, so it never shows up as a difference.
    if (span < before.size()) std::memset(before.data() + span, 0, before.size() - span);
    const uint64_t written = m.console.count();
    const std::size_t linesBefore = linesUsed_, drawsBefore = drawsUsed_;

    Stop stop;
    try {
        m.console.reserve(OUTPUT_ROOM);
        // The reserve comes first, so the instruction's own output is still in the console's
        // buffer when its tail is read below.
        stop = m.step();
    } catch (const ReadInterrupted&) {
        return Stop{StopKind::InputNeeded};  // the read was cut short before it took anything: nothing ran
    } catch (Stop& s) {  // from writing out the output before it
        stop = std::move(s);
        stop.instruction = at;
    }
    // Only a stop that did not complete the instruction keeps its status and message for
    // finished().
    const bool completed = stop.kind == StopKind::None || stop.kind == StopKind::End;
    if (!completed) {
        status_ = stop.status;
        message_ = stop.message;
    }

    Changes& c = changes_;
    c.index = at;
    c.pointerAfter = m.POINTER;
    c.chunkBefore = chunk;
    c.chunkAfter = m.CHUNK;
    c.cells.clear();
    c.pushed.reset();
    c.popped.reset();
    c.called.reset();
    c.returned.reset();
    c.output.clear();
    c.lineRead.reset();
    c.draw.reset();

    // The fields are the old POINTER, no popped value yet, no cells yet, the old CHUNK, no flags
    // yet, and the counts of lines and draws the step consumed.
    Undo undo{static_cast<int32_t>(at), 0, 0, chunk, 0, static_cast<uint8_t>(linesUsed_ - linesBefore),
              static_cast<uint8_t>(drawsUsed_ - drawsBefore)};
    // A block at a time, then eight cells at a time: only what differs is
    // looked into cell by cell.
    std::array<uint8_t, BLOCKS * BLOCK> after;
    std::memcpy(after.data(), m.MEMOIRE.data() + base, span);
    if (span < after.size()) std::memset(after.data() + span, 0, after.size() - span);
    for (std::size_t block = 0; block < after.size(); block += BLOCK) {
        uint64_t differ = 0;
        for (std::size_t word = block; word < block + BLOCK; word += 8) {
            uint64_t was, is;
            std::memcpy(&was, before.data() + word, 8);
            std::memcpy(&is, after.data() + word, 8);
            differ |= was ^ is;
        }
        if (differ == 0) continue;
        for (std::size_t word = block; word < block + BLOCK; word += 8) {
            uint64_t was, is;
            std::memcpy(&was, before.data() + word, 8);
            std::memcpy(&is, after.data() + word, 8);
            if (was == is) continue;
            for (std::size_t i = word; i < word + 8; ++i) {
                if (before[i] == after[i]) continue;
                // Each log entry packs the cell index above its old byte. For example, cell 300
                // that held 7 becomes 300 × 256 + 7 = 76807.
                const auto index = static_cast<uint16_t>(base + i);
                c.cells.push_back({index, before[i], after[i]});
                cellLog_.push_back(uint32_t{index} << 8 | before[i]);
            }
        }
    }
    undo.cells = static_cast<uint16_t>(c.cells.size());
    // Stack effects are recorded only for a completed instruction, and at most one of the four
    // flags is set because the branches are chained.
    if (completed) {
        if (pushesData) {
            undo.flags |= DataPush;
            c.pushed = stackAt(m.STACK, 0);
            ++dataDepth_;
        } else if (popsData) {
            undo.flags |= DataPop;
            undo.popped = dataTop;
            c.popped = dataTop;
            --dataDepth_;
        } else if (pushesCall) {
            undo.flags |= CallPush;
            c.called = stackAt(m.CALLS, 0);
            ++callDepth_;
        } else if (popsCall) {
            undo.flags |= CallPop;
            undo.popped = callTop;
            c.returned = callTop;
            --callDepth_;
        }
    }
    // Output is measured by the console's running count, so it includes messages, and is taken
    // back from the console's tail.
    if (const uint64_t n = m.console.count() - written; n > 0) c.output.assign(m.console.tail(static_cast<std::size_t>(n)));
    if (linesUsed_ > linesBefore) c.lineRead = line(linesUsed_ - 1);
    if (drawsUsed_ > drawsBefore) c.draw = drawn(drawsUsed_ - 1);

    // A final stop is flagged on the Undo so that stepBack can clear finished_ again.
    if (isFinal(stop.kind)) {
        undo.flags |= Ended;
        finished_ = stop.kind;
    }
    // The step is recorded before the observer runs, so the observer sees the history with this
    // step in it.
    record(undo);
    ++steps_;
    if (observer_) observer_(c);
    // Any other stop wins over a watch. The watch check scans only the cells this step changed.
    if (stop.kind != StopKind::None) return stop;
    if (anyWatch_) {
        for (const CellChange& change : c.cells) {
            if (watched_[change.index]) return Stop{StopKind::Watch, 0, {}, at};
        }
    }
    return steps_ >= stepLimit_ ? Stop{StopKind::StepLimit} : Stop{};
}

Stop Stepper::resume(const std::function<bool()>& until) {
    for (bool first = true;; first = false) {
        // The breakpoint is checked before every step except the first, so a run started on a
        // breakpoint can leave it.
        if (!first && breakpointAt(m_.POINTER)) return Stop{StopKind::Breakpoint, 0, {}, m_.POINTER};
        Stop stop = step();
        if (stop.kind != StopKind::None) return stop;
        if (until && until()) return stop;
    }
}

Stop Stepper::stepOver(const std::function<bool()>& until) {
    // If the step did not go deeper into calls, it was not a CALL, and one step is enough.
    // Otherwise the run goes on until the call depth is back to where it was.
    const std::size_t depth = callDepth_;
    const Stop stop = step();
    if (stop.kind != StopKind::None || callDepth_ <= depth) return stop;
    return resume([&] { return (until && until()) || callDepth_ <= depth; });
}

// Taking back a RETURN raises callDepth_ above its start, so the loop goes on until the matching
// CALL is taken back and the depth returns.
bool Stepper::stepBackOver() {
    const std::size_t depth = callDepth_;
    do {
        if (!stepBack()) return false;
    } while (callDepth_ > depth);
    return true;
}

// With a history limit of 0 nothing is logged. Otherwise the edit is an Undo entry with one cell,
// and stepBack reverts it together with the next instruction.
void Stepper::edit(uint16_t cellIndex, uint8_t value) {
    if (historyLimit_ > 0) {
        cellLog_.push_back(uint32_t{cellIndex} << 8 | m_.MEMOIRE[cellIndex]);
        ++edits_;
        record(Undo{m_.POINTER, 0, 1, m_.CHUNK, Edit, 0, 0});
    }
    m_.MEMOIRE[cellIndex] = value;
}

// Edit entries are passed over, because stepBack reverts them together with the instruction before
// them.
std::optional<Stepper::Taken> Stepper::lastTaken() const {
    for (auto undo = history_.rbegin(); undo != history_.rend(); ++undo) {
        if (!(undo->flags & Edit)) {
            return Taken{static_cast<uint32_t>(undo->pointer), (undo->flags & CallPush) != 0, (undo->flags & CallPop) != 0};
        }
    }
    return std::nullopt;
}

// The instruction is found first, so that when the history holds only edits, nothing is reverted
// and the result is false.
bool Stepper::stepBack() {
    // The edits made since the last instruction go with it.
    auto instruction = history_.rbegin();
    while (instruction != history_.rend() && (instruction->flags & Edit)) ++instruction;
    if (instruction == history_.rend()) return false;
    // Edits came after the instruction, so their cell entries sit at the back of cellLog_ and are
    // restored first.
    while (history_.back().flags & Edit) {
        const uint32_t entry = cellLog_.back();
        cellLog_.pop_back();
        m_.MEMOIRE[entry >> 8] = static_cast<uint8_t>(entry);
        --edits_;
        history_.pop_back();
    }
    const Undo undo = history_.back();
    history_.pop_back();

    Changes& c = changes_;
    c.index = static_cast<uint32_t>(undo.pointer);
    c.pointerAfter = m_.POINTER;
    c.chunkBefore = undo.chunk;
    c.chunkAfter = m_.CHUNK;
    c.cells.resize(undo.cells);
    // The log is read from the back, and filling c.cells from its last slot keeps them in
    // ascending cell order.
    for (std::size_t i = undo.cells; i-- > 0;) {
        const uint32_t entry = cellLog_.back();
        cellLog_.pop_back();
        const auto index = static_cast<uint16_t>(entry >> 8);
        const auto old = static_cast<uint8_t>(entry);
        c.cells[i] = {index, old, m_.MEMOIRE[index]};
        m_.MEMOIRE[index] = old;
    }
    c.pushed.reset();
    c.popped.reset();
    c.called.reset();
    c.returned.reset();
    if (undo.flags & DataPush) {
        // pop() returns the value the step pushed, which changes() reports.
        c.pushed = pop(m_.STACK);
        --dataDepth_;
    }
    if (undo.flags & DataPop) {
        push(m_.STACK, undo.popped);
        c.popped = undo.popped;
        ++dataDepth_;
    }
    if (undo.flags & CallPush) {
        c.called = pop(m_.CALLS);
        --callDepth_;
    }
    if (undo.flags & CallPop) {
        push(m_.CALLS, undo.popped);
        c.returned = undo.popped;
        ++callDepth_;
    }
    c.output.clear();
    // Only the used counters move back. The line and the draw stay held, so the next step gets the
    // same ones.
    linesUsed_ -= undo.lines;
    drawsUsed_ -= undo.draws;
    c.lineRead = undo.lines > 0 ? std::optional<std::string>(line(linesUsed_)) : std::nullopt;
    c.draw = undo.draws > 0 ? std::optional<int>(drawn(drawsUsed_)) : std::nullopt;
    setChunk(undo.chunk);
    m_.POINTER = undo.pointer;
    if (undo.flags & Ended) {
        finished_ = StopKind::None;
        status_ = 0;
        message_.clear();
    }
    --steps_;
    return true;
}

void Stepper::setBreakpoint(uint32_t index, bool on) {
    // The table grows to hold any index it is given; breakpointAt treats indices past its end as
    // unset.
    if (index >= breakpoints_.size()) breakpoints_.resize(index + std::size_t{1}, false);
    breakpoints_[index] = on;
}

bool Stepper::breakpointAt(int64_t index) const {
    return index >= 0 && static_cast<uint64_t>(index) < breakpoints_.size() && breakpoints_[static_cast<std::size_t>(index)];
}

void Stepper::setWatch(uint16_t cellIndex, bool on) {
    watched_[cellIndex] = on;
    // Scans all of memory so that step() can skip the watch check entirely when nothing is
    // watched.
    anyWatch_ = std::find(watched_.begin(), watched_.end(), true) != watched_.end();
}

// The playground's window on the machine: the assembler, the loader and a
// run loop of its own behind a few C functions for the page's JavaScript
// (and for the Node check that compares this build with b21). Texts come in
// as pointer and length (so that they may hold any byte, NUL too, and be of
// any size) and go out as JSON; memory and output bytes are read straight
// from the module's heap.
//
// The page runs the machine in slices (b21_run with a step count), so it
// never waits inside the module: a read with no line ready stops with
// "input-needed", and the page supplies the line and runs again. A slice
// runs on a plain loop over the decoded program, with no undo log; going
// back is done by snapshots instead. One is taken at the start of a slice
// (at most one per SNAPSHOT_GAP instructions), and a step back restores the
// last one before the step wanted and replays from there, drawing from the
// same generator state and reading the same lines, with the output thrown
// away. So a step back gives exactly the state a run of one step at a time
// would have, however long the run was.
#include <emscripten/emscripten.h>
#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "asm/assembler.hpp"
#include "cond/condition.hpp"
#include "grade/compare.hpp"
#include "prof/checks.hpp"
#include "prof/profile.hpp"
#include "grade/exercise.hpp"
#include "isa/facts.hpp"
#include "vm/console.hpp"
#include "vm/effects.hpp"
#include "vm/loader.hpp"
#include "vm/machine.hpp"
#include "support/seeded_random.hpp"
#include "support/text.hpp"
#include "vm/stack.hpp"
#include "step/step.hpp"

// The console waits for room on standard output and for a line on a
// terminal with ppoll, which emscripten's C library lacks; the page never
// gets there (its output goes to a sink, its lines come from the page), and
// poll stands in, the signal mask aside.
extern "C" int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t*) {
    return ::poll(fds, count, timeout == nullptr ? -1 : static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_nsec / 1000000));
}

namespace {

// The page's machine.
Machine& M() {
    static Machine machine;
    return machine;
}


// Entries either stack may hold in the page: a deeper push fails as an
// exhausted memory does in b21 ("Memory allocation failed!"), long before
// the page's memory runs out.
constexpr std::size_t STACK_LIMIT = std::size_t{1} << 22;
// Output bytes kept for the page between two of its looks: it shows only
// the latest, so the oldest of a program that prints fast are let go (and
// counted) rather than gathered.
constexpr std::size_t OUTPUT_KEPT = std::size_t{1} << 16;
// Instructions between two snapshots taken at the start of slices.
constexpr uint64_t SNAPSHOT_GAP = uint64_t{1} << 16;
// What the snapshots may take together; past it every other one is let go.
constexpr std::size_t SNAPSHOT_BUDGET = std::size_t{48} << 20;
constexpr std::size_t LINE_BYTES = 255;  // what a read keeps of a line

// The lines typed into the page, all kept so that a replay reads them again.
class TypedLines : public LineSource {
public:
    std::vector<std::string> lines;
    std::size_t used = 0;
    bool ended = false;

    bool ready() override { return used < lines.size() || ended; }
    std::string read() override { return used < lines.size() ? lines[used++] : std::string(); }
    void supply(std::string_view line) { lines.emplace_back(line.substr(0, std::min(line.find('\0'), LINE_BYTES))); }
};

// How a call of the run loop ended: a stop of the machine, or (Returned) a
// RETURN that brought the call stack back to the depth asked for.
struct Halt {
    StopKind kind = StopKind::None;
    bool returned = false;
    static Halt of(StopKind k) { return {k, false}; }
    bool operator==(const Halt&) const = default;
};
constexpr Halt RETURNED{StopKind::None, true};

const char* haltName(Halt h) { return h.returned ? "returned" : stopKindName(h.kind); }

// One instruction as the loop reads it, with the place a jump goes on at
// resolved (after the first LABEL of its key, or after the jump when no
// LABEL carries it). An instruction with a breakpoint has the code OP_BREAK,
// its own in `real`.
struct Op {
    uint8_t code;
    uint8_t a;
    uint8_t b;
    uint8_t real;
    int32_t target;
};
constexpr uint8_t OP_PAST_END = OPCODE_COUNT;  // the record after the last instruction
constexpr uint8_t OP_BREAK = OPCODE_COUNT + 1;

// Everything a run depends on, at one step.
struct Snapshot {
    uint64_t steps = 0;
    uint64_t written = 0;  // output bytes so far
    uint64_t draws = 0;
    std::size_t linesUsed = 0;
    SeededRandom random;
    uint8_t chunk = 0;
    int32_t pointer = 0;
    std::vector<uint8_t> memory;
    std::vector<int32_t> data, calls;  // bottom first
    std::size_t bytes() const { return memory.size() + 4 * (data.size() + calls.size()) + sizeof *this; }
};

struct Engine {
    std::vector<Op> program;
    TypedLines lines;
    SeededRandom random;
    unsigned seed = 0;
    uint64_t steps = 0;
    uint64_t written = 0;
    uint64_t draws = 0;
    Halt finished = Halt::of(StopKind::None);
    int status = 0;
    std::vector<Snapshot> snapshots;  // by step
    std::size_t snapshotBytes = 0;
    std::vector<uint16_t> changed;    // the cells the last single step changed (or took back)
    int64_t changedAt = -1;           // that step's instruction
    std::map<uint32_t, Condition> conditions;  // of the breakpoints that have one, by instruction
};

// Whether the run stops at the breakpoint on instruction `index`: it has no
// condition, or its condition holds.
bool breaksAt(const Engine& e, uint32_t index) {
    const auto c = e.conditions.find(index);
    return c == e.conditions.end() || c->second.holds(M());
}

std::unique_ptr<Engine> ENGINE;
bool REPLAYING = false;                    // output is thrown away while a replay runs
Assembled LAST;                            // the last listing assembled, for names
bool LOADED_LAST = false;                  // the program loaded is LAST's
std::map<std::string, std::string> FILES;  // what `.include` can name
std::string OUTPUT;                        // bytes written, until the page takes them
uint64_t OUTPUT_DROPPED = 0;               // bytes let go before the page took them
std::string REPLY;                         // the text the last call gives back

const char* reply(std::string text) {
    REPLY = std::move(text);
    return REPLY.c_str();
}

std::string quoted(std::string_view s) { return "\"" + escaped(s, Escape::Json) + "\""; }

template <typename Words>
std::string array(const Words& words) {
    std::string out = "[";
    for (const auto& w : words) out += (out.size() > 1 ? "," : "") + quoted(w);
    return out + "]";
}

// A diagnostic as b21asm writes it; in the page's own listing, which has no
// file name, the place is just LINE:COLUMN.
std::string diagnosticText(const AsmError& d) {
    std::string text = formatDiagnostic(d, "");
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line[0] == ':') line.remove_prefix(1);
        out += line;
        out += '\n';
        start = end + 1;
    }
    return out;
}

bool loaded() { return ENGINE != nullptr && M().LENCODE > 0; }

int pageDraw(void*) {
    ++ENGINE->draws;
    return ENGINE->random.draw();
}

// ---- the stacks, saved and put back ------------------------------------

std::vector<int32_t> entries(const Stack& stack) {
    const std::size_t depth = stackDepth(stack);
    std::vector<int32_t> out(depth);
    for (std::size_t i = 0; i < depth; ++i) out[depth - 1 - i] = stackAt(stack, i);
    return out;
}

// Gives the stack's array back, so that the memory a deep run took is free
// again for the next one.
void release(Stack& stack, uint8_t width) {
    release(stack);
    stack.width = width;
}

void refill(Stack& stack, const std::vector<int32_t>& values) {
    initialize(stack);
    for (const int32_t v : values) push(stack, v);
}

Snapshot snapshot() {
    const Engine& e = *ENGINE;
    Snapshot s;
    s.steps = e.steps;
    s.written = e.written;
    s.draws = e.draws;
    s.linesUsed = e.lines.used;
    s.random = e.random;
    s.chunk = M().CHUNK;
    s.pointer = M().POINTER;
    s.memory.assign(M().MEMOIRE.begin(), M().MEMOIRE.end());
    s.data = entries(M().STACK);
    s.calls = entries(M().CALLS);
    return s;
}

void restore(const Snapshot& s) {
    Engine& e = *ENGINE;
    e.steps = s.steps;
    e.written = s.written;
    e.draws = s.draws;
    e.lines.used = s.linesUsed;
    e.random = s.random;
    e.finished = Halt::of(StopKind::None);
    e.status = 0;
    M().setChunk(s.chunk);
    M().POINTER = s.pointer;
    std::memcpy(M().MEMOIRE.data(), s.memory.data(), MEMORY_SIZE);
    refill(M().STACK, s.data);
    refill(M().CALLS, s.calls);
}

// The last snapshot taken at or before `step`; the one of step 0 is always there.
std::vector<Snapshot>::iterator snapshotBefore(uint64_t step) {
    auto& list = ENGINE->snapshots;
    auto it = std::upper_bound(list.begin(), list.end(), step, [](uint64_t n, const Snapshot& s) { return n < s.steps; });
    return std::prev(it);
}

// Keeps a snapshot of this step, within the budget: past it, every other
// one goes (the first and the last stay), so the gaps grow as the run does.
void keepSnapshot() {
    Engine& e = *ENGINE;
    auto it = std::upper_bound(e.snapshots.begin(), e.snapshots.end(), e.steps,
                               [](uint64_t n, const Snapshot& s) { return n < s.steps; });
    if (it != e.snapshots.begin() && std::prev(it)->steps == e.steps) return;
    Snapshot s = snapshot();
    e.snapshotBytes += s.bytes();
    e.snapshots.insert(it, std::move(s));
    while (e.snapshotBytes > SNAPSHOT_BUDGET && e.snapshots.size() > 2) {
        std::vector<Snapshot> kept;
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < e.snapshots.size(); ++i) {
            if (i % 2 == 1 && i + 1 != e.snapshots.size()) continue;
            bytes += e.snapshots[i].bytes();
            kept.push_back(std::move(e.snapshots[i]));
        }
        e.snapshots = std::move(kept);
        e.snapshotBytes = bytes;
    }
}

// ---- the run loop -------------------------------------------------------

// The loop's view of the machine for the effects of the cell instructions
// (SETCHUNK, the one that changes the chunk, is the loop's own).
struct Fast {
    uint8_t* cells;
    int32_t at;
    uint8_t& cell(uint8_t x) { return cells[x]; }
    int32_t here() const { return at; }
    Machine& machine() { return M(); }
};

[[gnu::cold, gnu::noinline]] void stackFull() { M().fail("Memory allocation failed!"); }

// Runs up to `budget` instructions from M().POINTER. Stops sooner at the end, at
// a failure, at a breakpoint on an instruction other than the first, at a
// read with no line ready (before it), and, with depthGoal >= 0, once a
// RETURN brings the call stack back to that depth. A replay minds no
// breakpoint.
template <bool replay>
Halt runLoop(uint64_t budget, int64_t depthGoal) {
    Engine& e = *ENGINE;
    const Op* const first = e.program.data();
    const Op* at = first + M().POINTER;
    uint8_t* cells = M().CELLS;
    uint64_t left = budget;
    Halt halt = Halt::of(StopKind::None);
    try {
        while (left != 0) {
            const Op op = *at;
            uint8_t code = op.code;
            if (code == OP_BREAK) {
                if (!replay && left != budget && breaksAt(e, static_cast<uint32_t>(at - first))) {
                    halt = Halt::of(StopKind::Breakpoint);
                    break;
                }
                code = op.real;
            }
            Fast m{cells, static_cast<int32_t>(at - first)};
            switch (code) {
#define B21_CELL_OP(name) \
    case OP_##name: effect::name(m, op.a, op.b); break;
                B21_CELL_OP(ADD)
                B21_CELL_OP(SUB)
                B21_CELL_OP(MUL)
                B21_CELL_OP(SET)
                B21_CELL_OP(COP)
                B21_CELL_OP(INCR)
                B21_CELL_OP(DECR)
                B21_CELL_OP(RAND)
                B21_CELL_OP(GT)
                B21_CELL_OP(LT)
                B21_CELL_OP(GTE)
                B21_CELL_OP(LTE)
                B21_CELL_OP(EQ)
                B21_CELL_OP(NOTEQ)
                B21_CELL_OP(AND)
                B21_CELL_OP(OR)
                B21_CELL_OP(XOR)
                B21_CELL_OP(NOT)
                B21_CELL_OP(POP)
                B21_CELL_OP(PRINT)
                B21_CELL_OP(PRINTNUM)
#undef B21_CELL_OP
                case OP_SETCHUNK:
                    M().setChunk(cells[op.a]);
                    cells = M().CELLS;
                    break;
                case OP_DIV:
                    --left;  // a failure counts as a step run
                    effect::DIV(m, op.a, op.b);
                    ++left;
                    break;
                case OP_MOD:
                    --left;
                    effect::MOD(m, op.a, op.b);
                    ++left;
                    break;
                case OP_LABEL: break;
                case OP_PUSH:
                    if (static_cast<std::size_t>(M().STACK.top - M().STACK.bottom) >= STACK_LIMIT * M().STACK.width) {
                        --left;
                        stackFull();
                    }
                    effect::PUSH(m, op.a, op.b);
                    break;
                case OP_INPUT:
                case OP_INPUTNUM:
                    if (!e.lines.ready()) {
                        halt = Halt::of(StopKind::InputNeeded);
                        goto stopped;
                    }
                    --left;
                    if (code == OP_INPUT) {
                        INPUT(M(), op.a, op.b);
                    } else {
                        INPUTNUM(M(), op.a, op.b);
                    }
                    ++left;
                    break;
                case OP_GOTO:
                    --left;
                    at = first + op.target;
                    continue;
                case OP_JUMP:
                    --left;
                    at = cells[op.a] == 0 ? first + op.target : at + 1;
                    continue;
                case OP_CALL:
                    --left;
                    if (static_cast<std::size_t>(M().CALLS.top - M().CALLS.bottom) >= STACK_LIMIT * 4) stackFull();
                    pushIndex(M().CALLS, m.at);
                    at = first + op.target;
                    continue;
                case OP_RETURN:
                    --left;
                    if (isEmpty(M().CALLS)) {
                        halt = Halt::of(StopKind::Return);
                        e.status = 0;
                        goto stopped;
                    }
                    at = first + popIndex(M().CALLS) + 1;
                    if (depthGoal >= 0 && static_cast<int64_t>(stackDepth(M().CALLS)) <= depthGoal) {
                        halt = RETURNED;
                        goto stopped;
                    }
                    continue;
                default:  // OP_PAST_END
                    halt = Halt::of(StopKind::End);
                    goto stopped;
            }
            --left;
            ++at;
        }
    } catch (const Stop& stop) {
        halt = Halt::of(stop.kind == StopKind::Return ? StopKind::Return : StopKind::Error);
        e.status = stop.status;
    }
stopped:
    M().POINTER = static_cast<int32_t>(at - first);
    e.steps += budget - left;
    if (halt == Halt::of(StopKind::None) && static_cast<uint32_t>(M().POINTER) >= M().LENCODE) halt = Halt::of(StopKind::End);
    if (halt == Halt::of(StopKind::End) || halt == Halt::of(StopKind::Return) || halt == Halt::of(StopKind::Error)) e.finished = halt;
    return halt;
}

// Runs one call of the loop with the output gathered, and turns an
// exhausted memory into the message b21 gives.
template <bool replay>
Halt guarded(uint64_t budget, int64_t depthGoal) {
    Halt halt;
    try {
        halt = runLoop<replay>(budget, depthGoal);
    } catch (const std::bad_alloc&) {
        M().console.writeLine("Memory allocation failed!");
        ENGINE->finished = halt = Halt::of(StopKind::Error);
        ENGINE->status = 1;
    }
    M().console.flush();
    return halt;
}

// The cells that differ from `before`, eight at a time.
void noteChanges(const std::vector<uint8_t>& before, int64_t at) {
    Engine& e = *ENGINE;
    e.changed.clear();
    for (std::size_t word = 0; word < MEMORY_SIZE; word += 8) {
        uint64_t was, is;
        std::memcpy(&was, before.data() + word, 8);
        std::memcpy(&is, M().MEMOIRE.data() + word, 8);
        if (was == is) continue;
        for (std::size_t i = word; i < word + 8; ++i) {
            if (before[i] != M().MEMOIRE[i]) e.changed.push_back(static_cast<uint16_t>(i));
        }
    }
    e.changedAt = at;
}

// The memory before a single step or a step back, kept for noteChanges.
std::vector<uint8_t>& memoryBefore() {
    static std::vector<uint8_t> before(MEMORY_SIZE);
    std::memcpy(before.data(), M().MEMOIRE.data(), MEMORY_SIZE);
    return before;
}

// Back to step `target` (at most the current one), from the last snapshot
// before it. A replay leaves snapshots on its way, a sixteenth of the
// distance apart, so that the steps back that follow replay less: going back
// one step at a time costs about REFINED instructions a step.
constexpr uint64_t REFINED = 256;
bool goBackTo(uint64_t target) {
    Engine& e = *ENGINE;
    M().console.flush();
    restore(*snapshotBefore(target));
    const uint64_t distance = target - e.steps;
    // Deep stacks make a snapshot dear: fewer of them then.
    const uint64_t finest = std::max<uint64_t>(REFINED, (stackDepth(M().STACK) + stackDepth(M().CALLS)) / 16);
    const uint64_t piece = distance > finest ? std::max(finest, distance / 16) : distance;
    REPLAYING = true;
    while (e.steps < target) {
        const uint64_t before = e.steps;
        guarded<true>(std::min(piece, target - e.steps), -1);
        if (e.steps == before || e.finished != Halt::of(StopKind::None)) break;
        if (e.steps < target) keepSnapshot();
    }
    REPLAYING = false;
    return e.steps == target;
}

void freshStart() {
    Engine& e = *ENGINE;
    e.random = SeededRandom(e.seed);
    e.steps = e.written = e.draws = 0;
    e.finished = Halt::of(StopKind::None);
    e.status = 0;
    e.lines = TypedLines{};
    e.snapshots.clear();
    e.snapshots.shrink_to_fit();
    e.snapshotBytes = 0;
    e.changed.clear();
    e.changedAt = -1;
    M().MEMOIRE.fill(0);
    M().setChunk(0);
    M().POINTER = 0;
    release(M().STACK, 1);
    release(M().CALLS, 4);
    OUTPUT.clear();
    OUTPUT.shrink_to_fit();
    OUTPUT_DROPPED = 0;
    M().console.setLineSource(&e.lines);
    M().DRAW = {pageDraw, nullptr};
    keepSnapshot();
}

std::string memoryDigest() {
    uint64_t h = 14695981039346656037ULL;  // FNV-1a
    for (const uint8_t c : M().MEMOIRE) h = (h ^ c) * 1099511628211ULL;
    return std::to_string(h);
}

template <typename Values>
std::string numbers(const Values& values) {
    std::string out = "[";
    for (const auto v : values) out += (out.size() > 1 ? "," : "") + std::to_string(v);
    return out + "]";
}

}  // namespace

extern "C" {

// The words of the listing language, from the opcode list and the assembler.
EMSCRIPTEN_KEEPALIVE const char* b21_words() {
    const ListingWords words = listingWords();
    std::string mnemonics = "[";
    for (const OpcodeInfo& info : OPCODES) mnemonics += (mnemonics.size() > 1 ? "," : "") + quoted(info.name);
    mnemonics += "]";
    return reply("{\"mnemonics\":" + mnemonics + ",\"directives\":" + array(words.directives) +
                 ",\"pseudoInstructions\":" + array(words.pseudoInstructions) + ",\"controlWords\":" + array(words.controlWords) + "}");
}

// A file that `.include` may name, by its path as the listing writes it.
EMSCRIPTEN_KEEPALIVE void b21_add_file(const char* path, int pathLength, const char* text, int textLength) {
    FILES[std::string(path, pathLength)] = std::string(text, textLength);
}

// Assembles a listing: {"bits", "diagnostics": [{line, column, severity,
// file, text}], "instructions": [{line, file, text}], "labels": {key: name},
// "cells": [[name, number]]}. bits is "" when there is an error; an
// assembler that fails (memory exhausted) gives one error.
EMSCRIPTEN_KEEPALIVE const char* b21_assemble(const char* source, int length, const char* fileName, int nameLength) {
    AssembleOptions options;
    options.loader = [](const std::string& path, std::string& reason) -> std::optional<std::string> {
        auto it = FILES.find(path);
        if (it == FILES.end()) {
            reason = "No such file or directory";
            return std::nullopt;
        }
        return it->second;
    };
    try {
        LAST = Assembled{};
        LOADED_LAST = false;
        LAST = assemble(std::string(source, length), std::string(fileName, nameLength), options);
    } catch (const std::exception& failure) {
        LAST = Assembled{};
        const std::string why = dynamic_cast<const std::bad_alloc*>(&failure) != nullptr ? "memory exhausted" : failure.what();
        return reply("{\"bits\":\"\",\"diagnostics\":[{\"line\":0,\"column\":0,\"severity\":\"error\",\"file\":\"\",\"text\":" +
                     quoted("error: the assembler failed: " + why + "\n") +
                     "}],\"instructions\":[],\"texts\":[],\"labels\":{},\"cells\":[]}");
    }
    std::string json = "{\"bits\":" + quoted(LAST.bits) + ",\"diagnostics\":[";
    bool first = true;
    for (const AsmError& d : diagnosticsInOrder(LAST)) {
        json += first ? "" : ",";
        first = false;
        json += "{\"line\":" + std::to_string(d.line) + ",\"column\":" + std::to_string(d.column) + ",\"severity\":" +
                (d.severity == Severity::Error ? "\"error\"" : "\"warning\"") + ",\"file\":" + quoted(d.file) +
                ",\"text\":" + quoted(diagnosticText(d)) + "}";
    }
    // Each instruction gives its line's text by number in "texts": the
    // instructions of one line (a long PRINTS) share it.
    json += "],\"instructions\":[";
    std::string texts;
    std::map<std::pair<int, int>, std::size_t> textNumbers;
    for (std::size_t i = 0; i < LAST.debug.instructions.size(); ++i) {
        const SourceLocation& at = LAST.debug.instructions[i];
        const auto [found, added] = textNumbers.emplace(std::make_pair(at.file, at.line), textNumbers.size());
        if (added) texts += (found->second == 0 ? "" : ",") + quoted(std::string(LAST.debug.text(i)));
        json += (i == 0 ? "{\"line\":" : ",{\"line\":") + std::to_string(at.line) + ",\"file\":" + quoted(LAST.debug.fileName(i)) +
                ",\"text\":" + std::to_string(found->second) + "}";
    }
    json += "],\"texts\":[" + texts;
    json += "],\"labels\":{";
    first = true;
    for (const auto& [key, name] : LAST.debug.labels) {
        json += (first ? "\"" : ",\"") + std::to_string(key) + "\":" + quoted(name);
        first = false;
    }
    json += "},\"cells\":[";
    first = true;
    for (const auto& [name, number] : LAST.debug.cells) {
        json += (first ? "[" : ",[") + quoted(name) + "," + std::to_string(number) + "]";
        first = false;
    }
    return reply(json + "]}");
}

// Loads a program file and makes it ready to run from its first
// instruction, RAND seeded with `seed`. "" when loaded, else the message b21
// would give.
EMSCRIPTEN_KEEPALIVE const char* b21_load(const char* bits, int length, unsigned seed) {
    ENGINE.reset();
    M().console.setLineSource(nullptr);  // the old program's lines went with it
    M().console.setSink([](std::string_view bytes) {
        if (ENGINE) ENGINE->written += bytes.size();
        if (REPLAYING) return;
        OUTPUT.append(bytes);
        if (OUTPUT.size() > 2 * OUTPUT_KEPT) {
            // Cut where a character starts (not inside a UTF-8 sequence).
            std::size_t cut = OUTPUT.size() - OUTPUT_KEPT;
            while (cut < OUTPUT.size() && (static_cast<unsigned char>(OUTPUT[cut]) & 0xC0) == 0x80) ++cut;
            OUTPUT.erase(0, cut);
            OUTPUT_DROPPED += cut;
        }
    });
    LOADED_LAST = !LAST.bits.empty() && std::string_view(bits, length) == LAST.bits;
    std::vector<Instruction> code = loadProg(std::string_view(bits, length));
    if (const int64_t invalid = firstInvalidOpcode(code); invalid >= 0) {
        M().load({});
        return reply(invalidOpcodeMessage(code, static_cast<std::size_t>(invalid)));
    }
    M().load(std::move(code));
    ENGINE = std::make_unique<Engine>();
    Engine& e = *ENGINE;
    e.seed = seed;
    e.program.resize(M().LENCODE + std::size_t{1});
    for (uint32_t i = 0; i < M().LENCODE; ++i) {
        const Instruction in = M().CODE[i];
        const uint8_t key = labelKeyOperand(in.opcode) == 1 ? in.arg2 : in.arg1;
        const bool jumps = jumpsToLabel(in.opcode);
        const int32_t target = jumps && M().LABELS[key] >= 0 ? M().LABELS[key] + 1 : static_cast<int32_t>(i) + 1;
        e.program[i] = {in.opcode, in.arg1, in.arg2, in.opcode, target};
    }
    e.program[M().LENCODE] = {OP_PAST_END, 0, 0, OP_PAST_END, 0};
    freshStart();
    return reply("");
}

// The start state again: memory cleared, the lines typed so far forgotten,
// the same seed; the memory the last run took given back.
EMSCRIPTEN_KEEPALIVE void b21_reset() {
    if (ENGINE) freshStart();
}

// One line for INPUT and INPUTNUM; after b21_end_input, reads past the
// lines supplied give empty lines, as at the end of standard input.
EMSCRIPTEN_KEEPALIVE void b21_supply_line(const char* line, int length) {
    if (ENGINE) ENGINE->lines.supply(std::string_view(line, length));
}
EMSCRIPTEN_KEEPALIVE void b21_end_input() {
    if (ENGINE) ENGINE->lines.ended = true;
}

// Up to `count` instructions (see runLoop for where it stops sooner); with
// callDepth >= 0, also once a RETURN brings the call stack back to that
// depth (for stepping over a call), which gives "returned". "none" when
// the count ran out.
// A call of one instruction notes the cells it changed.
EMSCRIPTEN_KEEPALIVE const char* b21_run(double count, int callDepth) {
    if (!loaded()) return "end";
    Engine& e = *ENGINE;
    if (e.finished != Halt::of(StopKind::None)) return haltName(e.finished);
    const uint64_t budget = count < 1 ? 1 : count > 1e15 ? uint64_t{1'000'000'000'000'000} : static_cast<uint64_t>(count);
    if (e.steps - snapshotBefore(e.steps)->steps >= SNAPSHOT_GAP) keepSnapshot();
    const int32_t at = M().POINTER;
    const std::vector<uint8_t>* before = budget == 1 ? &memoryBefore() : nullptr;
    const Halt halt = guarded<false>(budget, callDepth);
    if (before != nullptr) {
        noteChanges(*before, at);
    } else {
        e.changed.clear();
        e.changedAt = -1;
    }
    return haltName(halt);
}

// One instruction.
EMSCRIPTEN_KEEPALIVE const char* b21_step() { return b21_run(1, -1); }

// Takes back the last instruction: the state of the step before, exactly;
// false when at the start.
EMSCRIPTEN_KEEPALIVE int b21_step_back() {
    if (!loaded() || ENGINE->steps == 0) return 0;
    const std::vector<uint8_t>& before = memoryBefore();
    if (!goBackTo(ENGINE->steps - 1)) return 0;
    noteChanges(before, M().POINTER);
    return 1;
}

EMSCRIPTEN_KEEPALIVE void b21_set_breakpoint(int index, int on) {
    if (ENGINE && index >= 0 && static_cast<uint32_t>(index) < M().LENCODE) {
        Op& op = ENGINE->program[index];
        op.code = on != 0 ? OP_BREAK : op.real;
    }
}

// The condition of the breakpoint on instruction `index`, in the listing
// language's syntax (`n == #3`, `!done`), with the cells and constants of
// the last listing assembled; "" for none. Gives "" when set, else why the
// condition cannot be read (and the breakpoint keeps the one it had).
EMSCRIPTEN_KEEPALIVE const char* b21_set_condition(int index, const char* text, int length) {
    if (!ENGINE || index < 0 || static_cast<uint32_t>(index) >= M().LENCODE) return reply("no instruction " + std::to_string(index));
    const std::string_view written(text, length);
    const auto at = static_cast<uint32_t>(index);
    if (written.find_first_not_of(" \t") == std::string_view::npos) {
        ENGINE->conditions.erase(at);
        return reply("");
    }
    const listing::Result<Condition> parsed = parseCondition(written, conditionNames(LAST.symbols));
    if (!parsed.ok()) return reply(conditionError(written, parsed.failure()));
    ENGINE->conditions[at] = *parsed;
    return reply("");
}

// All 65,536 cells, in the module's heap.
EMSCRIPTEN_KEEPALIVE const uint8_t* b21_memory() { return M().MEMOIRE.data(); }

// The bytes written since the page last took them (the latest of them), and
// how many before those were let go.
EMSCRIPTEN_KEEPALIVE const char* b21_output_data() { return OUTPUT.data(); }
EMSCRIPTEN_KEEPALIVE int b21_output_size() { return static_cast<int>(OUTPUT.size()); }
EMSCRIPTEN_KEEPALIVE double b21_output_dropped() { return static_cast<double>(OUTPUT_DROPPED); }
EMSCRIPTEN_KEEPALIVE void b21_output_clear() {
    OUTPUT.clear();
    OUTPUT_DROPPED = 0;
}

// The registers and stacks: {"pointer", "chunk", "steps", "finished",
// "status", "instructions", "history", "dataStack": [top first],
// "callStack": [{"call", "label"}], "changed": [cells], "changedAt",
// "written" (output bytes so far), "draws", "snapshots"}.
EMSCRIPTEN_KEEPALIVE const char* b21_state() {
    if (!ENGINE) return reply("{\"loaded\":false}");
    const Engine& e = *ENGINE;
    std::string json = "{\"loaded\":true,\"pointer\":" + std::to_string(M().POINTER) + ",\"chunk\":" + std::to_string(M().CHUNK) +
                       ",\"steps\":" + std::to_string(e.steps) + ",\"finished\":\"" + haltName(e.finished) +
                       "\",\"status\":" + std::to_string(e.status) + ",\"instructions\":" + std::to_string(M().LENCODE) +
                       ",\"history\":" + std::to_string(e.steps) + ",\"written\":" + std::to_string(e.written) +
                       ",\"draws\":" + std::to_string(e.draws) + ",\"snapshots\":" + std::to_string(e.snapshots.size()) +
                       ",\"linesUsed\":" + std::to_string(e.lines.used);
    constexpr std::size_t SHOWN = 64;  // the deepest entries are only counted
    const std::size_t dataDepth = stackDepth(M().STACK);
    json += ",\"dataDepth\":" + std::to_string(dataDepth) + ",\"dataStack\":[";
    for (std::size_t i = 0; i < dataDepth && i < SHOWN; ++i) json += (i ? "," : "") + std::to_string(stackAt(M().STACK, i));
    const std::size_t callDepth = stackDepth(M().CALLS);
    json += "],\"callDepth\":" + std::to_string(callDepth) + ",\"callStack\":[";
    for (std::size_t i = 0; i < callDepth && i < SHOWN; ++i) {
        const int32_t at = stackAt(M().CALLS, i);
        std::string label;
        if (at >= 0 && static_cast<uint32_t>(at) < M().LENCODE) {
            const uint8_t key = M().CODE[at].arg1;
            auto it = LAST.debug.labels.find(key);
            label = it != LAST.debug.labels.end() ? "@" + it->second : std::to_string(key);
        }
        json += (i ? ",{\"call\":" : "{\"call\":") + std::to_string(at) + ",\"label\":" + quoted(label) + "}";
    }
    json += "],\"changedAt\":" + std::to_string(e.changedAt) + ",\"changed\":" + numbers(e.changed);
    return reply(json + "}");
}

// For the tests: the whole state in short ({steps, pointer, chunk, memory
// (a digest), data, calls (bottom first), written, draws, finished}), here
// and as the debugger's stepping engine has it after `steps` instructions
// from the start with the same seed and the lines typed so far (the page's
// own state is left as it was).
EMSCRIPTEN_KEEPALIVE const char* b21_fingerprint() {
    if (!ENGINE) return reply("null");
    const Engine& e = *ENGINE;
    return reply("{\"steps\":" + std::to_string(e.steps) + ",\"pointer\":" + std::to_string(M().POINTER) +
                 ",\"chunk\":" + std::to_string(M().CHUNK) + ",\"memory\":\"" + memoryDigest() + "\",\"data\":" +
                 numbers(entries(M().STACK)) + ",\"calls\":" + numbers(entries(M().CALLS)) + ",\"written\":" + std::to_string(e.written) +
                 ",\"draws\":" + std::to_string(e.draws) + ",\"finished\":\"" + haltName(e.finished) + "\"}");
}

EMSCRIPTEN_KEEPALIVE const char* b21_reference(double steps) {
    if (!loaded()) return reply("null");
    Engine& e = *ENGINE;
    M().console.flush();
    const Snapshot mine = snapshot();
    const Halt finished = e.finished;
    const int status = e.status;
    REPLAYING = true;
    std::string json;
    {
        QueuedLines lines;
        for (const std::string& line : e.lines.lines) lines.supply(line);
        if (e.lines.ended) lines.end();
        uint64_t draws = 0;
        const uint64_t before = M().console.count();
        Stepper engine(M(), 0);
        engine.observe([&](const Changes& c) { draws += c.draw ? 1 : 0; });
        engine.start(e.seed, &lines);
        engine.setStepLimit(static_cast<uint64_t>(steps));
        const Stop stop = engine.resume();
        const uint64_t written = M().console.count() - before;
        const char* finishedName = isFinal(stop.kind) ? stopKindName(stop.kind) : "none";
        json = "{\"steps\":" + std::to_string(engine.steps()) + ",\"pointer\":" + std::to_string(M().POINTER) +
               ",\"chunk\":" + std::to_string(M().CHUNK) + ",\"memory\":\"" + memoryDigest() + "\",\"data\":" +
               numbers(entries(M().STACK)) + ",\"calls\":" + numbers(entries(M().CALLS)) + ",\"written\":" + std::to_string(written) +
               ",\"draws\":" + std::to_string(draws) + ",\"finished\":\"" + finishedName + "\"}";
        M().console.flush();
    }
    REPLAYING = false;
    M().console.setLineSource(&e.lines);
    M().DRAW = {pageDraw, nullptr};
    restore(mine);
    e.finished = finished;
    e.status = status;
    return reply(json);
}

}  // extern "C"

// ---- the Tests panel: exercise files and the comparison of outputs, as
// b21test reads and compares them ----------------------------------------------

extern "C" {

// An exercise file: {"name", "tests": [{name, input, match, expected,
// status, cells: [[key, index or -1, name, value]], maxSteps (-1: none),
// points, hidden, steps, outputLimit, seed}]}, or {"errors": [text]} with
// each error as b21test writes it.
EMSCRIPTEN_KEEPALIVE const char* b21_exercise(const char* text, int length, const char* fileName, int nameLength) {
    const grade::ParsedExercise parsed = grade::parseExercise(std::string_view(text, length), std::string(fileName, nameLength));
    if (!parsed.exercise) {
        std::vector<std::string> errors;
        for (const grade::ExerciseError& e : parsed.errors) errors.push_back(grade::formatError(e));
        return reply("{\"errors\":" + array(errors) + "}");
    }
    static const char* const MATCHES[] = {"none", "exact", "trimmed", "regex"};
    std::string json = "{\"name\":" + quoted(parsed.exercise->name) + ",\"tests\":[";
    for (const grade::TestCase& t : parsed.exercise->tests) {
        std::string cells;
        for (const grade::CellCheck& c : t.cells)
            cells += (cells.empty() ? "[" : ",[") + quoted(c.key) + "," + (c.index ? std::to_string(*c.index) : "-1") + "," +
                     quoted(c.name) + "," + std::to_string(c.value) + "]";
        json += (json.back() == '[' ? "{" : ",{") + std::string("\"name\":") + quoted(t.name) + ",\"input\":" + quoted(t.input) +
                ",\"match\":\"" + MATCHES[static_cast<int>(t.match)] + "\",\"expected\":" + quoted(t.expected) +
                ",\"status\":" + std::to_string(t.status) + ",\"cells\":[" + cells + "],\"maxSteps\":" +
                (t.maxSteps ? std::to_string(*t.maxSteps) : "-1") + ",\"points\":" + std::to_string(t.points) +
                ",\"hidden\":" + (t.hidden ? "true" : "false") + ",\"steps\":" + std::to_string(t.limits.steps) +
                ",\"outputLimit\":" + std::to_string(t.limits.outputBytes) + ",\"seed\":" + std::to_string(t.limits.seed) + "}";
    }
    return reply(json + "]}");
}

// Whether an output is what a test asks for (match: 0 none, 1 exact, 2
// trimmed, 3 regex): {"passed", "firstDifference" (-1: none), "diff"}.
EMSCRIPTEN_KEEPALIVE const char* b21_check(int match, const char* expected, int expectedLength, const char* actual, int actualLength) {
    const auto how = static_cast<grade::Match>(match);
    const std::string want(expected, expectedLength);
    const std::string_view got(actual, actualLength);
    const bool passed = grade::outputMatches(how, want, got);
    int64_t first = -1;
    std::string diff;
    if (!passed && how != grade::Match::Regex) {
        const std::string e = how == grade::Match::Trimmed ? grade::trimmed(want) : want;
        const std::string a = how == grade::Match::Trimmed ? grade::trimmed(got) : std::string(got);
        first = grade::firstDifference(e, a);
        diff = grade::unifiedDiff(e, a);
    }
    return reply(std::string("{\"passed\":") + (passed ? "true" : "false") + ",\"firstDifference\":" + std::to_string(first) +
                 ",\"diff\":" + quoted(diff) + "}");
}

}  // extern "C"

// ---- profile and checks: where the steps went and what looks wrong, as
// b21dbg --profile --check says it ------------------------------------------

extern "C" {

// Runs the program loaded from its start on a machine of its own (the
// page's run is left as it was), with the lines typed so far (reads past
// them get empty lines) and the page's seed, watched by the profile and the
// checks, for at most `steps` instructions: {"steps", "stop", "counts":
// [per instruction], "lines": [{file, line, count, steps}], "findings":
// [{check, instruction, file, line, step, message, hint}]}. Lines and files
// are the listing's when the program came from the listing last assembled.
EMSCRIPTEN_KEEPALIVE const char* b21_profile(double steps) {
    if (!loaded()) return reply("null");
    const Engine& e = *ENGINE;
    try {
        const auto machine = std::make_unique<Machine>();
        Machine& m = *machine;
        m.console.setSink([](std::string_view) {});
        m.STACK.mostBytes = STACK_LIMIT * sizeof(int32_t);
        m.CALLS.mostBytes = STACK_LIMIT * sizeof(int32_t);
        m.load(M().CODE);
        QueuedLines lines;
        for (const std::string& line : e.lines.lines) lines.supply(line);
        lines.end();
        const bool fromListing = LOADED_LAST && LAST.debug.instructions.size() == m.CODE.size();
        const prof::ProgramView view{&m.CODE, fromListing ? &LAST.debug : nullptr, ""};
        Stepper engine(m, 0);
        engine.start(e.seed, &lines);
        engine.setStepLimit(steps < 1 ? 1 : steps > 1e15 ? uint64_t{1'000'000'000'000'000} : static_cast<uint64_t>(steps));
        prof::Profile profile(view);
        prof::Checks checks(view, m);
        engine.observe([&](const Changes& c) {
            profile.record(c);
            checks.record(c);
        });
        const Stop stop = engine.resume([&] { return checks.endless(); });
        engine.observe({});
        std::string json = "{\"steps\":" + std::to_string(engine.steps()) + ",\"stop\":\"" +
                           (checks.endless() ? "endless-loop" : stopKindName(stop.kind)) + "\",\"counts\":[";
        for (std::size_t i = 0; i < profile.counts().size(); ++i) json += (i ? "," : "") + std::to_string(profile.counts()[i]);
        json += "],\"lines\":[";
        bool first = true;
        if (fromListing) {
            for (const prof::LineProfile& l : profile.lines()) {
                json += std::string(first ? "" : ",") + "{\"file\":" + quoted(LAST.debug.files[static_cast<std::size_t>(l.file)].name) +
                        ",\"line\":" + std::to_string(l.line) + ",\"count\":" + std::to_string(l.count) +
                        ",\"steps\":" + std::to_string(l.steps) + "}";
                first = false;
            }
        }
        json += "],\"findings\":[";
        first = true;
        for (const prof::Finding& f : checks.findings()) {
            const bool placed = fromListing && f.instruction >= 0 && static_cast<std::size_t>(f.instruction) < m.CODE.size();
            const SourceLocation* at = placed ? &LAST.debug.instructions[static_cast<std::size_t>(f.instruction)] : nullptr;
            json += std::string(first ? "" : ",") + "{\"check\":" + quoted(f.check) + ",\"instruction\":" +
                    std::to_string(f.instruction) + ",\"file\":" +
                    quoted(at ? LAST.debug.files[static_cast<std::size_t>(at->file)].name : "") + ",\"line\":" +
                    std::to_string(at ? at->line : 0) + ",\"step\":" + std::to_string(f.step) + ",\"message\":" +
                    quoted(f.message) + ",\"hint\":" + quoted(f.hint) + "}";
            first = false;
        }
        return reply(json + "]}");
    } catch (const std::bad_alloc&) {
        return reply("{\"error\":\"memory exhausted\"}");
    } catch (const Stop& stop) {
        return reply("{\"error\":" + quoted(stop.message) + "}");
    }
}

}  // extern "C"

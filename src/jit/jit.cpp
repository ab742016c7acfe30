#include "jit/jit.hpp"

#include <cstdlib>
#include <cstring>

#include "vm/machine.hpp"

#if defined(__x86_64__) && defined(B21_HAVE_XBYAK)

#include <sys/mman.h>
#include <xbyak/xbyak.h>

#include <array>
#include <bit>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vm/console.hpp"
#include "vm/instructions.hpp"
#include "vm/stack.hpp"

// How the compiled code is laid out.
//
// Nothing is compiled before it runs. The interpreter runs the program, and
// offers the run to native code each time it comes to the place after a
// jump target's LABEL (ENTER_NATIVE); once a place has come up often enough
// (the threshold), the code from there is compiled as one region: on
// through what falls through, up to a place already compiled, the end of
// the program, code that nothing falls into, or a region's most
// instructions. Compiled code goes on into other compiled code by direct
// jumps; where it would go on into code not yet compiled (a jump target, the
// rest of a long region, the place after a CALL that was interpreted), it
// leaves with that instruction's index and the whole machine in memory, and
// the interpreter or a newly compiled region takes the run from there. A jump
// left to the interpreter is made direct when its target is compiled.
//
// All regions share one buffer of code, reserved once and never moved, and
// never larger than CODE_LIMIT (well under 2 GiB, so that every jump within
// it is a 32-bit displacement). A region that does not fit is abandoned
// before anything runs it, and from then on the rest of the program is
// interpreted.
//
// The code is entered through one function, int(const uint8_t* at): 0 when
// the run passes the last instruction, 1 when a handler stopped it (the stop
// is kept in PENDING and thrown again, so no exception ever crosses the
// generated code), 2 when a step limit or budget is reached, 3 when the run
// goes on in the interpreter at EXIT_INDEX, 4 the same at the end of a
// region cut short, where a region may be compiled.
//
// rbx holds CELLS + 128, so that every cell of the chunk is one byte's
// displacement away; only SETCHUNK reloads it. Within a stretch of code that
// only falls through, cells are kept in registers (the pool below), loaded on
// first use and written back only where something else can see memory: a
// jump to a LABEL, a call out to a handler, a stop, the end. A jump target
// and the instruction after a CALL start with nothing in registers.
//
// GOTO, JUMP and CALL jump straight to the code after the first LABEL of
// their key; without one they do not jump at all. RETURN gets the index of
// the CALL from the call stack, as the interpreter does, and goes on at the
// code after that CALL through a table indexed by instruction.
//
// In Fast code, a jump does not store a cell that the code at its target
// overwrites before anything can read it; a comparison or NOT followed by a
// JUMP on its cell becomes one compare and one conditional jump, and the
// truth value is not even written when both ways on overwrite it; SET t, 0
// then ADD t, x is one copy, and none at all when a comparison of t and a
// JUMP on it follow and both ways overwrite t. A cell that no register holds
// is read from memory by the instruction that reads it. PRINT and PRINTNUM
// append to the output buffer themselves.
//
// PUSH, POP, CALL and RETURN move the stacks' tops themselves, with the
// same one test against the limits that the inline push and pop make, and
// call the stack functions only when an array is full or of the other width
// (pushGrowing) or empty (POP, RETURN); up to four pushed values wait in
// registers for a POP.
//
// r14 holds the address of STACK, and every other variable of the machine is
// a 32-bit displacement from it. r15 counts down the steps (CountSteps) or the
// jump targets and return points entered (Bounded) still allowed.

namespace {

using Xbyak::Reg32;

std::exception_ptr PENDING;

// Where the run goes on when the code leaves for the interpreter (3, 4).
uint32_t EXIT_INDEX = 0;
enum Exit : int { EXIT_END = 0, EXIT_STOP = 1, EXIT_LIMIT = 2, EXIT_LEAVE = 3, EXIT_CONTINUE = 4 };

// The generated code calls handlers only through these, which catch whatever
// the handler throws. POINTER names the instruction while its handler runs.
template <InstructionHandler HANDLER>
int callHandler(int32_t index, uint32_t a, uint32_t b) {
    try {
        POINTER = index;
        HANDLER(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
        return 0;
    } catch (...) {
        PENDING = std::current_exception();
        return 1;
    }
}

// The table of where the code goes on after the CALL at each index (for a
// CALL not compiled, a stub that leaves for the interpreter): calloc'd, so
// that only the pages written take memory.
struct FreeTable {
    void operator()(const uint8_t** table) const { std::free(table); }
};

// PRINT or PRINTNUM of a value that the output buffer has no room for: the
// same writing function as the interpreter's, which writes the buffer out
// first.
template <bool NUMBER>
int printCaught(int32_t index, uint32_t value) {
    try {
        POINTER = index;
        if (NUMBER) writeNumber(static_cast<uint8_t>(value));
        else writeByte(static_cast<uint8_t>(value));
        return 0;
    } catch (...) {
        PENDING = std::current_exception();
        return 1;
    }
}

// A push that found its array full, or of entries too narrow for the value:
// the stack grows (pushGrowing), or when it cannot, the run stops with its
// message.
int pushGrowingCaught(int32_t index, int32_t value, Stack* stack) {
    try {
        POINTER = index;
        pushGrowing(*stack, value);
        return 0;
    } catch (...) {
        PENDING = std::current_exception();
        return 1;
    }
}

uint64_t REMAINING = 0;  // r15 between runs

using Cells = std::bitset<256>;

// Which operand of each instruction names the key of the LABEL it jumps to:
// 1 for a, 2 for b, 0 for none. Jumps are the instructions with a key among
// their operands that move the instruction pointer (a LABEL only has one).
constexpr std::array<uint8_t, 32> KEY_OPERAND = [] {
    std::array<uint8_t, 32> which{};
#define B21_KEY(code, name, shape, pointer)                                                   \
    which[code] = std::string_view(#pointer) != "Uses"   ? 0                                  \
                  : Operands::shape == Operands::K    ? 1                                     \
                  : Operands::shape == Operands::AK   ? 2                                     \
                                                      : 0;
    B21_OPCODES(B21_KEY)
#undef B21_KEY
    return which;
}();

// The same for the jumps that may go back to a loop's head: all but CALL.
constexpr std::array<uint8_t, 32> LOOP_OPERAND = [] {
    std::array<uint8_t, 32> which = KEY_OPERAND;
    which[OP_CALL] = 0;
    return which;
}();

// The cells that the code after index `at` overwrites before anything reads
// them or anything else can see them: a jump there need not store them.
// Only the straight stretch up to the first instruction that reads memory as
// a whole, leaves, changes the chunk or may stop is looked at.
Cells overwrittenAfter(uint32_t at) {
    Cells dead, decided;
    constexpr uint32_t LOOK_AHEAD = 64;
    for (uint32_t j = at + 1; j < LENCODE && j <= at + LOOK_AHEAD; ++j) {
        const Instruction in = CODE[j];
        switch (in.opcode) {
            case OP_ADD: case OP_SUB: case OP_MUL: case OP_XOR: case OP_AND: case OP_OR:
            case OP_GT: case OP_LT: case OP_GTE: case OP_LTE: case OP_EQ: case OP_NOTEQ:
                decided.set(in.arg1);
                decided.set(in.arg2);
                break;
            case OP_NOT: case OP_INCR: case OP_DECR:
                decided.set(in.arg1);
                break;
            case OP_SET:
                if (!decided.test(in.arg1)) dead.set(in.arg1);
                decided.set(in.arg1);
                break;
            case OP_LABEL:
                break;
            default:
                return dead;
        }
    }
    return dead;
}

// The pieces of code that the compiler encodes once and copies (see once()).
enum Piece : int16_t {
    PushHead, PushTail, PopHead, PopTail, PopLoad, CallHead, CallTail, ReturnJump, CallOut, AsideBefore,
    AsideAfter, PopCall, PopReload, TestCell, Divide, StoreAside, PrintHead, PrintTail, PIECES
};
struct Key {
    std::array<int16_t, 18> v{};
    bool operator==(const Key&) const = default;
};
struct KeyHash {
    std::size_t operator()(const Key& k) const {
        std::array<uint64_t, 5> words{};
        std::memcpy(words.data(), k.v.data(), sizeof k.v);
        uint64_t h = 0;
        for (uint64_t w : words) h = (h ^ w) * 0x9E3779B97F4A7C15u;
        return static_cast<std::size_t>(h ^ h >> 29);
    }
};

class Compiler : public Xbyak::CodeGenerator {
public:
    // Code goes into `buffer`, `limit` bytes reserved by the caller.
    Compiler(uint8_t* buffer, std::size_t limit, NativeMode mode, const uint8_t** returnAt)
        : CodeGenerator(limit, buffer),
          counting_(mode == NativeMode::CountSteps),
          bounded_(mode == NativeMode::Bounded),
          optimise_(mode != NativeMode::CountSteps),
          returnAt_(returnAt) {
        // Registers that a call out keeps come first.
        pool_ = {ebp, r12d, r13d};
        if (!counting_ && !bounded_) pool_.push_back(r15d);
        kept_ = static_cast<int>(pool_.size());
        for (const Reg32& r : {esi, edi, r8d, r9d, r10d, r11d}) pool_.push_back(r);
        targetAt_.fill(NOWHERE);
        loopAt_.fill(NOWHERE);
        keyStub_.fill(NOWHERE);
        prologue();
        epilogue();
        findTargets();
        protect(false);
    }

    // Runs the code at `entry` (an offset that entryOf or targetOf gave):
    // one of Exit.
    int enter(std::size_t entry) const { return getCode<int (*)(const uint8_t*)>()(getCode() + entry); }

    // The code after the LABEL of `key`, or NOWHERE when not compiled.
    std::size_t targetOf(uint8_t key) const { return targetAt_[key]; }
    // The code of a region that starts at instruction `index`, or NOWHERE.
    std::size_t entryOf(uint32_t index) const {
        const auto found = entryAt_.find(index);
        return found == entryAt_.end() ? NOWHERE : found->second;
    }
    // Whether run() may come to the place after the LABEL of `key` from a jump.
    bool isJumpTarget(uint8_t key) const { return jumpedTo_[key]; }
    // Whether a region did not fit, so that nothing more is compiled.
    bool full() const { return full_; }

    // Compiles a region from instruction `start` (a jump target's LABEL, or
    // a place where compiled code leaves). False when it does not fit: then
    // nothing of it is kept, and nothing more will be compiled.
    bool region(uint32_t start, std::size_t most) {
        if (full_) return false;
        const std::size_t begin = getSize();
        const std::array<std::size_t, 256> targetsBefore = targetAt_;
        const std::array<std::size_t, 256> stubsBefore = keyStub_;
        stubsAdded_.clear();
        try {
            protect(true);
            compileRegion(start, most);
            commit(targetsBefore);
            protect(false);
            return true;
        } catch (const Xbyak::Error&) {
        } catch (const std::bad_alloc&) {
        }
        // Nothing jumps into what was written: it is dropped.
        setSize(begin);
        for (int k = 0; k < 256; ++k) {
            if (targetsBefore[k] == NOWHERE) loopAt_[k] = NOWHERE;
        }
        targetAt_ = targetsBefore;
        keyStub_ = stubsBefore;
        for (const Key& k : stubsAdded_) printStubs_.erase(k);
        regionCalls_.clear();
        regionEntries_.clear();
        protect(false);
        full_ = true;
        return false;
    }

    static constexpr std::size_t NOWHERE = SIZE_MAX;

private:
    static constexpr int NONE = -1;
    struct Slot {
        int cell = NONE;
        bool dirty = false;
    };

    const bool counting_, bounded_, optimise_;
    const uint8_t** const returnAt_;
    bool full_ = false;
    std::vector<Reg32> pool_;
    int kept_ = 0;  // pool_[0, kept_) survive calls out

    std::array<int, 256> regOf_{};
    std::array<Slot, 11> slots_{};
    int victim_ = 0;
    unsigned pinned_ = 0;
    std::array<Cells, 256> dead_{};
    std::array<bool, 256> jumpedTo_{};  // keys with a LABEL and a jump to it
    std::array<bool, 256> loopHead_{};  // and a GOTO or JUMP after it
    std::vector<std::pair<uint32_t, std::size_t>> regionCalls_;  // each CALL of the region: index, code after it
    bool transferred_ = false;           // the last instruction never falls through

    // Only a LABEL that some GOTO, JUMP or CALL names is a jump target.
    // Every instruction is looked at here, and most programs are mostly
    // not jumps: the operand that names a key is picked without a branch.
    // An instruction's bytes are its opcode, a and b, in that order, so
    // KEY_OPERAND also says which byte holds the key (the opcode when none).
    // Until a CALL is compiled, a return to it leaves for the interpreter.
    void findTargets() {
        static_assert(offsetof(Instruction, arg1) == 1 && offsetof(Instruction, arg2) == 2);
        // A loop's head is where a GOTO or JUMP after it goes back to.
        std::array<uint8_t, 256> named{};
        std::array<uint32_t, 256> lastJump{};
        const auto* const bytes = reinterpret_cast<const uint8_t*>(CODE.data());
        const uint8_t* const leave = getCode() + returnLeaveAt_;
        for (std::size_t at = 0, i = 0, end = std::size_t{LENCODE} * sizeof(Instruction); at < end; at += sizeof(Instruction), ++i) {
            const uint8_t which = KEY_OPERAND[bytes[at]];
            named[bytes[at + which]] |= which;
            const uint8_t back = LOOP_OPERAND[bytes[at]];
            uint32_t& last = lastJump[bytes[at + back]];
            last = back != 0 ? static_cast<uint32_t>(i) : last;
            if (bytes[at] == OP_CALL) [[unlikely]] returnAt_[i] = leave;
        }
        for (int k = 0; k < 256; ++k) {
            jumpedTo_[k] = named[k] != 0 && LABELS[k] >= 0;
            loopHead_[k] = jumpedTo_[k] && lastJump[k] > static_cast<uint32_t>(LABELS[k]);
            if (jumpedTo_[k] && optimise_) dead_[k] = overwrittenAfter(static_cast<uint32_t>(LABELS[k]));
        }
    }

    // The code is writable while a region is compiled, and executable only
    // when it is not.
    void protect(bool writable) {
        const std::size_t used = (getSize() + 4095) / 4096 * 4096;
        if (used == 0) return;
        if (::mprotect(const_cast<uint8_t*>(getCode()), used, writable ? PROT_READ | PROT_WRITE : PROT_READ | PROT_EXEC) != 0) {
            throw Xbyak::Error(Xbyak::ERR_CANT_PROTECT);
        }
    }

    void compileRegion(uint32_t start, std::size_t most) {
        regOf_.fill(NONE);
        slots_ = {};
        heldValues_.clear();
        held_ = 0;
        victim_ = 0;
        sides_.clear();
        snapshots_.clear();
        snapshotOf_.clear();
        forwardJumps_.clear();
        leaving_.clear();
        regionCalls_.clear();
        regionEntries_.clear();
        regionEntries_.emplace_back(start, getSize());
        transferred_ = false;
        std::size_t done = 0;
        for (uint32_t i = start;;) {
            // A LABEL that no jump reaches does nothing at all.
            if (!counting_) {
                const Instruction* const code = CODE.data();
                while (i < LENCODE && code[i].opcode == OP_LABEL && !isTarget(i)) ++i;
            }
            if (i == LENCODE) {
                storeDirty(nullptr);
                xor_(eax, eax);
                jumpBack(exitAt_);
                break;
            }
            if (i != start) {
                if (isTarget(i) && targetAt_[CODE[i].arg1] != NOWHERE) {
                    // Into code already compiled, as a GOTO would go.
                    const uint8_t key = CODE[i].arg1;
                    const bool loop = prepareJump(key);
                    counted();
                    jumpToTarget(key, nullptr, loop);
                    break;
                }
                if (transferred_ && !isTarget(i)) break;  // nothing falls in here
                if (done >= most) {
                    storeDirty(nullptr);
                    forget();
                    leaveAt(i);
                    break;
                }
            }
            transferred_ = false;
            pinned_ = 0;
            const int n = instruction(i);
            i += n;
            done += n;
        }
        for (const Side& side : sides_) sidePath(side);
        // Jumps to code not compiled leave for the interpreter, through one
        // stub per key; they are made direct once their target is compiled.
        for (const auto& [key, from] : forwardJumps_) {
            if (targetAt_[key] != NOWHERE) {
                patch(from, targetAt_[key]);
                continue;
            }
            if (keyStub_[key] == NOWHERE) {
                keyStub_[key] = getSize();
                moveImmediate(EDI, static_cast<uint32_t>(LABELS[key]) + 1);
                jumpBack(leaveAt_);
            }
            patch(from, keyStub_[key]);
            waitingKey_[key].push_back(from);
        }
        // A region cut short goes on in one compiled later, or leaves.
        for (const auto& [index, from] : leaving_) {
            const std::size_t stub = getSize();
            moveImmediate(EDI, index);
            jumpBack(continueAt_);
            patch(from, stub);
            waitingIndex_[index].push_back(from);
        }
    }

    // Makes the region's entries known, and the jumps that waited for them direct.
    void commit(const std::array<std::size_t, 256>& targetsBefore) {
        for (const auto& [i, after] : regionCalls_) returnAt_[i] = getCode() + after;
        regionCalls_.clear();
        for (int k = 0; k < 256; ++k) {
            if (targetsBefore[k] != NOWHERE || targetAt_[k] == NOWHERE) continue;
            for (const std::size_t from : waitingKey_[k]) patch(from, targetAt_[k]);
            waitingKey_[k].clear();
            waitingKey_[k].shrink_to_fit();
        }
        for (const auto& [index, at] : regionEntries_) {
            entryAt_.emplace(index, at);
            if (const auto waiting = waitingIndex_.find(index); waiting != waitingIndex_.end()) {
                for (const std::size_t from : waiting->second) patch(from, at);
                waitingIndex_.erase(waiting);
            }
        }
        regionEntries_.clear();
    }

    // Compiled code going on at `index`, in a region compiled there or else
    // (for now) in the interpreter.
    void leaveAt(uint32_t index) {
        if (const std::size_t entry = entryOf(index); entry != NOWHERE) {
            jumpBack(entry);
            return;
        }
        leaving_.emplace_back(index, jumpForward());
    }

    std::unordered_map<uint32_t, std::size_t> entryAt_;                 // regions by first instruction
    std::vector<std::pair<uint32_t, std::size_t>> regionEntries_;      // this region's, until it is kept
    std::array<std::size_t, 256> keyStub_{};                            // leaves for the interpreter at each key's target
    std::array<std::vector<std::size_t>, 256> waitingKey_;              // jumps to each key's stub
    std::unordered_map<uint32_t, std::vector<std::size_t>> waitingIndex_;  // jumps to where a region was cut short
    std::vector<std::pair<uint32_t, std::size_t>> leaving_;            // this region's: index, jump
    std::vector<Key> stubsAdded_;                                        // print stubs of this region

    // --- jumps -----------------------------------------------------------
    // Written by hand, as offsets in the code: programs have millions of
    // jumps, and the assembler's labels cost far more than the jumps.
    enum Condition : uint8_t { Below = 2, AboveOrEqual = 3, Zero = 4, NonZero = 5, BelowOrEqual = 6, Above = 7 };
    std::array<std::size_t, 256> targetAt_{};                  // code after the LABEL of each key
    std::vector<std::pair<uint8_t, std::size_t>> forwardJumps_;  // key, displacement to fill in
    std::size_t exitAt_ = 0, stopAt_ = 0, limitAt_ = 0, pushCallAt_ = 0, pushCellAt_ = 0, returnNoneAt_ = 0;
    std::size_t leaveAt_ = 0, continueAt_ = 0, returnLeaveAt_ = 0;

    // The 32-bit displacement from the end of a jump at `from` to `target`,
    // both offsets in the code. The buffer is far smaller than 2 GiB, so it
    // always fits; were it ever not to, the region is not kept.
    static uint32_t distance(std::size_t from, std::size_t target) {
        const int64_t d = static_cast<int64_t>(target) - static_cast<int64_t>(from + 4);
        if (d != static_cast<int32_t>(d)) throw Xbyak::Error(Xbyak::ERR_OFFSET_IS_TOO_BIG);
        return static_cast<uint32_t>(d);
    }
    void displacementTo(std::size_t target) { put32(distance(getSize(), target)); }
    void patch(std::size_t from, std::size_t target) {
        const uint32_t d = distance(from, target);
        std::memcpy(const_cast<uint8_t*>(getCode()) + from, &d, 4);
    }
    void jumpBack(std::size_t target) {
        put8(0xE9);
        displacementTo(target);
    }
    void jumpBack(Condition c, std::size_t target) {
        put8(0x0F);
        put8(0x80 | c);
        displacementTo(target);
    }
    // A jump to code not written yet; land() makes it go to where the code is then.
    std::size_t jumpForward() {
        put8(0xE9);
        put32(0);
        return getSize() - 4;
    }
    std::size_t jumpForward(Condition c) {
        put8(0x0F);
        put8(0x80 | c);
        put32(0);
        return getSize() - 4;
    }
    void land(std::size_t from) { patch(from, getSize()); }

    // To the code after the LABEL of `key`, always or on condition c.
    // `loop`: to where its cells are already in their registers (prepareJump).
    void jumpToTarget(uint8_t key, const Condition* c, bool loop = false) {
        if (targetAt_[key] != NOWHERE) {
            const std::size_t to = loop ? loopAt_[key] : targetAt_[key];
            if (c != nullptr) jumpBack(*c, to);
            else jumpBack(to);
        } else {
            forwardJumps_.emplace_back(key, c != nullptr ? jumpForward(*c) : jumpForward());
        }
    }

    // What a side path needs to leave memory and registers as they were.
    struct Snapshot {
        std::array<int16_t, 11> dirtyCell;  // per slot: its changed cell, or NONE
        unsigned clobbered = 0;             // slots in use that a call does not keep
    };
    Snapshot snapshot(int except = NONE) const {
        Snapshot snap;
        for (int s = 0; s < 11; ++s) {
            const bool changed = s < poolSize() && slots_[s].cell != NONE && slots_[s].dirty && slots_[s].cell != except;
            snap.dirtyCell[s] = static_cast<int16_t>(changed ? slots_[s].cell : NONE);
            const bool inUse = s < poolSize() && (slots_[s].cell != NONE || (held_ & (1u << s)));
            if (inUse && s >= kept_) snap.clobbered |= 1u << s;
        }
        return snap;
    }

    // --- sequences encoded once --------------------------------------------
    // xbyak spends a few hundred host instructions on every instruction it
    // encodes, and a big program repeats a few sequences many times over. A
    // straight sequence that depends only on a key (registers, the cells to
    // store, a handler) is encoded once and copied after that; what differs
    // from place to place (an index, a jump) is written by hand around it.
    // A copied sequence holds no jump and nothing relative to where it is.
    using Span = std::pair<uint32_t, uint32_t>;  // where in copyBytes_, how long
    std::unordered_map<Key, Span, KeyHash> copies_;
    std::array<std::pair<Key, Span>, PIECES> lastCopied_;  // each piece's last, looked at first
    std::vector<uint8_t> copyBytes_;                           // COPY_SLACK bytes longer than used
    std::size_t copyUsed_ = 0;
    static constexpr std::size_t COPY_SLACK = 32;

    // The key of a piece: up to five numbers, and the registers of a snapshot.
    static Key key(Piece piece, std::initializer_list<int> parts, const Snapshot* snap = nullptr) {
        Key k;
        k.v[0] = piece;
        int n = 1;
        for (int part : parts) k.v[n++] = static_cast<int16_t>(part);
        if (snap != nullptr) {
            for (int s = 0; s < 11; ++s) k.v[6 + s] = snap->dirtyCell[s];
            k.v[17] = static_cast<int16_t>(snap->clobbered);
        }
        return k;
    }

    // Where the next n bytes go: the buffer never grows.
    uint8_t* room(std::size_t n) {
        if (n > maxSize_ - size_) throw Xbyak::Error(Xbyak::ERR_CODE_IS_TOO_BIG);
        return top_ + size_;
    }
    void put(const uint8_t* bytes, std::size_t n) {
        uint8_t* const to = room(n + COPY_SLACK);
        // Short pieces are copied as one fixed-size block: past their end
        // lies only slack, in the copies and in the code alike.
        if (n <= COPY_SLACK) std::memcpy(to, bytes, COPY_SLACK);
        else std::memcpy(to, bytes, n);
        size_ += n;
    }
    void put8(uint8_t byte) {
        *room(1) = byte;
        ++size_;
    }
    void put32(uint32_t value) {
        std::memcpy(room(4), &value, 4);
        size_ += 4;
    }

    template <typename Emit>
    void once(const Key& k, Emit emit) {
        auto& [lastKey, lastSpan] = lastCopied_[k.v[0]];
        if (lastSpan.second != 0 && lastKey == k) {
            put(copyBytes_.data() + lastSpan.first, lastSpan.second);
            return;
        }
        if (const auto found = copies_.find(k); found != copies_.end()) {
            lastCopied_[k.v[0]] = *found;
            put(copyBytes_.data() + found->second.first, found->second.second);
            return;
        }
        const std::size_t start = getSize();
        emit();
        const std::size_t n = getSize() - start;
        if (n == 0) return;
        const Span span{static_cast<uint32_t>(copyUsed_), static_cast<uint32_t>(n)};
        copyBytes_.resize(copyUsed_ + n + COPY_SLACK);
        std::memcpy(copyBytes_.data() + copyUsed_, getCode() + start, n);
        copyUsed_ += n;
        copies_.emplace(k, span);
        lastCopied_[k.v[0]] = {k, span};
    }

    // mov r32, imm32 for eax..edi (register number r), written by hand.
    void moveImmediate(int r, uint32_t value) {
        uint8_t* const to = room(5);
        to[0] = static_cast<uint8_t>(0xB8 + r);
        std::memcpy(to + 1, &value, 4);
        size_ += 5;
    }
    static constexpr int EAX = 0, EDX = 2, ESI = 6, EDI = 7;
    void testEax() {
        put8(0x85);
        put8(0xC0);
    }

    // --- side paths ------------------------------------------------------
    // The uncommon case of a push or a pop, and RETURN with nothing
    // pending, are written after all the rest of the code.

    // Calls out from a side path: memory up to date first, and the
    // registers in use as they were after.
    void asideBefore(const Snapshot& snap) {
        for (int s = 0; s < poolSize(); ++s) {
            if (snap.dirtyCell[s] != NONE) mov(cellAt(snap.dirtyCell[s]), pool_[s].cvt8());
        }
        int saved = 0;
        for (int s = 0; s < poolSize(); ++s) {
            if (snap.clobbered & (1u << s)) {
                push(pool_[s].cvt64());
                ++saved;
            }
        }
        if (saved % 2 != 0) sub(rsp, 8);
    }
    void asideAfter(const Snapshot& snap) {
        if (std::popcount(snap.clobbered) % 2 != 0) add(rsp, 8);
        for (int s = poolSize() - 1; s >= 0; --s) {
            if (snap.clobbered & (1u << s)) pop(pool_[s].cvt64());
        }
    }

    // One for each push and pop written: small, since there are millions.
    struct Side {
        enum class Kind : uint8_t { Push, Pop, Return, CallSlow, Print, PrintNumber } kind;
        int8_t slot;      // Push: the value's register; Pop, Print, PrintNumber: cell a's
        uint8_t a, b;     // Pop, Print, PrintNumber
        uint32_t from;    // the displacement of the jump here
        uint32_t back;    // where the code goes on
        uint32_t index;
        uint32_t snap;    // Push, Pop: in snapshots_
    };
    std::vector<Side> sides_;
    // The snapshots that side paths need, each kept once.
    std::vector<Snapshot> snapshots_;
    std::unordered_map<Key, uint32_t, KeyHash> snapshotOf_;
    uint32_t keep(const Snapshot& snap) {
        const auto [at, added] = snapshotOf_.try_emplace(key(StoreAside, {}, &snap), snapshots_.size());
        if (added) snapshots_.push_back(snap);
        return at->second;
    }
    static uint32_t offset(std::size_t at) {
        if (at > UINT32_MAX) throw Xbyak::Error(Xbyak::ERR_OFFSET_IS_TOO_BIG);
        return static_cast<uint32_t>(at);
    }

    void sidePath(const Side& side) {
        static const Snapshot NO_SNAPSHOT{};
        const bool hasSnapshot = side.kind != Side::Kind::Return && side.kind != Side::Kind::CallSlow;
        const Snapshot& snap = hasSnapshot ? snapshots_[side.snap] : NO_SNAPSHOT;
        if (side.kind != Side::Kind::Print && side.kind != Side::Kind::PrintNumber) land(side.from);
        switch (side.kind) {
            case Side::Kind::Push:
                once(key(AsideBefore, {side.slot}, &snap), [&] {
                    asideBefore(snap);
                    mov(esi, pool_[side.slot]);
                });
                moveImmediate(EDI, side.index);
                put8(0xE8);
                displacementTo(pushCellAt_);
                once(key(AsideAfter, {}, &snap), [&] { asideAfter(snap); });
                testEax();
                jumpBack(NonZero, stopAt_);
                jumpBack(side.back);
                break;
            case Side::Kind::Pop:
                // An empty data stack (or one whose entries are not bytes):
                // POP itself does it, and says so and stores -1 when empty.
                once(key(AsideBefore, {NONE}, &snap), [&] { asideBefore(snap); });
                moveImmediate(EDI, side.index);
                moveImmediate(ESI, side.a);
                moveImmediate(EDX, side.b);
                once(key(PopCall, {}, &snap), [&] {
                    mov(rax, reinterpret_cast<uintptr_t>(&callHandler<POP>));
                    call(rax);
                    asideAfter(snap);
                });
                testEax();
                jumpBack(NonZero, stopAt_);
                once(key(PopReload, {side.slot, side.a}), [&] { movzx(pool_[side.slot], cellAt(side.a)); });
                jumpBack(side.back);
                break;
            case Side::Kind::Print:
            case Side::Kind::PrintNumber: {
                // A full buffer: this place's index, then a stub shared by
                // every place with the same registers.
                const std::size_t stub = printStub(side.kind == Side::Kind::PrintNumber, side.slot, snap);
                land(side.from);
                moveImmediate(EDX, side.index);  // edx: no cell is ever kept there
                put8(0xE8);
                displacementTo(stub);
                jumpBack(side.back);
                return;
            }
            case Side::Kind::CallSlow:
                moveImmediate(EDI, side.index);
                put8(0xE8);
                displacementTo(pushCallAt_);
                testEax();
                jumpBack(NonZero, stopAt_);
                jumpBack(side.back);
                break;
            case Side::Kind::Return:
                moveImmediate(EDI, side.index);
                jumpBack(returnNoneAt_);
                break;
        }
    }

    // Called with the index in edx, between side paths (each of which ends
    // in a jump, so nothing falls into it): writes the value of register
    // `slot` through printCaught with memory up to date and the registers
    // kept, and returns; or, when the run stopped, leaves for the stop.
    std::unordered_map<Key, std::size_t, KeyHash> printStubs_;
    std::size_t printStub(bool number, int slot, const Snapshot& snap) {
        const auto [found, added] = printStubs_.try_emplace(key(PrintTail, {number, slot}, &snap), getSize());
        if (!added) return found->second;
        stubsAdded_.push_back(found->first);
        sub(rsp, 8);  // the return address unaligned the stack
        asideBefore(snap);
        movzx(esi, pool_[slot].cvt8());  // before edi, which may be the value's
        mov(edi, edx);
        mov(rax, number ? reinterpret_cast<uintptr_t>(&printCaught<true>) : reinterpret_cast<uintptr_t>(&printCaught<false>));
        call(rax);
        asideAfter(snap);
        add(rsp, 8);
        testEax();
        const std::size_t stopped = jumpForward(NonZero);
        ret();
        land(stopped);
        add(rsp, 8);  // the return address
        jumpBack(stopAt_);
        return found->second;
    }

    int poolSize() const { return static_cast<int>(pool_.size()); }
    Xbyak::Address cellAt(int x) { return byte[rbx + (x - 128)]; }

    // A variable of the machine, as a displacement from STACK (r14).
    Xbyak::RegExp at(const void* variable) {
        const auto distance = reinterpret_cast<intptr_t>(variable) - reinterpret_cast<intptr_t>(&STACK);
        if (distance != static_cast<int32_t>(distance)) throw Xbyak::Error(Xbyak::ERR_OFFSET_IS_TOO_BIG);
        return r14 + static_cast<int32_t>(distance);
    }

    void prologue() {
        push(rbx);
        push(rbp);
        push(r12);
        push(r13);
        push(r14);
        push(r15);
        sub(rsp, 8);
        mov(r14, reinterpret_cast<uintptr_t>(&STACK));
        mov(rbx, qword[at(&CELLS)]);
        add(rbx, 128);
        if (counting_ || bounded_) mov(r15, qword[at(&REMAINING)]);
        jmp(rdi);
    }

    // The ways out, right after the prologue, so that every jump to them
    // goes back to a known place.
    void epilogue() {
        exitAt_ = getSize();
        if (counting_ || bounded_) mov(qword[at(&REMAINING)], r15);
        add(rsp, 8);
        pop(r15);
        pop(r14);
        pop(r13);
        pop(r12);
        pop(rbp);
        pop(rbx);
        ret();
        stopAt_ = getSize();
        mov(eax, EXIT_STOP);
        jumpBack(exitAt_);
        limitAt_ = getSize();
        mov(eax, EXIT_LIMIT);
        jumpBack(exitAt_);

        // A RETURN (index in edi) with nothing pending: RETURN itself ends
        // the run.
        returnNoneAt_ = getSize();
        xor_(esi, esi);
        xor_(edx, edx);
        mov(rax, reinterpret_cast<uintptr_t>(&callHandler<RETURN>));
        call(rax);
        jumpBack(stopAt_);

        // A push that found its array full: pushGrowingCaught(edi, esi,
        // stack); eax 0, or 1 when it stopped. One for the data stack, called
        // with the value in esi; one for CALLs, whose value is their index.
        // Both are called from aligned code, and realign for the call out.
        pushCellAt_ = getSize();
        sub(rsp, 8);
        mov(rdx, reinterpret_cast<uintptr_t>(&STACK));
        mov(rax, reinterpret_cast<uintptr_t>(&pushGrowingCaught));
        call(rax);
        add(rsp, 8);
        ret();
        pushCallAt_ = getSize();
        sub(rsp, 8);
        mov(esi, edi);
        mov(rdx, reinterpret_cast<uintptr_t>(&CALLS));
        mov(rax, reinterpret_cast<uintptr_t>(&pushGrowingCaught));
        call(rax);
        add(rsp, 8);
        ret();

        // Leaving for the interpreter at the index in edi; at a place where
        // a region was cut short, the caller may compile one instead.
        leaveAt_ = getSize();
        mov(dword[at(&EXIT_INDEX)], edi);
        mov(eax, EXIT_LEAVE);
        jumpBack(exitAt_);
        continueAt_ = getSize();
        mov(dword[at(&EXIT_INDEX)], edi);
        mov(eax, EXIT_CONTINUE);
        jumpBack(exitAt_);
        // A RETURN to a CALL (index in rax) that is not compiled.
        returnLeaveAt_ = getSize();
        lea(edi, ptr[rax + 1]);
        jumpBack(leaveAt_);
    }

    // --- cells in registers ---------------------------------------------

    void unbind(int s) {
        if (slots_[s].cell != NONE) regOf_[slots_[s].cell] = NONE;
        slots_[s] = {};
    }

    int freeSlot() {
        for (int s = 0; s < poolSize(); ++s) {
            if (slots_[s].cell == NONE && !(held_ & (1u << s))) return s;
        }
        for (;;) {
            const int s = victim_;
            victim_ = (victim_ + 1) % poolSize();
            if ((pinned_ | held_) & (1u << s)) continue;
            if (slots_[s].dirty) mov(cellAt(slots_[s].cell), pool_[s].cvt8());
            unbind(s);
            return s;
        }
    }

    int bind(uint8_t x, bool load) {
        int s = regOf_[x];
        if (s == NONE) {
            s = freeSlot();
            if (load) movzx(pool_[s], cellAt(x));
            slots_[s] = {x, false};
            regOf_[x] = s;
        }
        pinned_ |= 1u << s;
        return s;
    }

    // The register holding cell x, loaded if need be.
    Reg32 use(uint8_t x) { return pool_[bind(x, true)]; }
    // A register for cell x about to be overwritten; marked as changed.
    Reg32 def(uint8_t x) {
        const int s = bind(x, false);
        slots_[s].dirty = true;
        return pool_[s];
    }
    void changed(uint8_t x) { slots_[regOf_[x]].dirty = true; }

    // Writes changed cells back, except those `dead`; they stay in registers.
    void storeDirty(const Cells* dead) {
        pushHeld();
        for (int s = 0; s < poolSize(); ++s) {
            Slot& slot = slots_[s];
            if (slot.cell == NONE || !slot.dirty || (dead != nullptr && dead->test(slot.cell))) continue;
            mov(cellAt(slot.cell), pool_[s].cvt8());
            slot.dirty = false;
        }
    }

    // Writes them back on a path that leaves, without changing what the
    // code that follows may assume.
    void storeDirtyAside() {
        for (int s = 0; s < poolSize(); ++s) {
            if (slots_[s].cell != NONE && slots_[s].dirty) mov(cellAt(slots_[s].cell), pool_[s].cvt8());
        }
    }

    void forget() {
        for (int s = 0; s < poolSize(); ++s) unbind(s);
    }

    // --- calls out -------------------------------------------------------

    template <InstructionHandler HANDLER>
    void callOut(uint32_t i, uint8_t a, uint8_t b) {
        moveImmediate(EDI, i);
        moveImmediate(ESI, a);
        moveImmediate(EDX, b);
        const auto address = reinterpret_cast<uintptr_t>(&callHandler<HANDLER>);
        once(key(CallOut, {int(address & 0xFFFF), int(address >> 16 & 0xFFFF), int(address >> 32 & 0xFFFF),
                           int(address >> 48)}),
             [&] {
                 mov(rax, address);
                 call(rax);
             });
    }

    // What a handler writes besides output and the stacks.
    enum class Writes { Nothing, CellA, Cells };

    // Everything in memory before the handler runs; after it, only the
    // registers a call keeps, and none that holds a cell it wrote.
    template <InstructionHandler HANDLER>
    void handler(uint32_t i, uint8_t a, uint8_t b, Writes writes) {
        storeDirty(nullptr);
        if (writes == Writes::Cells) forget();
        if (writes == Writes::CellA && regOf_[a] != NONE) unbind(regOf_[a]);
        for (int s = kept_; s < poolSize(); ++s) unbind(s);
        callOut<HANDLER>(i, a, b);
        testEax();
        jumpBack(NonZero, stopAt_);
    }

    // CountSteps: one instruction done; at the limit, stop here.
    void counted() {
        if (counting_) countStep();
    }
    void countStep() {
        dec(r15);
        const std::size_t more = jumpForward(NonZero);
        storeDirtyAside();
        jumpBack(limitAt_);
        land(more);
    }

    // Bounded: one more entry at a jump target or a return point; every
    // loop and every call passes one.
    void spend() {
        if (!bounded_) return;
        dec(r15);
        jumpBack(Zero, limitAt_);
    }

    bool hasTarget(uint8_t key) const { return jumpedTo_[key]; }
    // Whether the instruction at i is the LABEL that jumps to its key reach.
    bool isTarget(uint32_t i) const {
        const uint8_t key = CODE[i].arg1;
        return jumpedTo_[key] && LABELS[key] == static_cast<int32_t>(i);
    }
    const Cells* deadAt(uint8_t key) const { return optimise_ ? &dead_[key] : nullptr; }

    // --- loops -------------------------------------------------------------
    // After a jump target's LABEL, the cells that the code there reads (up to
    // a few) are loaded into registers of their own; jumps back to it from
    // code that has them in those registers, or in none, go past the loads
    // with the cells where they are, changed or not, so that a loop keeps
    // its cells in registers from one pass to the next.
    std::array<std::size_t, 256> loopAt_{};  // past the loads, or NOWHERE
    std::array<std::vector<std::pair<uint8_t, int>>, 256> loopCells_;  // cell, slot

    // The cells the straight code after the LABEL at i reads, not those it
    // overwrites first.
    std::vector<uint8_t> readAfter(uint32_t i, uint8_t key) const {
        std::vector<uint8_t> cells;
        Cells seen = dead_[key];
        const std::size_t most = static_cast<std::size_t>(poolSize()) - 3;
        auto read = [&](uint8_t x) {
            if (!seen.test(x) && cells.size() < most) cells.push_back(x);
            seen.set(x);
        };
        constexpr uint32_t LOOK_AHEAD = 48;
        for (uint32_t j = i + 1; j < LENCODE && j <= i + LOOK_AHEAD; ++j) {
            const Instruction in = CODE[j];
            switch (in.opcode) {
                case OP_ADD: case OP_SUB: case OP_MUL: case OP_XOR: case OP_AND: case OP_OR: case OP_GT: case OP_LT:
                case OP_GTE: case OP_LTE: case OP_EQ: case OP_NOTEQ: case OP_COP: case OP_DIV: case OP_MOD:
                    read(in.arg1);
                    read(in.arg2);
                    break;
                case OP_NOT: case OP_INCR: case OP_DECR: case OP_PRINT: case OP_PRINTNUM: case OP_PUSH: case OP_JUMP:
                    read(in.arg1);
                    break;
                case OP_SET: case OP_POP:
                    seen.set(in.arg1);
                    break;
                case OP_LABEL:
                    if (isTarget(j)) return cells;
                    break;
                default:
                    return cells;
            }
        }
        return cells;
    }

    void loopHead(uint32_t i, uint8_t key) {
        loopCells_[key].clear();
        int s = 0;
        for (const uint8_t x : readAfter(i, key)) {
            movzx(pool_[s], cellAt(x));
            slots_[s] = {x, true};  // from a jump back, newer than memory
            regOf_[x] = s;
            loopCells_[key].emplace_back(x, s++);
        }
        loopAt_[key] = getSize();
    }

    // Before a jump to the LABEL of `key`: memory as the code there wants it.
    // Into a loop head whose cells are each in its own register or in none,
    // those go into their registers, and only the other changed cells are
    // stored; else every changed cell is, but those the code there
    // overwrites first. Whether the jump goes past the loads (loopAt_).
    bool prepareJump(uint8_t key) {
        bool fits = optimise_ && loopAt_[key] != NOWHERE;
        if (fits) {
            pushHeld();
            for (const auto& [x, s] : loopCells_[key]) {
                if (regOf_[x] != NONE && regOf_[x] != s) fits = false;
            }
        }
        if (!fits) {
            storeDirty(deadAt(key));
            return false;
        }
        const Cells& dead = dead_[key];
        unsigned wanted = 0;
        for (const auto& [x, s] : loopCells_[key]) {
            wanted |= 1u << s;
            if (regOf_[x] == s) continue;
            if (slots_[s].cell != NONE) {
                // Stored even when the target overwrites it: the code that
                // goes on after a conditional jump may read it.
                if (slots_[s].dirty) mov(cellAt(slots_[s].cell), pool_[s].cvt8());
                unbind(s);
            }
            movzx(pool_[s], cellAt(x));
            slots_[s] = {x, false};
            regOf_[x] = s;
        }
        for (int s = 0; s < poolSize(); ++s) {
            Slot& slot = slots_[s];
            if ((wanted & (1u << s)) || slot.cell == NONE || !slot.dirty || dead.test(slot.cell)) continue;
            mov(cellAt(slot.cell), pool_[s].cvt8());
            slot.dirty = false;
        }
        return true;
    }

    // --- instructions ----------------------------------------------------

    template <typename Op>
    void binary(uint8_t a, uint8_t b, Op op) {
        const Reg32 rb = use(b);
        const Reg32 ra = use(a);
        op(ra, rb);
        changed(a);
    }

    // Cell b as what a byte operation reads: its register when it has one;
    // else memory, which then holds its value. One instruction either way,
    // where loading it first would be two, and no register is taken.
    template <typename Op>
    void withSource(uint8_t b, Op op) {
        if (regOf_[b] != NONE) {
            pinned_ |= 1u << regOf_[b];
            op(pool_[regOf_[b]].cvt8());
        } else {
            op(cellAt(b));
        }
    }
    // cell a := cell a OP cell b, on bytes.
    template <typename Op>
    void byteBinary(uint8_t a, uint8_t b, Op op) {
        const Xbyak::Reg8 ra = use(a).cvt8();
        withSource(b, [&](const Xbyak::Operand& source) { op(ra, source); });
        changed(a);
    }

    // The condition of the flags under which a comparison is true.
    static Condition truthOf(uint8_t op) {
        switch (op) {
            case OP_GT: return Above;
            case OP_LT: return Below;
            case OP_GTE: return AboveOrEqual;
            case OP_LTE: return BelowOrEqual;
            case OP_EQ: return Zero;
            default: return NonZero;
        }
    }
    // x86 conditions come in pairs that differ in their lowest bit.
    static Condition negated(Condition c) { return static_cast<Condition>(c ^ 1); }

    void setTruth(Condition c, const Xbyak::Reg8& r) {
        switch (c) {
            case Above: seta(r); break;
            case Below: setb(r); break;
            case AboveOrEqual: setae(r); break;
            case BelowOrEqual: setbe(r); break;
            case Zero: sete(r); break;
            case NonZero: setne(r); break;
        }
    }

    // A comparison (or NOT) at i whose cell the JUMP at i + 1 tests: both
    // become the flags and one conditional jump. Returns the instructions
    // done, 1 when there is no such JUMP.
    int truthAndJump(uint32_t i, uint8_t a, Condition truth) {
        const Instruction next = i + 1 < LENCODE ? CODE[i + 1] : Instruction{};
        const bool fused = optimise_ && i + 1 < LENCODE && next.opcode == OP_JUMP && next.arg1 == a &&
                           hasTarget(next.arg2);
        const bool needed = !fused || !(dead_[next.arg2].test(a) && overwrittenAfter(i + 1).test(a));
        if (needed) setTruth(truth, pool_[regOf_[a]].cvt8());
        changed(a);
        if (!fused) return 1;
        const bool loop = prepareJump(next.arg2);  // plain moves: the flags stay
        const Condition isFalse = negated(truth);  // JUMP jumps on 0
        jumpToTarget(next.arg2, &isFalse, loop);
        return 2;
    }

    // SET t, 0; ADD t, x; a comparison of t with y; JUMP t: how this machine
    // tests a cell without losing it. When both ways on overwrite t before
    // anything reads it, t is never written at all: x itself is compared with
    // y, and the jump taken on the flags. Returns whether it was so.
    bool copyCompareJump(uint32_t i, uint8_t t, uint8_t x) {
        if (i + 3 >= LENCODE) return false;
        const Instruction test = CODE[i + 2];
        const Instruction jump = CODE[i + 3];
        const bool comparison = test.opcode >= OP_GT && test.opcode <= OP_NOTEQ;
        if (!comparison || test.arg1 != t || test.arg2 == t) return false;
        if (jump.opcode != OP_JUMP || jump.arg1 != t || !hasTarget(jump.arg2)) return false;
        if (!dead_[jump.arg2].test(t) || !overwrittenAfter(i + 3).test(t)) return false;
        pushHeld();  // before the flags are set
        if (regOf_[t] != NONE) unbind(regOf_[t]);  // whatever it held is overwritten both ways
        const Xbyak::Reg8 rx = use(x).cvt8();
        withSource(test.arg2, [&](const Xbyak::Operand& ry) { cmp(rx, ry); });
        const bool loop = prepareJump(jump.arg2);  // plain moves: the flags stay
        const Condition isFalse = negated(truthOf(test.opcode));  // JUMP jumps on 0
        jumpToTarget(jump.arg2, &isFalse, loop);
        return true;
    }

    // --- output ------------------------------------------------------------

    // PRINT and PRINTNUM append to the output buffer themselves, as the
    // interpreter's do, with cells left in registers; only a buffer too full
    // for what they write calls out, to the same writing function as the
    // interpreter's. On a terminal, where a line feed writes the line out,
    // PRINT calls its handler.
    void print(uint32_t i, uint8_t a, uint8_t b, bool number) {
        if (!optimise_ || (!number && output::LINE_BY_LINE)) {
            if (number) handler<PRINTNUM>(i, a, b, Writes::Nothing);
            else handler<PRINT>(i, a, b, Writes::Nothing);
            return;
        }
        pushHeld();  // a failed write out stops the run, which leaves the stack as it is
        const Reg32 ra = use(a);  // the byte, zero-extended as every cell in a register is
        once(key(PrintHead, {number}), [&] {
            mov(rax, qword[at(&output::LENGTH)]);
            if (number) cmp(rax, static_cast<uint32_t>(output::CAPACITY - sizeof(output::Decimal)));
            else cmp(rax, static_cast<uint32_t>(output::CAPACITY - 1));
        });
        const std::size_t full = jumpForward(Above);
        once(key(PrintTail, {number, regOf_[a]}), [&] {
            if (number) {
                // The whole record, one word; its top byte is the length.
                static_assert(sizeof(output::Decimal) == 4 && offsetof(output::Decimal, length) == 3);
                mov(edx, dword[at(output::DECIMALS.data()) + ra.cvt64() * 4]);
                mov(dword[at(output::BUFFER) + rax], edx);
                shr(edx, 24);
                add(rax, rdx);
            } else {
                mov(byte[at(output::BUFFER) + rax], ra.cvt8());
                inc(rax);
            }
            mov(qword[at(&output::LENGTH)], rax);
        });
        sides_.push_back({number ? Side::Kind::PrintNumber : Side::Kind::Print, static_cast<int8_t>(regOf_[a]), a, b,
                          offset(full), offset(getSize()), i, keep(snapshot())});
    }

    // --- the stacks ------------------------------------------------------

    // Pushes the register of `slot` (a cell), or without one (NONE) the
    // index i, onto `stack`, as push() does: a byte while the array has room
    // and holds bytes, else pushGrowing on a side path.
    void pushInline(uint32_t i, Stack* stack, int slot, const Snapshot& snap) {
        const int which = stack == &CALLS;
        once(key(PushHead, {which}), [&] {
            mov(rax, qword[at(&stack->top)]);
            cmp(rax, qword[at(&stack->byteEnd)]);
        });
        const std::size_t full = jumpForward(AboveOrEqual);
        once(key(PushTail, {which, slot}), [&] {
            mov(byte[rax], pool_[slot].cvt8());
            inc(rax);
            mov(qword[at(&stack->top)], rax);
        });
        sides_.push_back({Side::Kind::Push, static_cast<int8_t>(slot), 0, 0, offset(full), offset(getSize()), i, keep(snap)});
    }

    // A CALL's own index onto CALLS, whose entries are 4 bytes: the shared
    // call of pushGrowing on a side path when the array is full.
    void pushCallIndex(uint32_t i) {
        once(key(CallHead, {}), [&] {
            mov(rax, qword[at(&CALLS.top)]);
            lea(rdx, ptr[rax + 4]);
            cmp(rdx, qword[at(&CALLS.wordEnd)]);
        });
        const std::size_t full = jumpForward(Above);
        put8(0xC7);  // mov dword [rax], i
        put8(0x00);
        put32(i);
        once(key(CallTail, {}), [&] { mov(qword[at(&CALLS.top)], rdx); });
        sides_.push_back({Side::Kind::CallSlow, NONE, 0, 0, offset(full), offset(getSize()), i, 0});
    }

    // Takes the top entry off `stack` when its entries are `width` bytes,
    // leaving rax at it; returns the jump to fill in for an empty stack (or
    // one of the other width).
    std::size_t popInline(Stack* stack, int width) {
        const int which = stack == &CALLS;
        once(key(PopHead, {which, width}), [&] {
            mov(rax, qword[at(&stack->top)]);
            cmp(rax, qword[at(width == 1 ? &stack->byteFloor : &stack->wordFloor)]);
        });
        const std::size_t empty = jumpForward(BelowOrEqual);
        once(key(PopTail, {which, width}), [&] {
            if (width == 1) dec(rax);
            else sub(rax, 4);
            mov(qword[at(&stack->top)], rax);
        });
        return empty;
    }

    // Values pushed onto the data stack but still held in registers, oldest
    // first: a POP takes the newest back with no code at all. They go onto
    // the stack, in order, before anything else can see it: a call out, a
    // jump, a division that may stop, the end (storeDirty does it).
    struct Held {
        int slot;
        uint32_t index;  // of the PUSH
    };
    std::vector<Held> heldValues_;
    unsigned held_ = 0;  // the slots of heldValues_
    static constexpr std::size_t MOST_HELD = 4;

    std::vector<Held> pushing_;  // pushHeld's, kept to spare allocations

    void pushHeld() {
        if (heldValues_.empty()) return;
        pushing_.swap(heldValues_);
        heldValues_.clear();
        for (const Held& h : pushing_) {
            pushInline(h.index, &STACK, h.slot, snapshot());  // the later ones are kept across a call
            held_ &= ~(1u << h.slot);
        }
    }

    void pushCell(uint32_t i, uint8_t a) {
        if (!optimise_) {
            use(a);
            pushInline(i, &STACK, regOf_[a], snapshot());
            return;
        }
        if (heldValues_.size() == MOST_HELD) pushHeld();
        const Reg32 ra = use(a);
        const int s = freeSlot();
        mov(pool_[s], ra);
        held_ |= 1u << s;
        heldValues_.push_back({s, i});
    }

    // An empty data stack: POP itself says so and stores its -1.
    void popCell(uint32_t i, uint8_t a, uint8_t b) {
        if (!heldValues_.empty()) {
            // The newest held value becomes cell a's register.
            const int s = heldValues_.back().slot;
            heldValues_.pop_back();
            held_ &= ~(1u << s);
            if (regOf_[a] != NONE) unbind(regOf_[a]);
            slots_[s] = {a, true};
            regOf_[a] = s;
            return;
        }
        const Reg32 ra = def(a);
        const std::size_t empty = popInline(&STACK, 1);
        once(key(PopLoad, {regOf_[a]}), [&] { movzx(ra, byte[rax]); });
        sides_.push_back({Side::Kind::Pop, static_cast<int8_t>(regOf_[a]), a, b, offset(empty), offset(getSize()), i,
                          keep(snapshot(a))});
    }

    void divide(uint32_t i, uint8_t a, uint8_t b, bool remainder) {
        pushHeld();  // the stack is seen if it stops
        const Reg32 rb = use(b);
        const Reg32 ra = use(a);
        once(key(TestCell, {regOf_[b]}), [&] { test(rb.cvt8(), rb.cvt8()); });
        const std::size_t nonZero = jumpForward(NonZero);
        // The handler reports the division by zero at this index, and stops.
        const Snapshot snap = snapshot();
        once(key(StoreAside, {}, &snap), [&] { storeDirtyAside(); });
        if (remainder) callOut<MOD>(i, a, b);
        else callOut<DIV>(i, a, b);
        jumpBack(stopAt_);
        land(nonZero);
        once(key(Divide, {regOf_[a], regOf_[b], remainder}), [&] {
            mov(eax, ra);
            xor_(edx, edx);
            div(rb);
            mov(ra, remainder ? edx : eax);
        });
        changed(a);
    }

    // Compiles the instruction at i, and the next with it when they make
    // one of the fused forms; returns how many instructions it did.
    int instruction(uint32_t i) {
        const Instruction in = CODE[i];
        const uint8_t a = in.arg1;
        const uint8_t b = in.arg2;
        int done = 1;
        // A JUMP pushes held values before it tests; when it is fused with
        // the comparison before it, that has to come before the comparison.
        if (i + 1 < LENCODE && CODE[i + 1].opcode == OP_JUMP) pushHeld();
        switch (static_cast<Opcode>(in.opcode)) {
            case OP_ADD: byteBinary(a, b, [&](const Xbyak::Reg8& ra, const Xbyak::Operand& rb) { add(ra, rb); }); break;
            case OP_SUB: byteBinary(a, b, [&](const Xbyak::Reg8& ra, const Xbyak::Operand& rb) { sub(ra, rb); }); break;
            case OP_MUL:
                binary(a, b, [&](Reg32 ra, Reg32 rb) {
                    imul(ra, rb);
                    movzx(ra, ra.cvt8());
                });
                break;
            case OP_DIV: divide(i, a, b, false); break;
            case OP_MOD: divide(i, a, b, true); break;
            case OP_PRINTNUM: print(i, a, b, true); break;
            case OP_PRINT: print(i, a, b, false); break;
            case OP_SET:
                if (optimise_ && b == 0 && i + 1 < LENCODE && CODE[i + 1].opcode == OP_ADD && CODE[i + 1].arg1 == a &&
                    CODE[i + 1].arg2 != a) {
                    if (copyCompareJump(i, a, CODE[i + 1].arg2)) return 4;
                    // SET t, 0 then ADD t, x: t := x.
                    const Reg32 rx = use(CODE[i + 1].arg2);
                    mov(def(a), rx);
                    done = 2;
                } else {
                    mov(def(a), b);
                }
                break;
            case OP_COP: {
                // The cell written is known only when it runs: memory is
                // brought up to date first.
                const Reg32 ra = use(a);
                const Reg32 rb = use(b);
                storeDirty(nullptr);
                movzx(eax, byte[rbx + ra.cvt64() - 128]);
                mov(byte[rbx + rb.cvt64() - 128], al);
                // Any of the cells in registers may be the one written: all
                // are read again, and stay where they are.
                for (int s = 0; s < poolSize(); ++s) {
                    if (slots_[s].cell != NONE) movzx(pool_[s], cellAt(slots_[s].cell));
                }
                break;
            }
            case OP_INPUT: handler<INPUT>(i, a, b, Writes::Cells); break;
            case OP_INPUTNUM: handler<INPUTNUM>(i, a, b, Writes::CellA); break;
            case OP_PUSH: pushCell(i, a); break;
            case OP_POP: popCell(i, a, b); break;
            case OP_LABEL:
                if (isTarget(i)) {
                    storeDirty(deadAt(a));
                    forget();
                    counted();
                    targetAt_[a] = getSize();
                    if (optimise_ && loopHead_[a]) loopHead(i, a);
                    spend();
                    return 1;
                }
                break;
            case OP_GOTO:
                if (hasTarget(a)) {
                    const bool loop = prepareJump(a);
                    counted();
                    jumpToTarget(a, nullptr, loop);
                    forget();
                    transferred_ = true;
                    return 1;
                }
                break;
            case OP_GT: case OP_LT: case OP_GTE: case OP_LTE: case OP_EQ: case OP_NOTEQ: {
                const Xbyak::Reg8 ra = use(a).cvt8();
                withSource(b, [&](const Xbyak::Operand& rb) { cmp(ra, rb); });
                done = truthAndJump(i, a, truthOf(in.opcode));
                if (done == 2) return 2;
                break;
            }
            case OP_AND:
                binary(a, b, [&](Reg32 ra, Reg32 rb) {
                    test(ra.cvt8(), ra.cvt8());
                    setne(al);
                    test(rb.cvt8(), rb.cvt8());
                    setne(cl);
                    and_(al, cl);
                    movzx(ra, al);
                });
                break;
            case OP_OR:
                byteBinary(a, b, [&](const Xbyak::Reg8& ra, const Xbyak::Operand& rb) {
                    or_(ra, rb);
                    setne(ra);
                });
                break;
            case OP_XOR: byteBinary(a, b, [&](const Xbyak::Reg8& ra, const Xbyak::Operand& rb) { xor_(ra, rb); }); break;
            case OP_NOT: {
                const Reg32 ra = use(a);
                test(ra.cvt8(), ra.cvt8());
                done = truthAndJump(i, a, Zero);
                if (done == 2) return 2;
                break;
            }
            case OP_JUMP:
                if (hasTarget(b)) {
                    pushHeld();  // before the flags are set
                    const Reg32 ra = use(a);
                    const Condition zero = Zero;
                    if (optimise_) {
                        // Plain moves after the test: the flags stay.
                        test(ra.cvt8(), ra.cvt8());
                        jumpToTarget(b, &zero, prepareJump(b));
                        return 1;
                    }
                    storeDirty(deadAt(b));
                    counted();
                    test(ra.cvt8(), ra.cvt8());
                    jumpToTarget(b, &zero);
                    return 1;
                }
                break;
            case OP_CALL:
                // Its own index goes on the call stack, label or no label.
                storeDirty(nullptr);
                forget();
                pushCallIndex(i);
                counted();
                if (hasTarget(a)) jumpToTarget(a, nullptr);
                regionCalls_.emplace_back(i, getSize());
                spend();
                return 1;
            case OP_RETURN: {
                // With no call pending, RETURN itself ends the run.
                storeDirty(nullptr);
                forget();
                const std::size_t none = popInline(&CALLS, 4);
                counted();
                // After a CALL not compiled, the run goes on in the interpreter.
                once(key(ReturnJump, {}), [&] {
                    movsxd(rax, dword[rax]);
                    mov(rdx, reinterpret_cast<uintptr_t>(returnAt_));
                    jmp(qword[rdx + rax * 8]);
                });
                sides_.push_back({Side::Kind::Return, NONE, 0, 0, offset(none), 0, i, 0});
                transferred_ = true;
                return 1;
            }
            case OP_INCR: {
                const Reg32 ra = use(a);
                add(ra.cvt8(), b);
                changed(a);
                break;
            }
            case OP_DECR: {
                const Reg32 ra = use(a);
                sub(ra.cvt8(), b);
                changed(a);
                break;
            }
            case OP_RAND: handler<RAND>(i, a, b, Writes::CellA); break;
            case OP_SETCHUNK: {
                const Reg32 ra = use(a);
                storeDirty(nullptr);
                movzx(eax, ra.cvt8());
                forget();
                mov(byte[at(&CHUNK)], al);
                shl(eax, 8);
                lea(rax, ptr[at(MEMOIRE.data()) + rax]);
                mov(qword[at(&CELLS)], rax);
                lea(rbx, ptr[rax + 128]);
                break;
            }
        }
        counted();
        return done;
    }
};

// The buffer the code goes into: reserved whole, only the pages written
// take memory.
struct CodeBuffer {
    uint8_t* at = nullptr;
    std::size_t size = 0;

    explicit CodeBuffer(std::size_t bytes) {
        void* const mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        at = static_cast<uint8_t*>(mapped);
        size = bytes;
    }
    CodeBuffer(const CodeBuffer&) = delete;
    CodeBuffer& operator=(const CodeBuffer&) = delete;
    ~CodeBuffer() { ::munmap(at, size); }
};

// The current native program: how it is made, and what of it is compiled.
struct Native {
    NativeMode mode = NativeMode::Fast;
    uint64_t budget = 0;
    NativeTiers tiers{};
    std::array<uint32_t, 256> waits{};                 // arrivals at each key's target before it is compiled
    std::unordered_map<uint32_t, uint32_t> continues;  // the same at each place where a region was cut short
    bool failed = false;                               // no code to be had: everything is interpreted
    std::unique_ptr<const uint8_t*[], FreeTable> returnAt;  // where each CALL's RETURN goes on
    std::unique_ptr<CodeBuffer> buffer;                // (the compiler goes first)
    std::unique_ptr<Compiler> compiler;
};
// Never freed at the end: it goes with the process.
Native* NATIVE = nullptr;

// The compiler, made when something is first compiled; null when it cannot be.
Compiler* compiler() {
    Native& n = *NATIVE;
    if (n.compiler != nullptr || n.failed) return n.compiler.get();
    try {
        // Room for the code of the longest instructions, all of them.
        const std::size_t wanted = std::size_t{LENCODE} * 96 + (std::size_t{1} << 20);
        const std::size_t bytes = (std::min(wanted, n.tiers.codeLimit) + 4095) / 4096 * 4096;
        n.buffer = std::make_unique<CodeBuffer>(bytes);
        n.returnAt.reset(static_cast<const uint8_t**>(std::calloc(std::size_t{LENCODE} + 1, sizeof(const uint8_t*))));
        if (n.returnAt == nullptr) throw std::bad_alloc();
        n.compiler = std::make_unique<Compiler>(n.buffer->at, n.buffer->size, n.mode, n.returnAt.get());
        return n.compiler.get();
    } catch (const Xbyak::Error&) {
    } catch (const std::bad_alloc&) {
    }
    n.compiler.reset();
    n.buffer.reset();
    n.returnAt.reset();
    n.failed = true;
    return nullptr;
}

// Runs compiled code from `entry` until it leaves for the interpreter:
// the index where the interpreter goes on (LENCODE: the run is over).
int64_t runFrom(std::size_t entry) {
    Native& n = *NATIVE;
    Compiler& c = *n.compiler;
    for (;;) {
#ifdef B21_COUNT_STEPS
        if (n.mode == NativeMode::CountSteps) REMAINING = STEP_LIMIT - STEPS;
#endif
        const int result = c.enter(entry);
#ifdef B21_COUNT_STEPS
        if (n.mode == NativeMode::CountSteps) STEPS = STEP_LIMIT - REMAINING;
#endif
        switch (result) {
            case EXIT_END: return LENCODE;
            case EXIT_STOP: {
                std::exception_ptr stop = std::move(PENDING);
                PENDING = nullptr;
                std::rethrow_exception(stop);
            }
            case EXIT_LIMIT: halt(StopReason::StepLimit, 0);
            case EXIT_LEAVE: return EXIT_INDEX;
            default: {
                // The rest of a region cut short: compiled once reached often enough.
                const uint32_t index = EXIT_INDEX;
                const uint32_t threshold = (n.tiers.threshold + 3) / 4;
                uint32_t& wait = n.continues.try_emplace(index, threshold).first->second;
                if (wait > 1) {
                    --wait;
                    return index;
                }
                if (!c.region(index, n.tiers.regionLength)) return index;
                entry = c.entryOf(index);
            }
        }
    }
}

// ENTER_NATIVE: the interpreter has come to `index`, after the first LABEL
// of its key.
int64_t offered(uint32_t index) {
    Native& n = *NATIVE;
    const uint8_t key = CODE[index - 1].arg1;
    if (n.waits[key] > 1) {
        --n.waits[key];
        return NATIVE_NOT_YET;
    }
    Compiler* const c = compiler();
    if (c == nullptr || !c->isJumpTarget(key)) return NATIVE_NEVER;
    if (c->targetOf(key) == Compiler::NOWHERE && !c->region(static_cast<uint32_t>(LABELS[key]), n.tiers.regionLength)) {
        return NATIVE_NEVER;
    }
    return runFrom(c->targetOf(key));
}

}  // namespace

bool compileProgram(NativeMode mode, uint64_t budget, NativeTiers tiers) {
    delete NATIVE;
    NATIVE = nullptr;
#ifndef B21_COUNT_STEPS
    if (mode == NativeMode::CountSteps) return false;
#endif
    auto native = std::make_unique<Native>();
    native->mode = mode;
    native->budget = budget;
    tiers.codeLimit = std::min(tiers.codeLimit, MOST_CODE);
    native->tiers = tiers;
    native->waits.fill(tiers.threshold);
    NATIVE = native.release();
    return true;
}

void runCompiled() {
    if (NATIVE->mode == NativeMode::Bounded) REMAINING = NATIVE->budget;
    struct Offering {
        Offering() { ENTER_NATIVE = offered; }
        ~Offering() { ENTER_NATIVE = nullptr; }
    } offering;
    uint32_t from = 0;
    if (NATIVE->tiers.threshold == 0) {
        // Compiled from the first instruction on.
        Compiler* const c = compiler();
        if (c != nullptr && c->region(0, NATIVE->tiers.regionLength)) from = static_cast<uint32_t>(runFrom(c->entryOf(0)));
    }
    if (from < LENCODE) run(from);
}

bool nativeCodeFull() { return NATIVE != nullptr && NATIVE->compiler != nullptr && NATIVE->compiler->full(); }

bool nativeEnabled() {
    const char* setting = std::getenv("B21_JIT");
    return setting == nullptr || std::strcmp(setting, "0") != 0;
}

#else  // no native code here

bool nativeEnabled() { return false; }
bool nativeCodeFull() { return false; }
bool compileProgram(NativeMode, uint64_t, NativeTiers) { return false; }
void runCompiled() {}
std::unique_ptr<NativeEngine> nativeEngineFor(Machine&, NativeMode, uint64_t, NativeTiers) { return nullptr; }

#endif

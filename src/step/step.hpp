// The stepping engine: runs the loaded program one instruction at a time on
// the machine's own state, tells why a run stopped, shows what each
// instruction changed, and keeps an undo log so that steps can be taken back
// exactly. A debugger, the fuzz target and any other front end share it;
// `b21` keeps its own fast loop, run(), and pays nothing for this.
//
// Use: load the program into a machine (Machine::load); make a Stepper over
// it; start(seed); then step(), resume() and stepBack() as needed.
//
//     Stepper engine(machine);
//     engine.start(42);
//     while (engine.step() == StopKind::None) show(engine.changes());
//
// Any number of steppers live at once, each over its own machine: while one
// lives it is where its machine's INPUT, INPUTNUM and RAND get their lines
// and draws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vm/console.hpp"
#include "vm/machine.hpp"
#include "vm/stop.hpp"
#include "support/seeded_random.hpp"

struct CellChange {
    uint16_t index;  // in MEMOIRE
    uint8_t before;
    uint8_t after;
};

// Everything one instruction changed.
struct Changes {
    uint32_t index = 0;                  // the instruction that ran
    int32_t pointerAfter = 0;            // the next one to run (LENCODE after the last)
    uint8_t chunkBefore = 0, chunkAfter = 0;
    std::vector<CellChange> cells;       // in the order of MEMOIRE
    std::optional<int32_t> pushed;       // onto the data stack
    std::optional<int32_t> popped;       // from the data stack
    std::optional<int32_t> called;       // pushed onto the call stack (the CALL's index)
    std::optional<int32_t> returned;     // popped from the call stack
    std::string output;                  // bytes written, messages included
    std::optional<std::string> lineRead; // the line INPUT or INPUTNUM consumed
    std::optional<int> draw;             // the draw RAND took
};

class Stepper {
public:
    // Keeps the last historyLimit instructions for stepBack().
    explicit Stepper(Machine& machine, std::size_t historyLimit = 1'000'000);
    ~Stepper();
    Stepper(const Stepper&) = delete;
    Stepper& operator=(const Stepper&) = delete;

    // The start state: every cell 0, chunk 0, POINTER 0, both stacks empty,
    // no history; RAND seeded with seed; lines and draws of an earlier run
    // forgotten. Lines come from `lines` (standard input when null).
    void start(unsigned seed, LineSource* lines = nullptr);
    // The start state again. RAND is seeded again, so its draws repeat. The
    // lines read so far are replayed while the history still reaches back to
    // the start; once it has let go of its oldest steps (or keeps none) they
    // are gone, and the run reads on from the source.
    void restart();

    // Runs the instruction at POINTER. None: the machine can go on. End,
    // Return, Error: this instruction ended the run. Watch: it changed a
    // watched cell. StepLimit: the limit has been reached (nothing ran when
    // it already had). InputNeeded: nothing ran, the instruction reads a
    // line and the source has none yet (or its read was interrupted by a
    // signal, see ReadInterrupted); supply one and step again. After
    // the end every call returns the final stop again and runs nothing.
    Stop step();

    // Steps until a stop: any of step()'s, a breakpoint on the next
    // instruction (not the one the run starts on, so that a run can leave a
    // breakpoint), or `until` saying yes after a step (then None).
    Stop resume(const std::function<bool()>& until = {});

    // Runs one instruction; a CALL is run on until it returns (a debugger's
    // "next"). Any of resume()'s stops ends it sooner, and `until` saying
    // yes after a step too (then None).
    Stop stepOver(const std::function<bool()>& until = {});

    // Takes back the last instruction run: cells, chunk, POINTER and both
    // stacks as they were before it; the line it read and the draw it took
    // are kept and given again when it runs once more; output stays
    // written. changes() then describes the instruction taken back. False,
    // and nothing done, when the history is empty.
    bool stepBack();
    // Takes back one instruction; a RETURN with its whole call, back to the
    // CALL (a debugger's "reverse-next"). False when the history ran out
    // first, the machine then as far back as the history reached.
    bool stepBackOver();
    // The instruction stepBack() would take back (edits passed over), and
    // whether it was a CALL or a RETURN; nothing when the history is empty.
    struct Taken {
        uint32_t index;
        bool called;
        bool returned;
    };
    std::optional<Taken> lastTaken() const;

    // What the last instruction run (or taken back) changed.
    const Changes& changes() const { return changes_; }
    // Called after every instruction run by step() and resume().
    void observe(std::function<void(const Changes&)> observer) { observer_ = std::move(observer); }

    // Instructions run since the start (less those taken back).
    uint64_t steps() const { return steps_; }
    // Stop with StepLimit once this many have run.
    void setStepLimit(uint64_t limit) { stepLimit_ = limit; }
    // Instructions the history can take back (edits apart).
    std::size_t historySize() const { return history_.size() - edits_; }
    std::size_t historyLimit() const { return historyLimit_; }
    // Lines and draws held for replay: only those the history can still go
    // back to (and, while it reaches the start, the lines since the start).
    std::size_t linesHeld() const { return lines_.size(); }
    std::size_t drawsHeld() const { return draws_.size(); }
    // Changes a cell from outside (a debugger's set var), keeping the
    // history: taking back the instruction run before the change undoes the
    // change too, so that every state gone back to is one the run had.
    void edit(uint16_t cellIndex, uint8_t value);

    // The final stop (End, Return, Error) once the run has ended, else None;
    // the status a command-line run ends with; the error's message.
    StopKind finished() const { return finished_; }
    int status() const { return status_; }
    const std::string& message() const { return message_; }

    // Depths of the data stack and of the call stack.
    std::size_t dataDepth() const { return dataDepth_; }
    std::size_t callDepth() const { return callDepth_; }

    void setBreakpoint(uint32_t index, bool on);
    bool breakpointAt(int64_t index) const;
    void setWatch(uint16_t cellIndex, bool on);
    bool watched(uint16_t cellIndex) const { return watched_[cellIndex]; }

private:
    // One instruction of history: what to put back. 16 bytes, plus 4 for
    // each cell it changed.
    struct Undo {
        int32_t pointer;     // POINTER before
        int32_t popped;      // a value popped, to push back
        uint16_t cells;      // how many entries of cellLog_ belong to it
        uint8_t chunk;       // CHUNK before
        uint8_t flags;       // what happened to the stacks; the run's end
        uint8_t lines;       // lines read
        uint8_t draws;       // draws taken
    };
    enum : uint8_t { DataPush = 1, DataPop = 2, CallPush = 4, CallPop = 8, Ended = 16, Edit = 32 };

    class ReplayedLines : public LineSource {
    public:
        explicit ReplayedLines(Stepper& owner) : owner_(owner) {}
        bool ready() override;
        std::string read() override;

    private:
        Stepper& owner_;
    };
    static int draw(void* stepper);

    bool readsLine(uint32_t index) const;
    void record(const Undo& undo);
    void setChunk(uint8_t chunk);

    std::size_t historyLimit_;
    std::deque<Undo> history_;
    std::deque<uint32_t> cellLog_;  // cell index << 8 | value before
    std::size_t edits_ = 0;         // entries of history_ that are edits

    // Lines read and draws taken, numbered from the start of the run; the
    // deques hold those from number *Base_ on. *Used_ counts those the
    // machine has consumed; the rest were taken back and wait to be replayed.
    void forget();
    const std::string& line(std::size_t number) const { return lines_[number - linesBase_]; }
    int drawn(std::size_t number) const { return draws_[number - drawsBase_]; }
    std::deque<std::string> lines_;
    std::size_t linesBase_ = 0, linesUsed_ = 0;
    std::deque<int> draws_;
    std::size_t drawsBase_ = 0, drawsUsed_ = 0;
    // The first line and draw that the oldest step of the history consumed,
    // and whether that step is the run's first.
    std::size_t historyLines_ = 0, historyDraws_ = 0;
    bool historyFromStart_ = true;
    unsigned seed_ = 0;
    SeededRandom random_;             // where the draws come from: the same for a seed everywhere
    LineSource* source_ = nullptr;
    ReplayedLines replay_{*this};
    Machine& m_;
    DrawSource previousDraw_;

    Changes changes_;
    std::function<void(const Changes&)> observer_;
    uint64_t steps_ = 0;
    uint64_t stepLimit_ = UINT64_MAX;
    StopKind finished_ = StopKind::None;
    int status_ = 0;
    std::string message_;
    std::size_t dataDepth_ = 0;
    std::size_t callDepth_ = 0;
    std::vector<bool> breakpoints_;
    std::vector<bool> watched_;
    bool anyWatch_ = false;
};

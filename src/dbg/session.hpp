// A debugging session: the program, the machine it is loaded in and the
// engine that runs it, breakpoints, watches and displays, and the commands that work on them (their table is
// in commands.hpp). What the session says goes, a line at a time, to its
// output: standard error for b21dbg.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbg/commands.hpp"
#include "dbg/input.hpp"
#include "dbg/location.hpp"
#include "dbg/program.hpp"
#include "step/step.hpp"
#include "vm/machine.hpp"

namespace dbg {

class Tracer;

// A breakpoint with several places is one entry per place, with one number.
struct Breakpoint {
    int number;
    bool watch;      // a watch on a cell, else a breakpoint
    uint32_t index;  // instruction, or cell
    bool temporary;
    std::string what;  // where it is, or the cell as shown
    uint64_t hits = 0;
};

struct Displayed {
    int number;
    CellRef cell;
};

class Session {
public:
    using Output = std::function<void(std::string_view line)>;

    // The machine holds the program, loaded. `historyLimit` as the
    // engine's; the output gets each line without its line end.
    Session(DebuggedProgram program, std::unique_ptr<Machine> machine, std::size_t historyLimit, Output output);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const DebuggedProgram& program() const { return program_; }
    Machine& machine() { return *machine_; }
    Stepper& engine() { return engine_; }
    // Where each run of the program gets its draws and, unless `run < FILE`
    // says otherwise, its lines (standard input when null).
    void start(unsigned seed, LineSource* lines);
    // The trace, written out at each stop (none when null).
    void setTracer(Tracer* tracer) { tracer_ = tracer; }

    // Runs commands until quit, the end of the commands or a signal that
    // ends the session.
    void commands(const CommandSource& next);
    // One command line; an empty one repeats the last.
    void execute(const std::string& line);
    bool ended() const { return quit_; }
    // The last run's: the program's status once it has ended, 3 when the
    // step limit stopped it, else 0.
    int status() const;

private:
    friend const CommandTable& commandTable();

    void say(const std::string& text) { output_(text); }
    void report(const Stop& stop);
    void showWhere();
    void showDisplays();
    // The places a location means, or nothing after saying why.
    std::vector<uint32_t> placesOf(std::string_view text);
    std::optional<Cell> cellOf(std::string_view text);
    // Runs on, until `until` says yes after a step, a stop, or a Ctrl-C or
    // a signal that ends the session.
    Stop go(const std::function<bool()>& until = {});
    // Says so after a Ctrl-C; one at a read of the terminal leaves the
    // program before that read (None).
    Stop afterInterrupt(const Stop& stop);
    void syncBreakpoints();
    void reverse(std::string_view how, uint64_t count = 1);
    // The lines said when breakpoints or watches are met: the breakpoints
    // at an instruction (`hit`: counted as hits, going forward), a watch's
    // change and how it was met.
    void sayBreakpointsAt(uint32_t index, bool hit);
    void sayWatchHit(const Breakpoint& watch, uint8_t from, uint8_t to, const std::string& how);

    // The commands, each as the table names it.
    void quit(const CommandLine&);
    void help(const CommandLine&);
    void run(const CommandLine&);
    void continueRun(const CommandLine&);
    void step(const CommandLine&);
    void next(const CommandLine&);
    void finish(const CommandLine&);
    void until(const CommandLine&);
    void addBreakpoint(const CommandLine&);
    void addTemporaryBreakpoint(const CommandLine&);
    void watch(const CommandLine&);
    void deleteBreakpoints(const CommandLine&);
    void info(const CommandLine&);
    void print(const CommandLine&);
    void set(const CommandLine&);
    void examine(const CommandLine&);
    void backtrace(const CommandLine&);
    void stack(const CommandLine&);
    void list(const CommandLine&);
    void display(const CommandLine&);
    void undisplay(const CommandLine&);
    void reverseStep(const CommandLine&);
    void reverseNext(const CommandLine&);
    void reverseContinue(const CommandLine&);
    void breakAt(std::string_view location, bool temporary);

    // `info` SUBJECT.
    void infoBreakpoints();
    void infoRegisters();
    void infoLine();
    void infoDisplay();

    DebuggedProgram program_;
    std::unique_ptr<Machine> machine_;
    Machine& m_;  // *machine_
    Stepper engine_;
    Output output_;
    Tracer* tracer_ = nullptr;
    unsigned seed_ = 0;
    StopKind lastStop_ = StopKind::None;
    std::string redirect_;  // run < FILE: the file, for every later run too
    std::unique_ptr<FileLines> redirected_;
    std::vector<Breakpoint> breakpoints_;
    std::vector<Displayed> displays_;
    int nextNumber_ = 1;
    int nextDisplay_ = 1;
    bool quit_ = false;
    std::string last_;
};

}  // namespace dbg

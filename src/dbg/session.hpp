// A debugging session: the program, the machine it is loaded in and the
// engine that runs it, breakpoints, watches and displays, and the commands that work on them (their table is
// in commands.hpp). What the session says goes, a line at a time, to its
// output: standard error for b21dbg.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cond/condition.hpp"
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
};

// What belongs to a breakpoint's number, whatever its places: whether a run
// that comes by stops (its condition, ignore count and hits), and the
// commands run when it does.
struct BreakSettings {
    BreakRule rule;
    std::vector<std::string> commands;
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
    // `terminal`: they are typed, and a breakpoint's commands are asked for
    // as gdb asks.
    void commands(const CommandSource& next, bool terminal = false);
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
    // Whether a stop at a breakpoint or a watch is one to run past: no
    // breakpoint at this instruction (no watch on the cells just changed)
    // has its condition hold and its ignore count used up. Those that stop
    // the run are kept in hit_.
    bool passes(const Stop& stop);
    // Runs the commands of the breakpoints that stopped the run, gdb's way:
    // a command that runs the program ends its list, and the commands of
    // where it stops come next.
    void runBreakpointCommands();
    // After a stop: the commands of the breakpoints in hit_ to run (none
    // unless `atBreakpoint`), and the temporary ones among them deleted.
    void takeCommands(bool atBreakpoint);
    bool silent() const;
    bool hitNow(int number) const { return std::find(hit_.begin(), hit_.end(), number) != hit_.end(); }
    // The breakpoint or watch numbered by `text`, or null after saying so.
    BreakSettings* settingsOf(std::string_view text);
    // Splits "LOCATION if COND"; false after saying why COND is no condition.
    bool withCondition(std::string_view text, std::string_view& before, std::optional<Condition>& condition);
    void reverse(std::string_view how, uint64_t count = 1);
    // The lines said when breakpoints or watches stop the run: those of hit_
    // at an instruction, a watch's change and how it was met.
    void sayBreakpointsAt(uint32_t index);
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
    void condition(const CommandLine&);
    void ignore(const CommandLine&);
    void breakpointCommands(const CommandLine&);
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
    std::map<int, BreakSettings> settings_;
    std::vector<int> hit_;           // the numbers that stopped the run last
    std::vector<std::string> todo_;  // the commands of the last stop, still to run
    bool runningCommands_ = false;
    uint64_t moves_ = 0;             // stops reported, forward or back
    const CommandSource* source_ = nullptr;  // where commands come from now
    bool terminal_ = false;
    int lastSet_ = 0;                // the last breakpoint or watch set, for `commands`
    std::vector<Displayed> displays_;
    int nextNumber_ = 1;
    int nextDisplay_ = 1;
    bool quit_ = false;
    std::string last_;
};

}  // namespace dbg

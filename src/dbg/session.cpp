/*
 * Runs a debugging session. Lines from a CommandSource go through execute to the handler that
 * commandTable gives for their first word, and those handlers drive the Stepper engine over the
 * machine. Each stop the engine makes goes through passes, which goes on when no breakpoint or
 * watch rule holds. Otherwise report says why the run stopped, shows the displays and runs the
 * commands of the breakpoints hit. breakpoints_ has one entry per place, with the entries of one
 * number side by side, and settings_ one entry per number; syncBreakpoints copies the places to
 * the engine after a removal.
 */
#include "dbg/session.hpp"

#include <algorithm>
#include <climits>

#include "asm/assembler.hpp"
#include "dbg/describe.hpp"
#include "dbg/signals.hpp"
#include "dbg/text.hpp"
#include "isa/codec.hpp"
#include "vm/stack.hpp"

namespace dbg {

// m_ and engine_ refer to the machine that machine_ owns, so the session keeps it for its whole
// life.
Session::Session(DebuggedProgram program, std::unique_ptr<Machine> machine, std::size_t historyLimit, Output output)
    : program_(std::move(program)),
      machine_(std::move(machine)),
      m_(*machine_),
      engine_(m_, historyLimit),
      output_(std::move(output)) {}

void Session::start(unsigned seed, LineSource* lines) {
    // The seed is kept for each later `run < FILE`, which starts the engine again with it.
    seed_ = seed;
    engine_.start(seed, lines);
}

int Session::status() const {
    // A finished program gives its own status. A run left at the step limit gives 3, and anything
    // else gives 0.
    if (engine_.finished() != StopKind::None) return engine_.status();
    return lastStop_ == StopKind::StepLimit ? 3 : 0;
}

void Session::commands(const CommandSource& next, bool terminal) {
    // The current source and terminal flag are saved and put back at the end, so a nested call
    // leaves them as they were. breakpointCommands reads its lists from source_.
    const CommandSource* outer = source_;
    const bool outerTerminal = terminal_;
    source_ = &next;
    terminal_ = terminal;
    while (!quit_ && signals::ending() == 0) {
        const std::optional<std::string> line = next(PROMPT);
        if (!line || signals::ending() != 0) break;
        // Sources keep a line to at most one byte over the limit, so a longer line is seen here
        // and dropped whole.
        if (line->size() > COMMAND_MAX_BYTES) {
            say("command too long (over " + std::to_string(COMMAND_MAX_BYTES) + " bytes): ignored");
            continue;
        }
        execute(*line);
    }
    source_ = outer;
    terminal_ = outerTerminal;
}

void Session::execute(const std::string& input) {
    // A Ctrl-C from before this command (at the prompt) cuts none of its reads.
    signals::clearInterrupt();
    std::string line(trim(input));
    // An empty line repeats the last command as it was written. last_ is set before the lookup, so
    // even an unknown command repeats.
    if (line.empty()) line = last_;
    if (line.empty()) return;
    last_ = line;
    const std::string_view text = line;
    // The name runs to the first blank, and the handler gets it with the trimmed rest: "break
    // fact.asm:7" gives name "break" and rest "fact.asm:7".
    const std::string_view name = text.substr(0, text.find_first_of(" \t\v\f"));
    const Command* command = commandTable().find(name);
    if (command == nullptr) return say("unknown command \"" + std::string(name) + "\"; try \"help\"");
    (this->*command->handler)({name, trim(text.substr(name.size()))});
}

// --- what a stop shows ----------------------------------------------------

std::vector<uint32_t> Session::placesOf(std::string_view text) {
    // An empty vector means the location failed, after saying why. A note about a moved line is
    // said before the places are used.
    const Result<Location> location = parseLocation(text);
    if (!location) {
        say(location.error());
        return {};
    }
    const Result<Places> places = resolve(*location, program_, m_.CODE, m_.LABELS);
    if (!places) {
        say(places.error());
        return {};
    }
    if (!places->note.empty()) say(places->note);
    return places->at;
}

std::optional<Cell> Session::cellOf(std::string_view text) {
    const Result<CellRef> ref = parseCell(text);
    // A parse failure is carried over as a resolve failure, so that one message path serves both.
    const Result<Cell> cell = ref ? resolve(*ref, program_, m_.CHUNK) : Result<Cell>::failure(ref.error());
    if (!cell) {
        say(cell.error());
        return std::nullopt;
    }
    return *cell;
}

void Session::showWhere() {
    if (engine_.finished() != StopKind::None || static_cast<uint32_t>(m_.POINTER) >= program_.size()) return;
    say("at " + program_.where(m_.POINTER));
}

void Session::showDisplays() {
    for (const Displayed& d : displays_) {
        // Each display is resolved anew, so a position or a name follows the current chunk.
        if (const Result<Cell> cell = resolve(d.cell, program_, m_.CHUNK)) {
            say(std::to_string(d.number) + ": " + cell->shown + " = " + std::to_string(m_.MEMOIRE[cell->index]));
        } else {
            say(cell.error());
        }
    }
}

void Session::sayBreakpointsAt(uint32_t index) {
    for (const Breakpoint& b : breakpoints_) {
        // Watches share this list but are skipped here; only numbers that hitNow accepts are
        // named.
        if (!b.watch && b.index == index && hitNow(b.number)) {
            say(std::string(b.temporary ? "Temporary breakpoint " : "Breakpoint ") + std::to_string(b.number) + ", " +
                program_.where(index));
        }
    }
}

void Session::sayWatchHit(const Breakpoint& watch, uint8_t from, uint8_t to, const std::string& how) {
    say("Watchpoint " + std::to_string(watch.number) + ": " + watch.what + ": " + std::to_string(from) + " -> " +
        std::to_string(to) + ", " + how);
}

void Session::report(const Stop& stop) {
    lastStop_ = stop.kind;
    // moves_ counts each stop reported, so runBreakpointCommands can tell when one of its commands
    // moved the run.
    ++moves_;
    signals::deliverOutput(m_.console);
    // deliverOutput and the tracer's flush come before any message, so whatever they write
    // precedes the text about the stop.
    if (tracer_ != nullptr) tracer_->flush();
    const bool atBreakpoint = stop == StopKind::Breakpoint || stop == StopKind::Watch;
    // "silent" as the first command of any breakpoint hit hides the stop's messages and the
    // displays.
    const bool quiet = atBreakpoint && silent();
    switch (stop.kind) {
        case StopKind::End: say("program ended: it ran past its last instruction (status 0)"); break;
        case StopKind::Return:
            say("program ended: RETURN with no call pending at " + program_.where(m_.POINTER) + " (status 0)");
            break;
        case StopKind::Error:
            say("program stopped: " + engine_.message() + " at " + program_.where(m_.POINTER) + " (status " +
                std::to_string(engine_.status()) + ")");
            break;
        case StopKind::StepLimit: say(stepLimitMessage(program_, engine_.steps(), m_.POINTER)); break;
        case StopKind::InputNeeded: say("the program waits for a line of input"); break;
        case StopKind::Breakpoint:
            if (!quiet) sayBreakpointsAt(static_cast<uint32_t>(m_.POINTER));
            break;
        case StopKind::Watch:
            if (quiet) break;
            // Each changed cell is checked against each watch on it, so two watches on one cell
            // give two lines.
            for (const CellChange& c : engine_.changes().cells) {
                for (const Breakpoint& b : breakpoints_) {
                    if (b.watch && b.index == c.index && hitNow(b.number)) {
                        sayWatchHit(b, c.before, c.after, "changed by " + program_.where(engine_.changes().index));
                    }
                }
            }
            showWhere();
            break;
        case StopKind::None: showWhere(); break;
        default: break;  // the output could not be written, or a limit: said where the run ends
    }
    if (!quiet) showDisplays();
    // Commands are queued first and run last, after every message of this stop.
    takeCommands(atBreakpoint);
    runBreakpointCommands();
}

bool Session::silent() const {
    // "silent" counts only as a breakpoint's first command.
    for (const int n : hit_) {
        const auto s = settings_.find(n);
        if (s != settings_.end() && !s->second.commands.empty() && s->second.commands.front() == "silent") return true;
    }
    return false;
}

void Session::takeCommands(bool atBreakpoint) {
    todo_.clear();
    if (!atBreakpoint) return;
    for (const int n : hit_) {
        const auto s = settings_.find(n);
        if (s == settings_.end()) continue;
        const std::vector<std::string>& list = s->second.commands;
        // Each hit number's commands are queued in the order of hit_, without a leading "silent".
        todo_.insert(todo_.end(), list.begin() + (!list.empty() && list.front() == "silent" ? 1 : 0), list.end());
    }
    // A temporary breakpoint goes at its first stop, with all its places.
    const auto before = breakpoints_.size();
    // A temporary breakpoint's settings go with it, and the engine is synced again only when
    // something was removed.
    std::erase_if(breakpoints_, [&](const Breakpoint& b) {
        if (!b.temporary || !hitNow(b.number)) return false;
        settings_.erase(b.number);
        return true;
    });
    if (breakpoints_.size() != before) syncBreakpoints();
}

void Session::runBreakpointCommands() {
    if (runningCommands_) return;  // the list being run takes them on when its command is done
    runningCommands_ = true;
    // The user's last command is restored at the end, so an empty line repeats it and not a
    // breakpoint's command.
    const std::string last = last_;
    while (!todo_.empty() && !quit_ && signals::ending() == 0) {
        const std::vector<std::string> list = std::move(todo_);
        todo_.clear();
        for (const std::string& line : list) {
            const uint64_t moves = moves_;
            execute(line);
            // Once a command has moved the run (moves_ changed), the rest of this list is dropped,
            // since it belonged to the earlier stop.
            if (moves_ != moves || quit_ || signals::ending() != 0) break;
        }
    }
    todo_.clear();
    last_ = last;
    runningCommands_ = false;
}

// --- running --------------------------------------------------------------

// Whether the user or a signal asks the run to stop.
static bool stopAsked() { return signals::interrupted() || signals::ending() != 0; }

Stop Session::go(const std::function<bool()>& until) {
    // Resumes until an interrupt, a signal or `until` stops it. A breakpoint or watch whose rule
    // does not hold is passed, and the run resumes.
    for (;;) {
        const Stop stop = afterInterrupt(engine_.resume([&] { return stopAsked() || (until && until()); }));
        if (!passes(stop)) return stop;
        // The instruction that changed a watched cell may be where the run was to end.
        if (stop == StopKind::Watch && until && until()) return Stop{};
    }
}

bool Session::passes(const Stop& stop) {
    // Returns true when the run should go on: the stop is a breakpoint or watch, and none of the
    // numbers it met has its rule reached. Every other stop gives false and an empty hit_.
    hit_.clear();
    if (stop != StopKind::Breakpoint && stop != StopKind::Watch) return false;
    const bool watch = stop == StopKind::Watch;
    std::vector<int> seen;  // a number's rule is asked once, whatever its places
    for (const Breakpoint& b : breakpoints_) {
        // A number with several places is judged once. A breakpoint matches at the pointer; a
        // watch matches when any changed cell is its cell.
        if (b.watch != watch || std::find(seen.begin(), seen.end(), b.number) != seen.end()) continue;
        bool here = !watch && b.index == static_cast<uint32_t>(m_.POINTER);
        if (watch) {
            for (const CellChange& c : engine_.changes().cells) here = here || c.index == b.index;
        }
        if (!here) continue;
        seen.push_back(b.number);
        if (settings_[b.number].rule.reached(m_)) hit_.push_back(b.number);
    }
    return hit_.empty();
}

Stop Session::afterInterrupt(const Stop& stop) {
    // The interrupt flag stays set until execute clears it before the next command.
    if (signals::interrupted()) {
        say("interrupted");
        // Ctrl-C at a read of the terminal: the read is not made, the
        // program stands before it.
        if (stop == StopKind::InputNeeded) return Stop{};
    }
    return stop;
}

void Session::syncBreakpoints() {
    // Every instruction and every watched cell is cleared first, then set again from the list, so
    // removed places cannot stay set.
    for (uint32_t i = 0; i < program_.size(); ++i) engine_.setBreakpoint(i, false);
    for (std::size_t c = 0; c < MEMORY_SIZE; ++c) {
        if (engine_.watched(static_cast<uint16_t>(c))) engine_.setWatch(static_cast<uint16_t>(c), false);
    }
    for (const Breakpoint& b : breakpoints_) {
        if (b.watch) engine_.setWatch(static_cast<uint16_t>(b.index), true);
        else engine_.setBreakpoint(b.index, true);
    }
}

// A count of steps, 1 when none is given.
static std::optional<uint64_t> countOf(std::string_view rest) {
    // "" gives 1, "5" gives 5, and text that is no number gives nothing.
    return rest.empty() ? std::optional<uint64_t>(1) : number(rest, UINT64_MAX);
}

void Session::quit(const CommandLine&) { quit_ = true; }

void Session::help(const CommandLine& line) {
    if (line.rest.empty()) return say(commandTable().summary());
    const Command* command = commandTable().find(line.rest);
    if (command == nullptr) return say("unknown command \"" + std::string(line.rest) + "\"; try \"help\"");
    say(commandTable().helpFor(*command));
}

// run, or run < FILE: the program's input is FILE, for this run and the
// next ones, read from its start each time.
void Session::run(const CommandLine& line) {
    const std::string_view arg = line.rest;
    if (!arg.empty()) {
        if (arg.front() != '<') return say("run [< FILE]: the program's input may come from FILE; nothing else");
        const std::string path(trim(arg.substr(1)));
        if (path.empty()) return say("run < FILE: FILE is missing");
        // The file named is kept in redirect_ and used again by every later plain `run`.
        redirect_ = path;
    }
    if (!redirect_.empty()) {
        InputFile file = InputFile::open(redirect_, Dash::FileName);
        if (!file.error().empty()) return say(redirect_ + ": " + file.error());
        // The file is opened anew on each run, so the program reads it from its start. The old
        // FileLines is freed only after engine_.start has taken the new one.
        auto lines = std::make_unique<FileLines>(std::move(file));
        engine_.start(seed_, lines.get());
        redirected_ = std::move(lines);
    } else {
        engine_.restart();
    }
    // Hits are counted afresh in each run, as gdb counts them; ignore counts go on.
    for (auto& [number, settings] : settings_) settings.rule.hits = 0;
    // A breakpoint on the instruction the run starts at is judged here, before anything runs. When
    // its rule holds, the run stops there without moving.
    const Stop atStart{StopKind::Breakpoint, 0, {}, m_.POINTER};
    if (engine_.breakpointAt(m_.POINTER) && !passes(atStart)) report(atStart);
    else report(go());
}

void Session::continueRun(const CommandLine&) { report(go()); }

void Session::step(const CommandLine& line) {
    const auto count = countOf(line.rest);
    if (!count) return say("step [N]: N is a number");
    Stop stop;
    // Takes up to N steps and ends at the first stop that is reported; a breakpoint whose rule
    // fails counts as no stop.
    for (uint64_t i = 0; i < *count && stop == StopKind::None; ++i) {
        stop = engine_.step();
        if (passes(stop)) stop = Stop{};
    }
    report(stop);
}

void Session::next(const CommandLine& line) {
    const auto count = countOf(line.rest);
    if (!count) return say(std::string(line.name) + " [N]: N is a number");
    Stop stop;
    for (uint64_t i = 0; i < *count && stop == StopKind::None; ++i) {
        // depth is taken before each step, so the run goes on to the return of whatever call this
        // step began.
        const std::size_t depth = engine_.callDepth();
        stop = afterInterrupt(engine_.stepOver(stopAsked));
        // Past a breakpoint or a watch inside the call: on to its return.
        if (passes(stop)) stop = engine_.callDepth() <= depth ? Stop{} : go([&] { return engine_.callDepth() <= depth; });
    }
    report(stop);
}

void Session::finish(const CommandLine&) {
    // Runs until the call stack is shallower than now: from depth 2, until it is 1.
    const std::size_t depth = engine_.callDepth();
    if (depth == 0) return say("finish: no subroutine is running (the call stack is empty)");
    report(go([&] { return engine_.callDepth() < depth; }));
}

void Session::until(const CommandLine& line) {
    // `until` with no location acts as next. `advance` always needs a location, and placesOf says
    // so when it is missing.
    if (line.rest.empty() && line.name != "advance") return next(line);
    const std::vector<uint32_t> at = placesOf(line.rest);  // any place the location means
    if (at.empty()) return;
    // The run stops at whichever of the places it reaches first.
    report(go([&] { return std::find(at.begin(), at.end(), static_cast<uint32_t>(m_.POINTER)) != at.end(); }));
}

// --- breakpoints and watches ----------------------------------------------

static bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool Session::withCondition(std::string_view text, std::string_view& before, std::optional<Condition>& condition) {
    before = text;
    std::size_t at = std::string_view::npos;
    // Finds the first "if" standing as a word between blanks: "n if n == 0" gives location "n" and
    // condition "n == 0", while "diff" and "if1" are not split. With no such "if", the whole text
    // is the location.
    for (std::size_t i = 0; i + 2 <= text.size() && at == std::string_view::npos; ++i) {
        if (text.substr(i, 2) == "if" && (i == 0 || isBlank(text[i - 1])) && (i + 2 == text.size() || isBlank(text[i + 2]))) at = i;
    }
    if (at == std::string_view::npos) return true;
    before = trim(text.substr(0, at));
    const std::string_view written = trim(text.substr(at + 2));
    const listing::Result<Condition> parsed = parseCondition(written, program_.conditionNames);
    // Returns false only when a condition was written and does not parse.
    if (!parsed.ok()) {
        say(conditionError(written, parsed.failure()));
        return false;
    }
    condition = *parsed;
    return true;
}

void Session::breakAt(std::string_view text, bool temporary) {
    std::string_view location;
    std::optional<Condition> condition;
    if (!withCondition(text, location, condition)) return;
    // `break` alone means the instruction the pointer is at. `tbreak` alone passes "" to placesOf,
    // which asks for a location.
    const std::vector<uint32_t> at =
        placesOf(location.empty() && !temporary ? "*" + std::to_string(m_.POINTER) : std::string(location));
    if (at.empty()) return;
    // One number for all its places, as gdb's breakpoint with several locations.
    const int number = nextNumber_++;
    // Each place gets its own entry with the shared number. The entries are pushed together, so
    // they lie next to each other in breakpoints_.
    for (const uint32_t i : at) {
        breakpoints_.push_back({number, false, i, temporary, program_.where(i)});
        engine_.setBreakpoint(i, true);
    }
    BreakSettings& settings = settings_[number];
    settings.rule.hasCondition = condition.has_value();
    if (condition) settings.rule.condition = *condition;
    // lastSet_ is the number that a plain `commands` applies to.
    lastSet_ = number;
    say(std::string(temporary ? "Temporary breakpoint " : "Breakpoint ") + std::to_string(number) + " at " +
        program_.where(at.front()) + (at.size() > 1 ? " (" + std::to_string(at.size()) + " locations)" : ""));
}

void Session::addBreakpoint(const CommandLine& line) { breakAt(line.rest, false); }

void Session::addTemporaryBreakpoint(const CommandLine& line) { breakAt(line.rest, true); }

void Session::watch(const CommandLine& line) {
    std::string_view what;
    std::optional<Condition> condition;
    if (!withCondition(line.rest, what, condition)) return;
    const auto cell = cellOf(what);
    if (!cell) return;
    const int number = nextNumber_++;
    // A watch keeps its memory index in `index`, where a breakpoint keeps an instruction index.
    breakpoints_.push_back({number, true, static_cast<uint32_t>(cell->index), false, cell->shown});
    BreakSettings& settings = settings_[number];
    settings.rule.hasCondition = condition.has_value();
    if (condition) settings.rule.condition = *condition;
    lastSet_ = number;
    engine_.setWatch(static_cast<uint16_t>(cell->index), true);
    say("Watchpoint " + std::to_string(number) + ": " + cell->shown);
}

void Session::deleteBreakpoints(const CommandLine& line) {
    if (line.rest.empty()) {
        breakpoints_.clear();
        settings_.clear();
    } else {
        // Numbers are matched as written text, so "01" matches no breakpoint.
        for (const std::string& n : words(line.rest)) {
            const auto before = breakpoints_.size();
            std::erase_if(breakpoints_, [&](const Breakpoint& b) {
                if (std::to_string(b.number) != n) return false;
                settings_.erase(b.number);
                return true;
            });
            if (breakpoints_.size() == before) say("no breakpoint number " + n);
        }
    }
    // The engine is synced again in both cases, so it drops the places removed.
    syncBreakpoints();
}

BreakSettings* Session::settingsOf(std::string_view text) {
    // The number must be up to INT_MAX and have settings; otherwise nullptr is returned after
    // saying why.
    const std::optional<uint64_t> n = number(text, INT_MAX);
    if (!n) {
        say("Bad breakpoint argument: '" + std::string(text) + "'");
        return nullptr;
    }
    const auto s = settings_.find(static_cast<int>(*n));
    if (s == settings_.end()) {
        say("No breakpoint number " + std::to_string(*n) + ".");
        return nullptr;
    }
    return &s->second;
}

// condition N COND; condition N makes it stop wherever it is reached again.
void Session::condition(const CommandLine& line) {
    const std::size_t end = line.rest.find_first_of(" \t");
    const std::string_view n = line.rest.substr(0, end);
    if (n.empty()) return say("Argument required (breakpoint number).");
    BreakSettings* settings = settingsOf(n);
    if (settings == nullptr) return;
    // No condition after N makes the breakpoint unconditional. A condition that fails to parse
    // leaves the old one in place.
    const std::string_view written = end == std::string_view::npos ? "" : trim(line.rest.substr(end));
    if (written.empty()) {
        settings->rule.hasCondition = false;
        return say("Breakpoint " + std::string(n) + " now unconditional.");
    }
    const listing::Result<Condition> parsed = parseCondition(written, program_.conditionNames);
    if (!parsed.ok()) return say(conditionError(written, parsed.failure()));
    settings->rule.hasCondition = true;
    settings->rule.condition = *parsed;
}

void Session::ignore(const CommandLine& line) {
    const std::vector<std::string> w = words(line.rest);
    if (w.empty()) return say("Argument required (a breakpoint number).");
    BreakSettings* settings = settingsOf(w[0]);
    if (settings == nullptr) return;
    if (w.size() < 2) return say("Second argument (specified ignore-count) is missing.");
    // Exactly two words are needed; a third makes COUNT fail.
    const std::optional<uint64_t> count = w.size() == 2 ? number(w[1], UINT64_MAX) : std::nullopt;
    if (!count) return say("ignore N COUNT: COUNT is a number");
    settings->rule.ignore = *count;
    // The number is printed from its parsed value. settingsOf has already accepted it, so the
    // parse holds.
    const std::string n = std::to_string(*number(w[0], INT_MAX));
    if (*count == 0) return say("Will stop next time breakpoint " + n + " is reached.");
    if (*count == 1) return say("Will ignore next crossing of breakpoint " + n + ".");
    say("Will ignore next " + std::to_string(*count) + " crossings of breakpoint " + n + ".");
}

// commands [N...], then its commands a line each, up to "end".
void Session::breakpointCommands(const CommandLine& line) {
    std::vector<std::string> numbers = words(line.rest);
    if (numbers.empty()) {
        // Without numbers, the last breakpoint set is meant, if it still exists.
        if (lastSet_ == 0 || settings_.find(lastSet_) == settings_.end()) return say("No breakpoints specified.");
        numbers.push_back(std::to_string(lastSet_));
    }
    std::vector<BreakSettings*> targets;
    std::string list;
    // Every number is checked before any line is read, so one bad number means nothing is read and
    // nothing changes.
    for (const std::string& n : numbers) {
        BreakSettings* settings = settingsOf(n);
        if (settings == nullptr) return;
        targets.push_back(settings);
        list += (list.empty() ? "" : " ") + std::to_string(*number(n, INT_MAX));
    }
    if (terminal_) say("Type commands for breakpoint(s) " + list + ", one per line.\nEnd with a line saying just \"end\".");
    std::vector<std::string> body;
    // The body comes from the same source as the commands, with the ">" prompt, up to "end" or the
    // source's end. Blank lines are dropped.
    while (source_ != nullptr && signals::ending() == 0) {
        const std::optional<std::string> typed = (*source_)(">");
        if (!typed) break;
        const std::string_view command = trim(*typed);
        if (command == "end") break;
        if (!command.empty()) body.emplace_back(command);
    }
    // Each number gets the same body, which replaces its earlier list; an empty body clears it.
    for (BreakSettings* settings : targets) settings->commands = body;
}

// --- looking --------------------------------------------------------------

void Session::info(const CommandLine& line) {
    const std::vector<std::string> w = words(line.rest);
    const std::string what = w.empty() ? "" : w.front();
    if (what.empty()) return say("info " + commandTable().subjectList());
    const InfoSubject* subject = commandTable().subject(what);
    if (subject == nullptr) return say("info: unknown subject " + what);
    (this->*subject->show)();
}

void Session::infoBreakpoints() {
    if (breakpoints_.empty()) return say("No breakpoints or watchpoints.");
    say("Num  Type        Where");
    for (std::size_t i = 0; i < breakpoints_.size(); ++i) {
        const Breakpoint& b = breakpoints_[i];
        say(std::to_string(b.number) + "    " + (b.watch ? "watchpoint  " : b.temporary ? "tbreak      " : "breakpoint  ") +
            b.what);
        // The places of one number lie next to each other, so its settings are shown once, after
        // its last place.
        if (i + 1 < breakpoints_.size() && breakpoints_[i + 1].number == b.number) continue;
        // After its last place, what the number has, as gdb lays it out.
        const BreakSettings& s = settings_[b.number];
        if (s.rule.hasCondition) say("\tstop only if " + s.rule.condition.text);
        if (s.rule.hits > 0) {
            say("\tbreakpoint already hit " + std::to_string(s.rule.hits) + (s.rule.hits == 1 ? " time" : " times"));
        }
        if (s.rule.ignore > 0) say("\tignore next " + std::to_string(s.rule.ignore) + " hits");
        for (const std::string& command : s.commands) say("        " + command);
    }
}

void Session::infoRegisters() {
    say("chunk    " + std::to_string(m_.CHUNK));
    say("pointer  " + std::to_string(m_.POINTER));
    say("steps    " + std::to_string(engine_.steps()));
    say("stack    " + std::to_string(engine_.dataDepth()) + (engine_.dataDepth() == 1 ? " entry" : " entries"));
    say("calls    " + std::to_string(engine_.callDepth()) + " pending");
    say("history  " + counted(engine_.historySize(), "step"));
}

void Session::infoLine() {
    if (static_cast<uint32_t>(m_.POINTER) >= program_.size()) return say("the program has ended");
    say("instruction " + program_.where(m_.POINTER));
}

void Session::infoDisplay() {
    for (const Displayed& d : displays_) say(std::to_string(d.number) + ": " + d.cell.text);
}

void Session::print(const CommandLine& line) {
    if (const auto cell = cellOf(line.rest)) say(cell->shown + " = " + std::to_string(m_.MEMOIRE[cell->index]));
}

// set var CELL = VALUE: VALUE is read as an operand of the language is
// ('A', 0x41, 0b1000001, -1), by the assembler itself.
void Session::set(const CommandLine& line) {
    std::string_view assignment = line.rest;
    // Either "variable " or "var " is dropped: "set var n = 'A'" leaves "n = 'A'".
    for (std::string_view prefix : {"variable ", "var "}) {
        if (assignment.starts_with(prefix)) assignment = trim(assignment.substr(prefix.size()));
    }
    const std::size_t eq = assignment.find('=');
    if (eq == std::string_view::npos) return say("set var CELL = VALUE");
    const auto cell = cellOf(assignment.substr(0, eq));
    if (!cell) return;
    const std::string valueText(trim(assignment.substr(eq + 1)));
    // A line end or ';' in the value is refused, so the text stays a single operand of the single
    // line that is assembled.
    if (valueText.empty() || valueText.find_first_of("\n;") != std::string::npos) {
        return say("a value is a number from -128 to 255, a character ('A') or 0x41, 0b1000001");
    }
    // The value is read by assembling "SET 0, VALUE" and taking the operand's bits back out of the
    // encoded instruction.
    const Assembled one = assemble("SET 0, " + valueText + "\n", "value");
    // Anything but exactly one instruction's width of bits is no value.
    if (!one.errors.empty() || one.bits.size() != INSTRUCTION_WIDTH) {
        const std::string why = one.errors.empty() ? "" : ": " + one.errors.front().message;
        return say("not a value: " + valueText + why);
    }
    const auto value = static_cast<uint8_t>(binToDec(one.bits, 13, 8));
    engine_.edit(static_cast<uint16_t>(cell->index), value);
    say(cell->shown + " = " + std::to_string(value));
}

void Session::examine(const CommandLine& line) {
    std::size_t chunk = m_.CHUNK;
    if (!line.rest.empty()) {
        const auto n = number(line.rest, 255);
        if (!n) return say("x m_.CHUNK: m_.CHUNK is a number 0-255");
        chunk = *n;
    }
    say("chunk " + std::to_string(chunk) + ":");
    static const char HEX[] = "0123456789abcdef";
    // Shows 16 rows of 16 cells, as hex pairs and then as characters; a byte outside 32-126 shows
    // as '.'. A cell holding 0x41 shows "41" and 'A'.
    for (std::size_t row = 0; row < 16; ++row) {
        std::string text = "  ";
        text += HEX[row];
        text += "0: ";
        std::string chars;
        for (std::size_t col = 0; col < 16; ++col) {
            // Row 2, column 3 is position 35 of the chunk.
            const uint8_t v = m_.MEMOIRE[chunk * CHUNK_SIZE + row * 16 + col];
            text += HEX[v >> 4];
            text += HEX[v & 15];
            text += ' ';
            chars += v >= 32 && v < 127 ? static_cast<char>(v) : '.';
        }
        say(text + " " + chars);
    }
}

void Session::backtrace(const CommandLine& line) {
    std::optional<uint64_t> limit;
    if (!line.rest.empty()) {
        limit = number(line.rest, UINT64_MAX);
        if (!limit) return say("backtrace [N]: N is a number of frames");
    }
    if (static_cast<uint32_t>(m_.POINTER) >= program_.size()) return say("the program has ended");
    // Frame 0 is where the pointer stands; frame i+1 is the instruction of pending call i.
    const std::size_t depth = stackDepth(m_.CALLS);
    // Frame `level` runs the subroutine that pending call `level` called.
    auto inLabel = [&](std::size_t level) -> std::string {
        if (level >= depth) return "";
        // arg1 of the CALL at that entry is the label key, named through labelName.
        return " in " + program_.labelName(m_.CODE[static_cast<uint32_t>(stackAt(m_.CALLS, level))].arg1);
    };
    // The frames are the pending calls plus one, cut to N. With 2 calls and no N, #0 to #2 are
    // shown; with N = 1, only #0 is shown, followed by the note that more frames follow.
    const uint64_t frames = std::min<uint64_t>(limit.value_or(UINT64_MAX), depth + 1);
    if (frames > 0) say("#0  " + program_.where(m_.POINTER) + inLabel(0));
    for (std::size_t i = 0; i + 1 < frames; ++i) {
        say("#" + std::to_string(i + 1) + "  " + program_.where(stackAt(m_.CALLS, i)) + inLabel(i + 1));
    }
    if (frames < depth + 1) say("(More stack frames follow...)");
}

void Session::stack(const CommandLine&) {
    if (isEmpty(m_.STACK)) return say("the data stack is empty");
    const std::size_t depth = stackDepth(m_.STACK);
    // At most 64 entries are shown; the rest are counted.
    for (std::size_t i = 0; i < depth && i < 64; ++i) say(std::to_string(i) + ": " + std::to_string(stackAt(m_.STACK, i)));
    if (depth > 64) say("... " + std::to_string(depth - 64) + " more");
}

void Session::list(const CommandLine& line) {
    const std::string_view arg = line.rest;
    int64_t center = m_.POINTER;
    // A line of the listing is shown whatever it holds (a comment, a blank).
    std::optional<uint64_t> lineAsked;
    // On a listing, a bare number within the main file's line count is a line of it. 0, anything
    // larger, or any other text goes through placesOf as a location.
    if (program_.listing && !program_.debug.files.empty()) {
        lineAsked = number(arg, static_cast<uint64_t>(program_.debug.files[0].lineCount()));
    }
    if (lineAsked && *lineAsked == 0) lineAsked.reset();
    if (!arg.empty() && !lineAsked) {
        const std::vector<uint32_t> at = placesOf(arg);
        if (at.empty()) return;
        center = at.front();
    }
    const int64_t size = program_.size();
    if (!program_.listing) {
        // A program file shows 10 instructions starting 5 before the center: center 2 shows 0 to
        // 9, and center 20 shows 15 to 24 when the program is that long.
        const int64_t first = std::max<int64_t>(0, center - 5);
        for (int64_t i = first; i < std::min<int64_t>(size, first + 10); ++i) {
            say(std::string(i == m_.POINTER ? "=> " : "   ") + std::to_string(i) + "  " + std::string(program_.text[i]));
        }
        return;
    }
    // The lines of the file the instruction is written in; a line number
    // alone names a line of the listing itself, whatever it holds.
    const DebugInfo& debug = program_.debug;
    const bool inside = !lineAsked && center < size;
    const SourceLocation* at = inside ? &debug.instructions[static_cast<std::size_t>(center)] : nullptr;
    const SourceText& source = debug.files[at ? static_cast<std::size_t>(at->file) : 0];
    int last = source.lineCount();
    // A file that ends with a line end has an empty last line, which is left out.
    if (last > 0 && source.line(last).empty()) --last;  // after the last line end
    const SourceLocation* now = m_.POINTER < size ? &debug.instructions[static_cast<std::size_t>(m_.POINTER)] : nullptr;
    // The => marker goes on the pointer's line only when that line is in the file being shown.
    const int current = now && (!at || now->file == at->file) && (at || now->file == 0) ? now->line : 0;
    // The middle is the line asked for, the instruction's line, or the file's last line when the
    // center is past the program's end.
    const int middle = lineAsked ? static_cast<int>(*lineAsked) : at ? at->line : last;
    const int first = std::max(1, middle - 5);
    for (int n = first; n < first + 10 && n <= last; ++n) {
        say(std::string(n == current ? "=> " : "   ") + std::to_string(n) + "\t" + std::string(source.line(n)));
    }
}

void Session::display(const CommandLine& line) {
    if (line.rest.empty()) return showDisplays();
    const Result<CellRef> ref = parseCell(line.rest);
    if (!ref) return say(ref.error());
    // The cell is checked now but kept as its CellRef, so each showing resolves it in the chunk
    // that is current then.
    if (const Result<Cell> cell = resolve(*ref, program_, m_.CHUNK); !cell) return say(cell.error());
    displays_.push_back({nextDisplay_++, *ref});
    showDisplays();
}

void Session::undisplay(const CommandLine& line) {
    // No numbers removes every display; numbers are matched as written text.
    if (line.rest.empty()) displays_.clear();
    for (const std::string& n : words(line.rest)) {
        if (std::erase_if(displays_, [&](const Displayed& d) { return std::to_string(d.number) == n; }) == 0) {
            say("no display number " + n);
        }
    }
}

// --- backwards ------------------------------------------------------------

void Session::reverseStep(const CommandLine& line) {
    const auto count = countOf(line.rest);
    // 0 steps back is refused; no number means 1.
    if (!count || *count == 0) return say(std::string(line.name) + " [N]: N is a number from 1");
    reverse("step", *count);
}

void Session::reverseNext(const CommandLine& line) {
    const auto count = countOf(line.rest);
    if (!count || *count == 0) return say(std::string(line.name) + " [N]: N is a number from 1");
    reverse("next", *count);
}

void Session::reverseContinue(const CommandLine&) { reverse("continue"); }

// `count` steps or lines back for "step" and "next"; for "continue", back
// to a breakpoint or a watched change.
void Session::reverse(std::string_view how, uint64_t count) {
    for (;;) {
        // next goes back over a whole call with stepBackOver, while step and continue go back one
        // instruction at a time. step and next never stop at breakpoints.
        const bool back = how == "next" ? engine_.stepBackOver() : engine_.stepBack();
        // Once the history is used up, the run stays where it is and is shown as after any
        // reverse.
        if (!back) {
            say("No more reverse-execution history.");
            break;
        }
        if (how != "continue") {
            if (--count == 0) break;
            continue;
        }
        // A breakpoint or a watch stops the run backwards as forwards: where
        // its condition holds, its crossing counted, its ignore count used.
        const Stop atBreakpoint{StopKind::Breakpoint};
        if (engine_.breakpointAt(m_.POINTER) && !passes(atBreakpoint)) {
            ++moves_;
            const bool quiet = silent();
            if (!quiet) {
                sayBreakpointsAt(static_cast<uint32_t>(m_.POINTER));
                showDisplays();
            }
            takeCommands(true);
            return runBreakpointCommands();
        }
        bool watchedChange = false;
        // A watched cell among the changes the engine reports for this step back makes it a watch
        // stop, if a rule holds.
        for (const CellChange& c : engine_.changes().cells) watchedChange = watchedChange || engine_.watched(c.index);
        if (watchedChange && !passes(Stop{StopKind::Watch})) {
            ++moves_;
            const bool quiet = silent();
            if (!quiet) {
                for (const CellChange& c : engine_.changes().cells) {
                    for (const Breakpoint& b : breakpoints_) {
                        if (b.watch && b.index == c.index && hitNow(b.number)) {
                            // before and after are swapped, because going back the cell returns
                            // from its later value to its earlier one.
                            sayWatchHit(b, c.after, c.before, "going back over " + program_.where(m_.POINTER));
                        }
                    }
                }
                say("at " + program_.where(m_.POINTER));
                showDisplays();
            }
            takeCommands(true);
            return runBreakpointCommands();
        }
    }
    ++moves_;
    todo_.clear();
    say("at " + program_.where(m_.POINTER));
    showDisplays();
}

}  // namespace dbg

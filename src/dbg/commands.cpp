/*
 * Builds one static table of commands and `info` subjects, each bound to a Session member
 * function. It also answers lookups and help text from those same entries. `find` matches whole
 * names and aliases, while `subject` also takes any start of a subject's name. `summary` lays the
 * commands out by group within 79 columns, and `helpFor` wraps one command's help beneath its
 * usage. The table's order decides the order of groups in the summary and which entry wins a
 * lookup.
 */
#include "dbg/commands.hpp"

#include <algorithm>

#include "dbg/session.hpp"

namespace dbg {

// A function-local static, so the table is built on the first call only and the returned reference
// lives until the program ends; "until" and "advance" share the one handler `&S::until`.
const CommandTable& commandTable() {
    using S = Session;
    // The first list holds the commands and the second the `info` subjects; for a command, the
    // first alias is the one the summary shows, and `{}` means it has none.
    static const CommandTable table{
        {
            {"run", {"r"}, "[< FILE]", "Running",
             "Starts the program again from its first instruction. With < FILE the program reads FILE as its "
             "input, from its start, in this run and the later ones.",
             &S::run},
            {"continue", {"c", "cont"}, "", "Running",
             "Runs until a breakpoint, a watch or the end; from a breakpoint it first runs the instruction it "
             "stands on.",
             &S::continueRun},
            {"step", {"s", "stepi", "si"}, "[N]", "Running", "Runs one instruction (or N).", &S::step},
            {"next", {"n", "nexti", "ni"}, "[N]", "Running", "Like step, but a CALL is run until it returns.", &S::next},
            {"finish", {"fin"}, "", "Running", "Runs until the current subroutine returns.", &S::finish},
            {"until", {"u"}, "[LOCATION]", "Running",
             "Runs until LOCATION is reached; without LOCATION, as next.", &S::until},
            {"advance", {}, "LOCATION", "Running", "Runs until LOCATION is reached.", &S::until},
            {"reverse-step", {"rs", "reverse-stepi", "rsi"}, "[N]", "Backwards",
             "Takes back one instruction (or N): cells, chunk, pointer and both stacks as they were.",
             &S::reverseStep},
            {"reverse-next", {"rn", "reverse-nexti", "rni"}, "[N]", "Backwards",
             "Like reverse-step, but a CALL is taken back whole.", &S::reverseNext},
            {"reverse-continue", {"rc"}, "", "Backwards",
             "Runs backwards to a breakpoint or a watched change, or to the start of the history.",
             &S::reverseContinue},
            {"break", {"b", "br"}, "[LOCATION] [if COND]", "Stopping",
             "Sets a breakpoint at LOCATION (the current instruction by default); with if COND it stops the run "
             "only where COND holds.",
             &S::addBreakpoint},
            {"tbreak", {"tb"}, "LOCATION [if COND]", "Stopping", "Sets a temporary breakpoint, deleted when hit.",
             &S::addTemporaryBreakpoint},
            {"watch", {"wa"}, "CELL [if COND]", "Stopping",
             "Stops right after an instruction that changes CELL (with if COND, only where COND then holds).",
             &S::watch},
            {"condition", {}, "N [COND]", "Stopping",
             "Makes breakpoint or watch N stop the run only where COND holds; without COND, wherever it is "
             "reached. A condition that cannot be read is refused, and N keeps the one it had.",
             &S::condition},
            {"ignore", {}, "N COUNT", "Stopping",
             "Runs past breakpoint or watch N the next COUNT times it is reached with its condition holding, "
             "going forwards or backwards; each of them counts as a hit.",
             &S::ignore},
            {"commands", {}, "[N...]", "Stopping",
             "Reads commands, one a line, up to a line saying just end, to run whenever breakpoint N (the last "
             "one set by default) stops the run. silent as the first of them keeps the stop from being shown; "
             "a command that runs the program ends them. An empty list clears them.",
             &S::breakpointCommands},
            {"delete", {"d"}, "[N...]", "Stopping", "Deletes breakpoints and watches, or all of them.",
             &S::deleteBreakpoints},
            {"info", {"i"}, "SUBJECT", "Looking", "Shows one SUBJECT of the session (a start of its name will do):",
             &S::info},
            {"print", {"p", "inspect"}, "CELL", "Looking", "Shows NAME = VALUE, or cell 7 = 3 for an unnamed cell.",
             &S::print},
            {"set", {}, "var CELL = VALUE", "Looking",
             "Changes a cell. VALUE is written as an operand of the language: 65, -1 (255), 0x41, 0b1000001 or "
             "'A'. Going back over the instruction run before the change undoes the change too.",
             &S::set},
            {"x", {}, "[CHUNK]", "Looking", "A 16 x 16 hex and character dump of a chunk (the current one by default).",
             &S::examine},
            {"backtrace", {"bt", "where"}, "[N]", "Looking",
             "The pending calls, innermost first, with label names and source lines; only the innermost N "
             "frames when N is given.",
             &S::backtrace},
            {"stack", {}, "", "Looking", "The data stack, top first.", &S::stack},
            {"list", {"l"}, "[LOCATION]", "Looking",
             "The source around the current line (or the instructions around the current index); list N shows "
             "the listing around line N, whatever that line holds.",
             &S::list},
            {"display", {"disp"}, "[CELL]", "Looking", "Shows CELL after every stop; without CELL, the displays now.",
             &S::display},
            {"undisplay", {}, "[N...]", "Looking", "Stops showing displays N, or all of them.", &S::undisplay},
            {"quit", {"q", "exit"}, "", "Leaving", "Ends the session.", &S::quit},
            {"help", {"h"}, "[COMMAND]", "Leaving", "The commands, or what COMMAND does.", &S::help},
        },
        {
            {"breakpoints", "watchpoints", "the breakpoints and watches", &S::infoBreakpoints},
            {"registers", "", "the chunk, the pointer, the step count, the stack depths and the history",
             &S::infoRegisters},
            {"line", "", "the current instruction", &S::infoLine},
            {"display", "", "the displays", &S::infoDisplay},
        },
    };
    return table;
}

// Linear search in table order, returning the first entry whose name or any alias equals `name`
// exactly; no prefixes are taken here, so "si" finds step but "ste" finds nothing.
const Command* CommandTable::find(std::string_view name) const {
    for (const Command& c : commands) {
        if (c.name == name || std::find(c.aliases.begin(), c.aliases.end(), name) != c.aliases.end()) return &c;
    }
    return nullptr;
}

// An empty word is refused because every name starts with "" and the subjects with no alias have
// "" as their alias, so it would match the first subject.
const InfoSubject* CommandTable::subject(std::string_view word) const {
    if (word.empty()) return nullptr;
    for (const InfoSubject& s : subjects) {
        // A prefix of the name or the whole alias: "b" and "watchpoints" both give breakpoints,
        // and "d" gives display because no earlier subject name starts with d.
        if (s.name.starts_with(word) || s.alias == word) return &s;
    }
    return nullptr;
}

namespace {

// "break (b) [LOCATION]"
std::string usage(const Command& c, bool withAlias) {
    std::string out(c.name);
    // Only the first alias is shown, giving for example "break (b) [LOCATION] [if COND]"; helpFor
    // passes false and lists all aliases itself.
    if (withAlias && !c.aliases.empty()) out += " (" + std::string(c.aliases.front()) + ")";
    if (!c.arguments.empty()) out += " " + std::string(c.arguments);
    return out;
}

// Words joined by spaces into lines of at most `width` columns, each after `indent`.
std::string wrapped(std::string_view text, std::string_view indent, std::size_t width) {
    std::string out, line;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view word = text.substr(at, end - at);
        // The current line is flushed before a word that would push it past `width`. A word longer
        // than `width` still goes alone on a line of its own. Example: indent 2 and a 70-character
        // line plus a space and an 8-character word come to 81 > 79, so the word starts a new
        // line.
        if (!line.empty() && indent.size() + line.size() + 1 + word.size() > width) {
            out += std::string(indent) + line + "\n";
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
        // Skips the space after the word; at the last word `end` is `text.size()`, so `at` passes
        // the end and the loop stops.
        at = end + 1;
    }
    // Empty text gives an empty result, not an indented blank line.
    if (!line.empty()) out += std::string(indent) + line + "\n";
    return out;
}

// The column limit shared by `summary` and `helpFor`.
constexpr std::size_t WIDTH = 79;

}  // namespace

std::string CommandTable::summary() const {
    // Groups in the order they first appear in the table, so the summary shows Running, Backwards,
    // Stopping, Looking, Leaving.
    std::vector<std::string_view> groups;
    for (const Command& c : commands) {
        if (std::find(groups.begin(), groups.end(), c.group) == groups.end()) groups.push_back(c.group);
    }
    // Eleven columns, the width of the longest label "Backwards: ".
    constexpr std::string_view INDENT = "           ";  // "Backwards: "
    std::string out;
    for (const std::string_view group : groups) {
        // The commands of a group, the parts of one never split over two lines.
        std::vector<std::string> items;
        for (const Command& c : commands) {
            if (c.group == group) items.push_back(usage(c, true));
        }
        std::string line = std::string(group) + ":";
        // Pads "Running:" (8 characters) with three blanks so every group's items start in the
        // same column; a label longer than eleven characters would be cut by this resize.
        line.resize(INDENT.size(), ' ');
        bool first = true;
        for (std::size_t i = 0; i < items.size(); ++i) {
            // Every item but the group's last gets a trailing comma, and the comma stays with its
            // item so a wrap never leaves it alone.
            const std::string item = items[i] + (i + 1 < items.size() ? "," : "");
            // A wrapped line starts again at INDENT. The first item of a line is placed even when
            // it alone exceeds WIDTH, so the loop never emits an empty line.
            if (!first && line.size() + 1 + item.size() > WIDTH) {
                out += line + "\n";
                line = std::string(INDENT);
                first = true;
            }
            if (!first) line += ' ';
            line += item;
            first = false;
        }
        // The group's last line is always written, so each group gives at least one line.
        out += line + "\n";
    }
    // The footer ends without a newline, like `helpFor`'s result; the subject names come from the
    // second table list.
    out += "LOCATION is N (a line of the listing, or an index of a program file),\n"
           "*N (index N), @label (the instruction after that LABEL) or FILE:LINE.\n"
           "CELL is a name, a number 0-255 in the current chunk, or CHUNK:POS.\n"
           "COND is written as IF writes it: CELL, !CELL, CELL < CELL, CELL != #5\n"
           "(==, !=, <, <=, >, >=; a constant after #, with the listing's names).\n"
           "SUBJECT is " + subjectList() + ".\n"
           "\"help COMMAND\" tells what COMMAND does.";
    return out;
}

std::string CommandTable::helpFor(const Command& c) const {
    // The usage carries no alias here because all aliases get their own line below; the help text
    // is wrapped under a two-blank indent.
    std::string out = usage(c, false) + "\n" + wrapped(c.help, "  ", WIDTH);
    // Only `info` has "SUBJECT" as its arguments, so only its help goes on to list each subject
    // with its own help.
    if (c.arguments == "SUBJECT") {
        for (const InfoSubject& s : subjects) {
            out += "    " + std::string(c.name) + " " + std::string(s.name) + ": " + std::string(s.help) + "\n";
        }
    }
    if (!c.aliases.empty()) {
        std::string aliases;
        for (const std::string_view a : c.aliases) {
            if (!aliases.empty()) aliases += ", ";
            aliases += a;
        }
        out += "  Aliases: " + aliases + "\n";
    }
    // Safe because the usage line already ends in "\n", so `out` is never empty here.
    out.pop_back();  // the session ends each line itself
    return out;
}

// Subject names only, aliases left out, in table order, joined by " | ".
std::string CommandTable::subjectList() const {
    std::string out;
    for (const InfoSubject& s : subjects) {
        if (!out.empty()) out += " | ";
        out += s.name;
    }
    return out;
}

}  // namespace dbg

// The debugger's commands as one table, gdb's way: each command's name,
// aliases, arguments, help and handler. `help` and `help COMMAND` are made
// from it, and a command line finds its handler in it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dbg {

class Session;

// A command as typed: the name or alias used, and the rest of the line
// (blanks around it dropped).
struct CommandLine {
    std::string_view name;
    std::string_view rest;
};

struct Command {
    std::string_view name;
    std::vector<std::string_view> aliases;  // the first is shown in the summary
    std::string_view arguments;             // "[N]", "LOCATION"; "" for none
    std::string_view group;                 // where the summary lists it: "Running", ...
    std::string_view help;                  // what it does, for `help COMMAND`
    void (Session::*handler)(const CommandLine&);
};

// What `info SUBJECT` shows.
struct InfoSubject {
    std::string_view name;  // any start of it names it
    std::string_view alias; // a whole other name ("watchpoints"), or ""
    std::string_view help;
    void (Session::*show)();
};

struct CommandTable {
    std::vector<Command> commands;
    std::vector<InfoSubject> subjects;

    // The command a name or an alias names, or null.
    const Command* find(std::string_view name) const;
    // The subject of `info` a word names, or null.
    const InfoSubject* subject(std::string_view word) const;
    // `help`: the commands by group, then what locations and cells are.
    std::string summary() const;
    // `help COMMAND`: its use, what it does, its aliases.
    std::string helpFor(const Command& command) const;
    // "breakpoints | registers | line | display"
    std::string subjectList() const;
};

const CommandTable& commandTable();

}  // namespace dbg

// An exercise: its name, the limits every test runs under, and its tests,
// read from one TOML file that a teacher writes (see b21test(5)).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace grade {

// What a run of one test may use before it is stopped.
struct Limits {
    uint64_t steps = 10'000'000;       // instructions run
    double seconds = 5.0;              // wall-clock time of the run
    uint64_t outputBytes = 64 * 1024;  // bytes written
    uint64_t memoryBytes = 16 << 20;   // bytes the data stack may hold, and the call stack
    uint32_t seed = 0;                 // RAND's draws, as b21dbg --seed gives them
};

// How the output is compared with the expected one.
enum class Match {
    None,     // the output is not looked at
    Exact,    // byte for byte
    Trimmed,  // trailing blanks of each line and blank lines at the end ignored
    Regex,    // the whole output matches a POSIX extended regular expression
};

// A place in the exercise file (1-based), for messages about it.
struct Place {
    int line = 0;
    int column = 0;
};

// A cell a test looks at after the run, and the value it must hold.
struct CellCheck {
    std::string key;            // as written: "12", "1:5", "sum"
    std::optional<uint32_t> index;  // in the 65,536 cells; unset for a name
    std::string name;           // a listing's .cell name, when index is unset
    uint8_t value = 0;
};

struct TestCase {
    std::string name;
    std::string input;  // the lines the program reads, each ending in a line feed
    Match match = Match::None;
    std::string expected;  // the output, or the regular expression
    int status = 0;        // the exit status b21 would end with
    std::vector<CellCheck> cells;
    std::optional<uint64_t> maxSteps;  // an efficiency bound
    double points = 1;
    bool hidden = false;  // graded, but its input and expected output never shown
    Limits limits;
    Place place;  // where its [[test]] table begins
};

struct Exercise {
    std::string name;
    std::string file;  // as named on the command line
    Limits defaults;
    std::vector<TestCase> tests;

    double maxPoints() const;
};

// One problem in an exercise file.
struct ExerciseError {
    std::string file;
    Place place;
    std::string message;
};

// "FILE:LINE:COLUMN: error: MESSAGE" and a line feed.
std::string formatError(const ExerciseError& error);

// The exercise, or every problem found in it.
struct ParsedExercise {
    std::optional<Exercise> exercise;
    std::vector<ExerciseError> errors;
};
ParsedExercise parseExercise(std::string_view text, const std::string& file);

// A starter exercise file with one test of each kind, for b21test --init.
std::string starterExercise(std::string_view name);

}  // namespace grade

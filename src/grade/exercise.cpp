/*
 * Parses an exercise description in TOML into an Exercise of named tests, collecting every problem
 * as an ExerciseError with file, line and column instead of stopping at the first. parseExercise
 * reads [defaults] first, then the top-level keys, then each [[test]] table through readTest,
 * which starts each test from a copy of the defaults. A Reader bound to the shared error list does
 * the typed checks of single values; a value that fails is reported and the field keeps its
 * earlier setting. The exercise is handed back only when no error at all was recorded.
 * starterExercise writes a sample file in the same format.
 */
#include "grade/exercise.hpp"

#include <regex.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <set>

#include <toml++/toml.h>

namespace grade {

// Hidden tests count too; an exercise with no tests gives 0.
double Exercise::maxPoints() const {
    double total = 0;
    for (const TestCase& t : tests) total += t.points;
    return total;
}

// Gives file:line:column: error: message plus a newline, for example ex.toml:4:9: error: 'status'
// must be a whole number from 0 to 255.
std::string formatError(const ExerciseError& e) {
    return e.file + ":" + std::to_string(e.place.line) + ":" + std::to_string(e.place.column) + ": error: " +
           e.message + "\n";
}

namespace {

// Only the start of the region is kept; toml++ counts lines and columns from 1.
Place placeOf(const toml::source_region& region) {
    return {static_cast<int>(region.begin.line), static_cast<int>(region.begin.column)};
}

// Reads one table's keys, each known key once, and reports the rest.
class Reader {
public:
    // Keeps references to the file name and the error list, so both must outlive the Reader, as
    // they do inside parseExercise.
    Reader(const std::string& file, std::vector<ExerciseError>& errors) : file_(file), errors_(errors) {}

    void error(const toml::source_region& where, std::string message) {
        errors_.push_back({file_, placeOf(where), std::move(message)});
    }

    // Each checker records an error and returns nullopt on a bad value, so callers assign only
    // values that passed.
    std::optional<std::string> text(const toml::node& node, std::string_view key) {
        if (const auto* s = node.as_string()) return s->get();
        error(node.source(), "'" + std::string(key) + "' must be a string");
        return std::nullopt;
    }

    // Both bounds are inclusive, and a float such as 3.0 is refused even when whole. For example,
    // integer(node, "status", 0, 255) rejects 256.
    std::optional<int64_t> integer(const toml::node& node, std::string_view key, int64_t least, int64_t most) {
        const auto* i = node.as_integer();
        if (i == nullptr || i->get() < least || i->get() > most) {
            error(node.source(), "'" + std::string(key) + "' must be a whole number from " + std::to_string(least) +
                                     " to " + std::to_string(most));
            return std::nullopt;
        }
        return i->get();
    }

    // Accepts an integer or a float. For any other type v stays NaN, which isfinite rejects, so
    // strings and booleans fall into the same error as inf and nan. zero allows 0; without it the
    // value must be above 0.
    std::optional<double> number(const toml::node& node, std::string_view key, bool zero) {
        double v = std::numeric_limits<double>::quiet_NaN();
        if (const auto* i = node.as_integer()) v = static_cast<double>(i->get());
        if (const auto* f = node.as_floating_point()) v = f->get();
        if (!std::isfinite(v) || v < 0 || (!zero && v == 0)) {
            error(node.source(), "'" + std::string(key) + "' must be a number " + (zero ? "0 or more" : "above 0"));
            return std::nullopt;
        }
        return v;
    }

    std::optional<bool> boolean(const toml::node& node, std::string_view key) {
        if (const auto* b = node.as_boolean()) return b->get();
        error(node.source(), "'" + std::string(key) + "' must be true or false");
        return std::nullopt;
    }

    // A limit key of [defaults] or of a test; false when the key is no limit.
    bool limit(std::string_view key, const toml::node& node, Limits& limits) {
        // Handles the five keys that [defaults] and tests share, so a test can override each one.
        // A key that names a limit returns true even when its value was refused, so no "unknown
        // key" error is added on top.
        constexpr int64_t MOST = std::numeric_limits<int64_t>::max();
        if (key == "steps") {
            if (auto v = integer(node, key, 1, MOST)) limits.steps = static_cast<uint64_t>(*v);
        } else if (key == "seconds") {
            // Seconds above 1e6 are capped rather than refused: 5e9 becomes 1e6.
            if (auto v = number(node, key, false)) limits.seconds = std::min(*v, 1e6);
        } else if (key == "output_limit") {
            // Unlike steps, which needs at least 1, output_limit and memory accept 0.
            if (auto v = integer(node, key, 0, MOST)) limits.outputBytes = static_cast<uint64_t>(*v);
        } else if (key == "memory") {
            if (auto v = integer(node, key, 0, MOST)) limits.memoryBytes = static_cast<uint64_t>(*v);
        } else if (key == "seed") {
            // The seed is bounded to fit the uint32_t field.
            if (auto v = integer(node, key, 0, UINT32_MAX)) limits.seed = static_cast<uint32_t>(*v);
        } else {
            return false;
        }
        return true;
    }

private:
    const std::string& file_;
    std::vector<ExerciseError>& errors_;
};

// A cell key: "N" (one of the 65,536 cells), "CHUNK:POS", or a name.
std::optional<CellCheck> cellKey(std::string_view key, std::string& why) {
    // The result carries key and either index or name; value is left for the caller to set. On
    // failure why holds the message.
    CellCheck check;
    check.key = std::string(key);
    // Accepts 1 to 6 decimal digits, with no sign. Six digits keep v at most 999,999, so the
    // uint32_t cannot overflow before the range test.
    const auto whole = [](std::string_view s, uint32_t most) -> std::optional<uint32_t> {
        if (s.empty() || s.size() > 6) return std::nullopt;
        uint32_t v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<uint32_t>(c - '0');
        }
        if (v > most) return std::nullopt;
        return v;
    };
    if (key.empty()) {
        why = "a cell is named by a number, CHUNK:POS or a name";
        return std::nullopt;
    }
    // A leading digit means a numeric form, so a name cannot start with a digit, and "12ab" fails
    // as a number.
    if (key[0] >= '0' && key[0] <= '9') {
        const std::size_t colon = key.find(':');
        if (colon == std::string_view::npos) {
            check.index = whole(key, 65535);
            if (!check.index) why = "cell '" + std::string(key) + "' is not a number from 0 to 65535";
        } else {
            const auto chunk = whole(key.substr(0, colon), 255);
            const auto pos = whole(key.substr(colon + 1), 255);
            // "1:5" gives 1*256+5 = 261, the same cell as the key "261".
            if (chunk && pos) check.index = *chunk * 256 + *pos;
            else why = "cell '" + std::string(key) + "' is not CHUNK:POS with both from 0 to 255";
        }
        if (!check.index) return std::nullopt;
        return check;
    }
    // A name may hold only ASCII letters, digits and underscores.
    for (char c : key) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
            why = "cell '" + std::string(key) + "' is not a number, CHUNK:POS or a name";
            return std::nullopt;
        }
    }
    check.name = std::string(key);
    return check;
}

// Fills t from one [[test]] table. named tells the caller whether a non-empty name was read, which
// decides the missing-name and duplicate-name checks.
void readTest(Reader& r, const toml::table& table, const Limits& defaults, TestCase& t, bool& named) {
    t.limits = defaults;
    t.place = placeOf(table.source());
    // Counts the three output keys. The first one met sets expected and match; each later one is
    // reported and skipped.
    int outputs = 0;
    for (auto&& [k, node] : table) {
        const std::string_view key = k.str();
        // Limit keys are tried first, so a test accepts every [defaults] key with the same checks.
        if (r.limit(key, node, t.limits)) continue;
        if (key == "name") {
            if (auto v = r.text(node, key)) {
                t.name = *v;
                // An empty name is reported here and named stays false. parseExercise then skips
                // its missing-name error, since the key is present.
                named = !t.name.empty();
                if (!named) r.error(node.source(), "'name' must not be empty");
            }
        } else if (key == "input") {
            if (auto v = r.text(node, key)) t.input = *v;
        } else if (key == "output" || key == "output_trimmed" || key == "output_regex") {
            if (++outputs > 1) {
                r.error(k.source(), "a test takes one of 'output', 'output_trimmed' and 'output_regex'");
                continue;
            }
            const auto v = r.text(node, key);
            if (!v) continue;
            t.expected = *v;
            t.match = key == "output" ? Match::Exact : key == "output_trimmed" ? Match::Trimmed : Match::Regex;
            // The pattern is compiled here only to report a bad one while loading. It is wrapped
            // in ^( )$ with the same flags that outputMatches uses, so a pattern accepted here
            // compiles there too. The compiled form is freed, not kept.
            if (t.match == Match::Regex) {
                regex_t compiled;
                const int code = ::regcomp(&compiled, ("^(" + *v + ")$").c_str(), REG_EXTENDED | REG_NOSUB);
                if (code != 0) {
                    char reason[256];
                    ::regerror(code, &compiled, reason, sizeof reason);
                    r.error(node.source(), "'output_regex' is not a regular expression: " + std::string(reason));
                } else {
                    ::regfree(&compiled);
                }
            }
        } else if (key == "status") {
            if (auto v = r.integer(node, key, 0, 255)) t.status = static_cast<int>(*v);
        } else if (key == "cells") {
            const toml::table* cells = node.as_table();
            if (cells == nullptr) {
                r.error(node.source(), "'cells' must be a table from cell to value, e.g. cells = { 0 = 7, \"1:5\" = 3 }");
                continue;
            }
            // Each entry is checked alone: a bad key or value drops only that entry. cells = { 0 =
            // 7, x-y = 3 } keeps cell 0 and reports "x-y".
            for (auto&& [ck, cv] : *cells) {
                std::string why;
                std::optional<CellCheck> check = cellKey(ck.str(), why);
                if (!check) {
                    r.error(ck.source(), why);
                    continue;
                }
                // The label names the cell, so an error reads, for example, 'cells.0' must be a
                // whole number from 0 to 255.
                if (auto v = r.integer(cv, "cells." + std::string(ck.str()), 0, 255)) {
                    check->value = static_cast<uint8_t>(*v);
                    t.cells.push_back(std::move(*check));
                }
            }
        } else if (key == "max_steps") {
            // Unlike the steps limit, max_steps accepts 0.
            if (auto v = r.integer(node, key, 0, std::numeric_limits<int64_t>::max())) t.maxSteps = static_cast<uint64_t>(*v);
        } else if (key == "points") {
            // Points may be 0 but not negative; zero is allowed here, whereas seconds must be
            // above 0.
            if (auto v = r.number(node, key, true)) t.points = *v;
        } else if (key == "hidden") {
            if (auto v = r.boolean(node, key)) t.hidden = *v;
        } else {
            r.error(k.source(), "unknown key '" + std::string(key) + "' in a test");
        }
    }
}

}  // namespace

// A TOML syntax error ends parsing at once with that single error. Past that point every check
// runs and all errors are gathered.
ParsedExercise parseExercise(std::string_view text, const std::string& file) {
    ParsedExercise result;
    toml::table root;
    try {
        root = toml::parse(text, file);
    } catch (const toml::parse_error& e) {
        result.errors.push_back({file, placeOf(e.source()), std::string(e.description())});
        return result;
    }
    Reader r(file, result.errors);
    Exercise ex;
    ex.file = file;
    bool hasName = false;
    const toml::array* tests = nullptr;
    // [defaults] first: every test starts from it, wherever the table stands.
    if (const toml::node* d = root.get("defaults")) {
        if (const toml::table* table = d->as_table()) {
            for (auto&& [k, node] : *table) {
                if (!r.limit(k.str(), node, ex.defaults))
                    r.error(k.source(), "unknown key '" + std::string(k.str()) +
                                            "' in [defaults] (steps, seconds, output_limit, memory, seed)");
            }
        } else {
            r.error(d->source(), "'defaults' must be a table");
        }
    }
    // Only the exercise name and the location of the tests are taken here; [defaults] was read
    // above and is only skipped.
    for (auto&& [k, node] : root) {
        const std::string_view key = k.str();
        if (key == "name") {
            if (auto v = r.text(node, key)) {
                ex.name = *v;
                hasName = true;
            }
        } else if (key == "test") {
            // When test is an array but not of tables, tests stays set, so the check below neither
            // reads it nor adds "no [[test]]". When test is no array at all, tests is null and
            // both errors are reported.
            tests = node.as_array();
            if (tests == nullptr || !tests->is_array_of_tables())
                r.error(node.source(), "tests are written as [[test]] tables");
        } else if (key != "defaults") {
            r.error(k.source(), "unknown key '" + std::string(key) + "' (name, [defaults], [[test]])");
        }
    }
    // A name that was present but not a string was already reported, and it still leaves hasName
    // false, so this error is added as well.
    if (!hasName) r.error(root.source(), "the exercise has no 'name'");
    if (tests == nullptr || tests->empty()) {
        r.error(root.source(), "the exercise has no [[test]]");
    } else if (tests->is_array_of_tables()) {
        // Only non-empty names go into the set, so a second test with the same name is caught,
        // while unnamed tests never collide.
        std::set<std::string> names;
        for (const toml::node& node : *tests) {
            TestCase t;
            bool named = false;
            // as_table() cannot be null here, because the array held only tables.
            readTest(r, *node.as_table(), ex.defaults, t, named);
            if (!named) {
                // A test whose name key exists but failed (not a string, or empty) was already
                // reported, so only a test without the key gets this error.
                if (t.name.empty() && !node.as_table()->contains("name")) r.error(node.source(), "a test has no 'name'");
            } else if (!names.insert(t.name).second) {
                r.error(node.as_table()->get("name")->source(), "a second test named '" + t.name + "'");
            }
            // Tests with errors are still added; the whole exercise is dropped at the end if any
            // error was recorded.
            ex.tests.push_back(std::move(t));
        }
    }
    // Otherwise result.exercise stays empty and the caller sees only errors.
    if (result.errors.empty()) result.exercise = std::move(ex);
    return result;
}

// Quotes, backslashes and control characters below 0x20 would break the TOML basic string, so each
// becomes '_': a"b becomes a_b. Bytes past ASCII are kept. The four sample tests have distinct
// names and pass every check above.
std::string starterExercise(std::string_view name) {
    std::string n(name);
    for (char& c : n) {
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
    }
    return "# An exercise for b21test: see man 5 b21test.\n"
           "name = \"" + n + "\"\n"
           "\n"
           "# Every test runs under these unless it says otherwise.\n"
           "[defaults]\n"
           "steps = 1000000        # instructions\n"
           "seconds = 2\n"
           "output_limit = 65536   # bytes\n"
           "memory = 16777216      # bytes each stack may hold\n"
           "seed = 1               # RAND's draws, as b21dbg --seed 1 gives them\n"
           "\n"
           "[[test]]\n"
           "name = \"adds two numbers\"\n"
           "input = \"2\\n3\\n\"        # the lines the program reads\n"
           "output = \"5\\n\"          # exact bytes\n"
           "points = 2\n"
           "\n"
           "[[test]]\n"
           "name = \"trailing blanks do not matter\"\n"
           "input = \"40\\n2\\n\"\n"
           "output_trimmed = \"42\"\n"
           "\n"
           "[[test]]\n"
           "name = \"any sum below 100\"\n"
           "input = \"9\\n9\\n\"\n"
           "output_regex = \"[0-9]{1,2}\\n\"\n"
           "max_steps = 1000       # an efficiency bound\n"
           "\n"
           "[[test]]\n"
           "name = \"hidden case\"\n"
           "input = \"100\\n155\\n\"\n"
           "output = \"255\\n\"\n"
           "status = 0\n"
           "hidden = true\n";
}

}  // namespace grade

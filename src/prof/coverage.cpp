/*
 * Builds lcov tracefiles from a run's profile, and merges two tracefile texts into one. Coverage
 * is kept per source file, as line counts, label entry counts and two-way branch counts.
 * fromProfile maps each instruction to a source line through the debug information. When that
 * information does not cover every instruction, each instruction becomes its own line of the
 * program file. parse reads tracefile text into the same form, and add sums one such map into
 * another. write prints the result with its totals worked out again.
 */
#include "prof/coverage.hpp"

#include <charconv>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>
#include <vector>

namespace prof {

namespace {

// What a tracefile says of one source file.
struct FileCoverage {
    std::map<int, uint64_t> lines;                        // DA
    std::map<std::string, int> functions;                 // FN: name -> line
    std::map<std::string, uint64_t> functionCounts;       // FNDA
    // A count of -1 stands for lcov's "-", a branch whose block never ran, which differs from a
    // branch counted 0 times.
    std::map<std::tuple<int, int, int>, int64_t> branches;  // BRDA (line, block, branch) -> count, -1 for "-"
};
using Tracefile = std::map<std::string, FileCoverage>;

std::string absolute(const std::string& name) {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(name, error);
    // The name is made absolute and normalised so one file reached by two paths merges into one
    // record; if that fails the name is kept as given.
    return error ? name : path.lexically_normal().string();
}

Tracefile fromProfile(const Profile& profile) {
    Tracefile trace;
    const ProgramView& program = profile.program();
    // Debug locations are used only when there is exactly one per instruction.
    const bool source = program.debug != nullptr && program.debug->instructions.size() == program.size();
    auto place = [&](std::size_t i) -> std::pair<std::string, int> {
        if (!source) return {absolute(program.fileName), static_cast<int>(i) + 1};
        const SourceLocation& at = program.debug->instructions[i];
        return {absolute(program.debug->files[static_cast<std::size_t>(at.file)].name), at.line};
    };
    for (std::size_t i = 0; i < program.size(); ++i) {
        const auto [file, line] = place(i);
        if (file.empty()) continue;
        FileCoverage& f = trace[file];
        uint64_t& count = f.lines[line];
        // Several instructions on one source line give that line the highest of their counts, not
        // the sum, so a line counts the times it ran.
        count = std::max(count, profile.counts()[i]);
        if (program.at(i).opcode == OP_JUMP) {
            const uint64_t runs = profile.counts()[i], taken = profile.taken()[i];
            // Each JUMP becomes a block numbered by its instruction index, with branch 0 counting
            // taken jumps and branch 1 fall-throughs; both are "-" if the JUMP never ran.
            f.branches[{line, static_cast<int>(i), 0}] = runs == 0 ? -1 : static_cast<int64_t>(taken);
            f.branches[{line, static_cast<int>(i), 1}] = runs == 0 ? -1 : static_cast<int64_t>(runs - taken);
        }
    }
    // Labels act as functions: the function is named after the label, starts at the label's line
    // and counts its calls.
    for (const LabelProfile& label : profile.labels()) {
        const int64_t at = program.labelAt(label.key);
        if (at < 0) continue;
        const auto [file, line] = place(static_cast<std::size_t>(at));
        if (file.empty()) continue;
        const std::string name = program.labelName(label.key);
        trace[file].functions[name] = line;
        trace[file].functionCounts[name] += label.calls;
    }
    return trace;
}

bool number(std::string_view text, int64_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole field must be a number; trailing text such as "12x" is refused.
    return error == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> fields(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0;;) {
        const std::size_t comma = text.find(',', at);
        // Every comma splits, so empty fields are kept; an empty text gives one empty field.
        out.push_back(text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
        if (comma == std::string_view::npos) return out;
        at = comma + 1;
    }
}

bool parse(std::string_view text, Tracefile& trace, std::string& error) {
    FileCoverage* file = nullptr;
    int lineNumber = 0;
    bool any = false;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t colon = line.find(':');
        const std::string_view tag = line.substr(0, colon);
        const std::string_view rest = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        auto bad = [&] {
            error = "line " + std::to_string(lineNumber) + " is not what an lcov tracefile holds";
            return false;
        };
        if (line.empty() || tag == "TN") continue;
        if (tag == "SF") {
            // Pointers into a std::map stay valid as entries are added, so file can be kept across
            // later SF lines.
            file = &trace[std::string(rest)];
            any = true;
            continue;
        }
        if (tag == "end_of_record") {
            file = nullptr;
            continue;
        }
        // A record before any SF, or after end_of_record, belongs to no file and refuses the whole
        // text.
        if (file == nullptr) return bad();
        const std::vector<std::string_view> f = fields(rest);
        int64_t a = 0, b = 0, c = 0, d = 0;
        if (tag == "DA") {
            if (f.size() < 2 || !number(f[0], a) || !number(f[1], b) || b < 0) return bad();
            file->lines[static_cast<int>(a)] += static_cast<uint64_t>(b);
        } else if (tag == "FN") {
            if (f.size() < 2 || !number(f[0], a)) return bad();
            // The name is the last field, so extra fields between the line and the name are passed
            // over.
            file->functions[std::string(f.back())] = static_cast<int>(a);
        } else if (tag == "FNDA") {
            if (f.size() < 2 || !number(f[0], a) || a < 0) return bad();
            file->functionCounts[std::string(f[1])] += static_cast<uint64_t>(a);
        } else if (tag == "BRDA") {
            if (f.size() != 4 || !number(f[0], a) || !number(f[1], b) || !number(f[2], c)) return bad();
            if (f[3] == "-") d = -1;
            else if (!number(f[3], d) || d < 0) return bad();
            int64_t& count = file->branches[{static_cast<int>(a), static_cast<int>(b), static_cast<int>(c)}];
            // Counts add up; a "-" is kept only while nothing has counted the branch, and a number
            // read later replaces it.
            if (d >= 0) count = count < 0 ? d : count + d;
            else if (count == 0) count = -1;
        }
        // FNF, FNH, BRF, BRH, LF, LH and the rest are worked out again.
    }
    // An empty text is a valid, empty tracefile; a non-empty one must name at least one source
    // file.
    if (!any && !text.empty()) {
        error = "no SF record: not an lcov tracefile";
        return false;
    }
    return true;
}

void add(Tracefile& into, const Tracefile& from) {
    for (const auto& [name, file] : from) {
        FileCoverage& to = into[name];
        for (const auto& [line, count] : file.lines) to.lines[line] += count;
        for (const auto& [function, line] : file.functions) to.functions[function] = line;
        for (const auto& [function, count] : file.functionCounts) to.functionCounts[function] += count;
        for (const auto& [branch, count] : file.branches) {
            auto [at, fresh] = to.branches.emplace(branch, count);
            // Same rule as parse: counts add, and a "-" neither overrides a number nor is
            // overridden by another "-".
            if (!fresh && count >= 0) at->second = at->second < 0 ? count : at->second + count;
        }
    }
}

std::string write(const Tracefile& trace) {
    std::string out;
    for (const auto& [name, file] : trace) {
        out += "TN:\nSF:" + name + "\n";
        std::size_t hit = 0;
        for (const auto& [function, line] : file.functions) out += "FN:" + std::to_string(line) + "," + function + "\n";
        for (const auto& [function, line] : file.functions) {
            const auto count = file.functionCounts.find(function);
            // A function with no FNDA record is written with 0 calls and does not count as hit.
            const uint64_t calls = count == file.functionCounts.end() ? 0 : count->second;
            hit += calls > 0;
            out += "FNDA:" + std::to_string(calls) + "," + function + "\n";
        }
        out += "FNF:" + std::to_string(file.functions.size()) + "\nFNH:" + std::to_string(hit) + "\n";
        hit = 0;
        for (const auto& [branch, count] : file.branches) {
            const auto& [line, block, way] = branch;
            hit += count > 0;
            out += "BRDA:" + std::to_string(line) + "," + std::to_string(block) + "," + std::to_string(way) + "," +
                   (count < 0 ? std::string("-") : std::to_string(count)) + "\n";
        }
        out += "BRF:" + std::to_string(file.branches.size()) + "\nBRH:" + std::to_string(hit) + "\n";
        hit = 0;
        for (const auto& [line, count] : file.lines) {
            hit += count > 0;
            out += "DA:" + std::to_string(line) + "," + std::to_string(count) + "\n";
        }
        out += "LF:" + std::to_string(file.lines.size()) + "\nLH:" + std::to_string(hit) + "\nend_of_record\n";
    }
    return out;
}

}  // namespace

std::string lcovTrace(const Profile& profile) { return write(fromProfile(profile)); }

bool mergeLcov(std::string_view earlier, std::string_view later, std::string& merged, std::string& error) {
    Tracefile trace;
    // Either text failing to parse stops the merge, with error set and merged left as it was.
    if (!parse(earlier, trace, error)) return false;
    Tracefile more;
    if (!parse(later, more, error)) return false;
    add(trace, more);
    merged = write(trace);
    return true;
}

}  // namespace prof

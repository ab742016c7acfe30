/*
 * Turns the names given into submissions and reads each one into code ready to run.
 * findSubmissions expands each folder through walk, which lists the entries, skips hidden ones,
 * sorts them and goes down into subfolders. An unlistable folder becomes a Found that carries its
 * problem. loadSubmission then reads the text (or takes what the caller read from standard input)
 * and refuses oversized, unreadable or blank input. It then decodes a program file with loadProg
 * or assembles a listing. where and cellNamed answer questions about the result through its debug
 * information.
 */
#include "grade/submission.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "isa/codec.hpp"
#include "support/input_file.hpp"

namespace grade {

namespace fs = std::filesystem;

namespace {

// The size check keeps s.size() - tail.size() from wrapping below zero when s is shorter than
// tail.
bool endsWith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool submissionName(const std::string& name) { return endsWith(name, ".asm") || endsWith(name, ".b21"); }

// Every submission under `folder`; `depth` stops a loop of links.
void walk(const fs::path& folder, std::vector<Found>& found, int depth) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) {
        found.push_back({folder.string(), error.message()});
        return;
    }
    std::vector<fs::path> entries;
    // A failed step leaves error set and stops the listing; the entries gathered so far are still
    // searched, and the error is reported just after.
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        const std::string name = it->path().filename().string();
        if (!name.empty() && name[0] == '.') continue;  // hidden files, as ls leaves them
        entries.push_back(it->path());
    }
    if (error) found.push_back({folder.string(), error.message()});
    // Sorting gives the same order whatever order the directory yields, e.g. d/a.asm before
    // d/b.b21 before d/c.
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
        std::error_code e;
        // An entry whose type cannot be read counts as not a folder; e is ignored.
        const bool folderEntry = fs::is_directory(entry, e);
        const std::string name = entry.string();
        if (submissionName(name)) found.push_back({name, ""});  // a folder of that name is reported when read
        else if (folderEntry && depth < 16) walk(entry, found, depth + 1);
    }
}

std::string hexByte(unsigned char c) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", c);
    return text;
}

}  // namespace

std::vector<Found> findSubmissions(const std::vector<std::string>& names) {
    std::vector<Found> found;
    for (const std::string& name : names) {
        struct stat info;
        // "-" is never looked up. A name that stat cannot find is still pushed with no problem, so
        // reading it later reports why it fails.
        if (name != "-" && ::stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) walk(name, found, 0);
        else found.push_back({name, ""});
    }
    return found;
}

std::string Submission::where(int64_t instruction) const {
    // A negative index, as -1 at the end of a run, has no place to name.
    if (instruction < 0) return "";
    // An index past the debug information falls back to the bare instruction number.
    if (listing && static_cast<std::size_t>(instruction) < debug.instructions.size()) {
        const SourceLocation& at = debug.instructions[static_cast<std::size_t>(instruction)];
        return debug.files[static_cast<std::size_t>(at.file)].name + ":" + std::to_string(at.line);
    }
    return "instruction " + std::to_string(instruction);
}

// A linear search; with a name listed twice, the first pair wins.
std::optional<uint32_t> Submission::cellNamed(const std::string& name) const {
    for (const auto& [cellName, number] : debug.cells)
        if (cellName == name) return static_cast<uint32_t>(number);
    return std::nullopt;
}

Submission loadSubmission(const Found& found, const std::optional<std::string>& given) {
    Submission s;
    s.path = found.path;
    // A folder that could not be listed is carried over without any read.
    if (!found.problem.empty()) {
        s.problem = found.problem;
        return s;
    }
    std::string text;
    if (given) {
        text = *given;
    } else {
        InputFile file = InputFile::open(found.path);
        if (!file.isOpen()) {
            s.problem = file.error();
            return s;
        }
        // The hint lets a large file be refused unread. The running total is checked again as
        // chunks arrive, so text never grows more than one chunk past the limit even when the hint
        // is low.
        if (file.sizeHint() > MOST_SUBMISSION_BYTES) {
            // The shift turns bytes into MiB: 4 << 20 gives 4.
            s.problem = "larger than " + std::to_string(MOST_SUBMISSION_BYTES >> 20) + " MiB, not graded";
            return s;
        }
        char buffer[1 << 16];
        // The loop ends when read gives 0 bytes; a read error is then told apart from the end of
        // the file below.
        while (std::size_t n = file.read(buffer, sizeof buffer)) {
            text.append(buffer, n);
            if (text.size() > MOST_SUBMISSION_BYTES) {
                s.problem = "larger than " + std::to_string(MOST_SUBMISSION_BYTES >> 20) + " MiB, not graded";
                return s;
            }
        }
        if (!file.error().empty()) {
            s.problem = file.error();
            return s;
        }
    }
    // Whitespace alone counts as empty, e.g. "\r\n\n".
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        s.problem = "empty";
        return s;
    }
    // .asm is always a listing and .b21 never is; any other name, "-" included, is a listing
    // unless looksLikeProgramFile accepts the text.
    s.listing = endsWith(found.path, ".asm") || (!endsWith(found.path, ".b21") && !looksLikeProgramFile(text));
    if (!s.listing) {
        // b21 would fold any byte into a field; a grader says what is wrong.
        const std::size_t stray = text.find_first_not_of("01\r\n");
        if (stray != std::string::npos) {
            s.problem = "not a program file: byte " + hexByte(static_cast<unsigned char>(text[stray])) + " at offset " +
                        std::to_string(stray);
            return s;
        }
        s.code = loadProg(text);
        return s;
    }
    if (text.find('\0') != std::string::npos) {
        s.problem = "a binary file, not a listing";
        return s;
    }
    AssembleOptions options;
    const fs::path folder = fs::path(found.path).parent_path();
    // Includes resolve against the submission's own folder; a bare file name has an empty parent,
    // so "." is used. Standard input gets no include folder.
    if (found.path != "-") options.includeDirs.push_back(folder.empty() ? "." : folder.string());
    Assembled assembled = assemble(text, found.path == "-" ? "<stdin>" : found.path, options);
    // Diagnostics are kept even when assembly succeeds, so warnings reach the report.
    for (const AsmError& d : diagnosticsInOrder(assembled)) s.diagnostics += formatDiagnostic(d);
    if (!assembled.errors.empty()) {
        s.problem = "does not assemble";
        return s;
    }
    s.code = loadProg(assembled.bits);
    s.debug = std::move(assembled.debug);
    return s;
}

}  // namespace grade

/*
 * Builds the DebuggedProgram for a file. A program file is loaded as code alone. A listing is
 * assembled in memory, and its debug information, names, label and cell lookups and
 * per-instruction text are kept for the commands. For a program file, listInstructions fills in
 * the text later.
 */
#include "dbg/program.hpp"

#include <cctype>

#include "isa/codec.hpp"
#include "support/input_file.hpp"

namespace dbg {

std::string DebuggedProgram::sourceOf(uint32_t index) const {
    // Gives "" for a program file, whose debug info is empty, and for an index past the debug
    // info.
    if (!listing || index >= debug.instructions.size()) return "";
    return debug.fileName(index) + ":" + std::to_string(debug.instructions[index].line);
}

std::string DebuggedProgram::where(int64_t index) const {
    // Any index outside 0 to size()-1 reads as the end of the program.
    if (index < 0 || static_cast<uint64_t>(index) >= size()) return "the end of the program";
    const auto i = static_cast<uint32_t>(index);
    const std::string source = sourceOf(i);
    return std::to_string(i) + (source.empty() ? "" : " (" + source + ")") + ": " + std::string(text[i]);
}

std::string DebuggedProgram::labelName(uint8_t key) const {
    const std::string& name = names.labels[key];
    return "@" + (name.empty() ? std::to_string(key) : name);
}

namespace {

bool endsWithAsm(std::string_view name) {
    // The last four characters are compared without regard to case, so "FACT.ASM" counts too.
    if (name.size() < 4) return false;
    std::string tail(name.substr(name.size() - 4));
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".asm";
}

}  // namespace

ReadProgram readProgram(const std::string& path, const std::vector<std::string>& includeDirs) {
    ReadProgram out;
    const InputText in = readInputFile(path);
    if (!in.ok()) {
        out.readError = in.error;
        return out;
    }
    DebuggedProgram& program = out.program;
    program.fileName = path == "-" ? "<stdin>" : path;
    const std::string& text = in.text;
    // A .asm name decides on its own; otherwise the text must read as a listing and not as a
    // program file.
    program.listing = endsWithAsm(program.fileName) || (!looksLikeProgramFile(text) && looksLikeListing(text));
    if (!program.listing) {
        out.code = loadProg(text);
        return out;
    }
    AssembleOptions options;
    options.includeDirs = includeDirs;
    Assembled assembled = assemble(text, program.fileName, options);
    if (!assembled.errors.empty()) {
        // On assembly errors, `diagnostics` holds them in order and `code` stays empty.
        for (const AsmError& d : diagnosticsInOrder(assembled)) out.diagnostics += formatDiagnostic(d);
        return out;
    }
    program.debug = std::move(assembled.debug);
    program.names = symbolNames(program.debug);
    program.conditionNames = ::conditionNames(assembled.symbols);
    // labelKeys reverses debug.labels, from name to key; cellNumbers copies the cells by name.
    for (const auto& [key, name] : program.debug.labels) program.labelKeys[name] = key;
    for (const auto& [name, cell] : program.debug.cells) program.cellNumbers[name] = cell;
    out.code = loadProg(assembled.bits);
    // The instructions of one line (a PRINTS, an expansion's) share its text.
    const DebugInfo& debug = program.debug;
    program.text.reserve(debug.instructions.size());
    for (std::size_t i = 0; i < debug.instructions.size(); ++i) {
        const SourceLocation& at = debug.instructions[i];
        // Only the instruction just before is compared, so a line whose instructions are split by
        // another line's gets a fresh text after each break.
        const bool same = i > 0 && debug.instructions[i - 1].file == at.file && debug.instructions[i - 1].line == at.line;
        program.text.push_back(same ? program.text.back() : debug.text(i));
    }
    return out;
}

void listInstructions(DebuggedProgram& program, const std::vector<Instruction>& code) {
    program.listed.reserve(code.size());
    for (const Instruction& in : code) program.listed.push_back(instructionText(in));
    // The views in `text` point into the strings of `listed`, so `listed` is filled completely
    // before any view is taken.
    program.text.assign(program.listed.begin(), program.listed.end());
}

}  // namespace dbg

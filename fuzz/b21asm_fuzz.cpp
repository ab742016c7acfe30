// libFuzzer target: any bytes are a listing. The assembler either reports
// errors, each at a line and column of the listing, and gives no program, or
// gives a program file: 21 digits 0/1 per instruction it records, then at
// most 20 digits of tail. Such a program, listed by the disassembler,
// assembles back to the same digits. It must never crash, leak or hang.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asm/assembler.hpp"
#include "vm/loader.hpp"

namespace {

void expect(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

// Includes never reach the disk: "lib.asm" is a small listing of macros
// that includes itself again when asked to, and every other name is missing.
const AssembleOptions OPTIONS = {
    [](const std::string& path, std::string& reason) -> std::optional<std::string> {
        if (path.size() >= 7 && path.compare(path.size() - 7, 7, "lib.asm") == 0) {
            return ".macro TWICE c\n  INCR c, 1\n  INCR c, 1\n.endmacro\n.const LIB 7\n";
        }
        reason = "No such file or directory";
        return std::nullopt;
    },
    {},
    true,
    // Macros that double at each level reach the cap within the time an
    // input has; a lower cap is reached sooner, by the same path.
    std::size_t{1} << 16};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view source(reinterpret_cast<const char*>(data), size);
    const Assembled a = assemble(source, "fuzz.asm", OPTIONS);
    // Each symbol's definition and uses are where the listing writes its name.
    std::vector<std::string_view> lines;
    for (std::size_t at = 0;;) {
        const std::size_t end = source.find('\n', at);
        lines.push_back(source.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    auto writtenThere = [&](const SourceRange& r, const std::string& name) {
        expect(r.line >= 1 && r.column >= 1 && r.endColumn - r.column == static_cast<int>(name.size()), "a symbol's range spans its name");
        if (r.file != "fuzz.asm") return;
        expect(static_cast<std::size_t>(r.line) <= lines.size(), "a symbol's range is on a line of the listing");
        const std::string_view line = lines[static_cast<std::size_t>(r.line - 1)];
        expect(static_cast<std::size_t>(r.endColumn - 1) <= line.size() &&
                   line.substr(static_cast<std::size_t>(r.column - 1), name.size()) == name,
               "a symbol's range holds its name");
    };
    for (const Symbol& symbol : a.symbols) {
        writtenThere(symbol.definition, symbol.name);
        for (const SourceRange& use : symbol.uses) writtenThere(use, symbol.name);
    }
    if (!a.errors.empty()) {
        expect(a.bits.empty(), "a listing with errors gives no program");
        std::size_t lines = 1;
        for (char c : source) lines += c == '\n';
        for (const AsmError& e : a.errors) {
            const bool inListing = e.file.empty() || e.file == "fuzz.asm";
            expect(e.line >= 1 && (!inListing || static_cast<std::size_t>(e.line) <= lines),
                   "an error names a line of the file it is in");
            expect(e.column >= 1, "an error names a column");
            expect(!e.message.empty(), "an error says what is wrong");
        }
        return 0;
    }
    expect(a.bits.find_first_not_of("01") == std::string::npos, "a program holds only 0 and 1");
    const std::size_t body = a.debug.instructions.size() * INSTRUCTION_WIDTH;
    expect(a.bits.size() >= body, "every instruction recorded is in the program");
    expect(a.bits.size() - body < INSTRUCTION_WIDTH, "a tail is shorter than an instruction");
    // The debug info names, for each instruction, a line of a file it holds
    // and a chain of expansions that ends, each made before the next.
    const DebugInfo& debug = a.debug;
    expect(!debug.files.empty() && debug.files[0].name == "fuzz.asm", "the listing is the first file");
    for (std::size_t e = 0; e < debug.expansions.size(); ++e) {
        const Expansion& x = debug.expansions[e];
        expect(x.parent < static_cast<int>(e), "an expansion comes through one made before it");
        expect(x.file >= 0 && static_cast<std::size_t>(x.file) < debug.files.size(), "an expansion is in a file held");
        expect(x.line >= 1 && x.line <= debug.files[static_cast<std::size_t>(x.file)].lineCount(), "and at one of its lines");
    }
    for (std::size_t i = 0; i < debug.instructions.size(); ++i) {
        const SourceLocation& at = debug.instructions[i];
        expect(at.file >= 0 && static_cast<std::size_t>(at.file) < debug.files.size(), "an instruction is in a file held");
        expect(at.line >= 1 && at.line <= debug.files[static_cast<std::size_t>(at.file)].lineCount(), "and at one of its lines");
        expect(at.expansion >= -1 && at.expansion < static_cast<int>(debug.expansions.size()), "and came through an expansion held");
        // Its text, read once per line: a long PRINTS costs its length, not its square.
        if (i == 0 || at.file != debug.instructions[i - 1].file || at.line != debug.instructions[i - 1].line) {
            expect(!debug.text(i).empty(), "an instruction has the text of its statement");
        }
    }
    const Disassembled d = disassemble(a.bits);
    const Assembled back = assemble(d.listing);
    expect(back.errors.empty(), "a disassembled program assembles");
    expect(back.bits == a.bits, "and gives back the same digits");
    return 0;
}

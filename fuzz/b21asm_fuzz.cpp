// libFuzzer target: any bytes are a listing. The assembler either reports
// errors, each at a line and column of the listing, and gives no program, or
// gives a program file: 21 digits 0/1 per instruction it records, then at
// most 20 digits of tail. Such a program, listed by the disassembler,
// assembles back to the same digits. It must never crash, leak or hang.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "assembler.hpp"
#include "loader.hpp"

namespace {

void expect(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view source(reinterpret_cast<const char*>(data), size);
    const Assembled a = assemble(source, "fuzz.asm");
    if (!a.errors.empty()) {
        expect(a.bits.empty(), "a listing with errors gives no program");
        std::size_t lines = 1;
        for (char c : source) lines += c == '\n';
        for (const AsmError& e : a.errors) {
            expect(e.line >= 1 && static_cast<std::size_t>(e.line) <= lines, "an error names a line of the listing");
            expect(e.column >= 1, "an error names a column");
            expect(!e.message.empty(), "an error says what is wrong");
        }
        return 0;
    }
    expect(a.bits.find_first_not_of("01") == std::string::npos, "a program holds only 0 and 1");
    const std::size_t body = a.debug.instructions.size() * INSTRUCTION_WIDTH;
    expect(a.bits.size() >= body, "every instruction recorded is in the program");
    expect(a.bits.size() - body < INSTRUCTION_WIDTH, "a tail is shorter than an instruction");
    const Disassembled d = disassemble(a.bits);
    const Assembled back = assemble(d.listing);
    expect(back.errors.empty(), "a disassembled program assembles");
    expect(back.bits == a.bits, "and gives back the same digits");
    return 0;
}

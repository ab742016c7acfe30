// libFuzzer target: any bytes are a program file. The disassembler lists one
// line per instruction (and one for a tail), and counts every problem it
// reports. The same bytes folded to 0/1 (each byte's lowest bit) must round
// trip: disassembled, then assembled, they give back the identical file, and
// only a tail is diagnosed. It must never crash, leak or hang.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "asm/assembler.hpp"
#include "asm/disassembler.hpp"
#include "vm/loader.hpp"

namespace {

void expect(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

std::size_t lineCount(const std::string& text) {
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t instructions = size / INSTRUCTION_WIDTH;

    const Disassembled raw = disassemble(text);
    expect(raw.listing.empty() || raw.listing.back() == '\n', "every listing line ends");
    const std::size_t lines = lineCount(raw.listing);
    expect(lines == instructions || lines == instructions + 1, "one line per instruction, and one for a tail");
    std::vector<std::string> capped;
    const std::size_t found = disassembleTo(text, {[](std::string_view) {}, [&](std::string_view d) { capped.emplace_back(d); }}, 2);
    expect(found == raw.diagnostics.size(), "a capped disassembly counts every problem");
    expect(capped.size() <= 4 * 3, "at most two of each kind and a count are shown");

    std::string digits(text);
    for (char& c : digits) c = static_cast<char>('0' + (c & 1));
    const Disassembled d = disassemble(digits);
    const Assembled back = assemble(d.listing);
    expect(back.errors.empty(), "the listing of a file of 0 and 1 assembles");
    expect(back.bits == digits, "and gives back the identical file");
    expect(d.diagnostics.size() == (size % INSTRUCTION_WIDTH == 0 ? 0u : 1u), "only a tail is diagnosed");
    return 0;
}

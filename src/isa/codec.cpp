#include "isa/codec.hpp"

#include <bit>
#include <cstring>

int32_t binToDec(std::string_view text, std::size_t start, int width) {
    uint32_t v = 0;  // wraps instead of overflowing on long runs of stray characters
    for (int i = 0; i < width; ++i) {
        v = 2 * v + (static_cast<unsigned char>(text[start + i]) - 48u);
    }
    return static_cast<int32_t>(v);
}

namespace {

// The low 8 bits of the field rule over `width` characters.
uint8_t field(const char* text, int width) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = 2 * v + (static_cast<unsigned char>(text[i]) - 48u);
    return static_cast<uint8_t>(v);
}

uint64_t eightCharacters(const char* text) {
    uint64_t word;
    std::memcpy(&word, text, sizeof word);
    return word;
}

// Eight bytes that each hold 0 or 1, the first in the lowest byte, as the
// base-2 number that they spell first digit first: byte k's bit lands on bit
// 63 - k of the product, and no two partial products meet anywhere, so none
// carries into another. Its top 5 bits are thus the first 5 bytes' number.
uint8_t spelled(uint64_t bits) { return static_cast<uint8_t>((bits * 0x8040201008040201u) >> 56); }

}  // namespace

// A word at a time when the 21 characters are all '0' or '1'; otherwise
// field by field, by the same rule as binToDec.
Instruction decodeInstruction(const char* text, bool* outside) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t ZEROS = 0x3030303030303030u;  // "00000000"
        constexpr uint64_t DIGIT_BITS = 0x0101010101010101u;
        const uint64_t opcode = eightCharacters(text) ^ ZEROS;  // and the first 3 of arg1, which fall off
        const uint64_t arg1 = eightCharacters(text + 5) ^ ZEROS;
        const uint64_t arg2 = eightCharacters(text + 13) ^ ZEROS;
        if (((opcode | arg1 | arg2) & ~DIGIT_BITS) == 0) {
            return {static_cast<uint8_t>(spelled(opcode) >> 3), spelled(arg1), spelled(arg2)};
        }
    }
    const Instruction in = {field(text, 5), field(text + 5, 8), field(text + 13, 8)};
    if (!namesOperation(in.opcode) && outside) *outside = true;
    return in;
}

std::vector<Instruction> loadProg(std::string_view text) {
    const std::size_t n = text.size() / INSTRUCTION_WIDTH;
    std::vector<Instruction> code;
    code.reserve(n);
    for (std::size_t i = 0; i < n; ++i) code.push_back(decodeInstruction(text.data() + i * INSTRUCTION_WIDTH));
    return code;
}

void appendInstruction(std::string& out, int opcode, int arg1, int arg2) {
    const auto put = [&out](int value, int width) {
        for (int bit = width - 1; bit >= 0; --bit) out += static_cast<char>('0' + (value >> bit & 1));
    };
    put(opcode, 5);
    put(arg1, 8);
    put(arg2, 8);
}

std::string instructionBits(int opcode, int arg1, int arg2) {
    std::string bits;
    bits.reserve(INSTRUCTION_WIDTH);
    appendInstruction(bits, opcode, arg1, arg2);
    return bits;
}

int64_t firstInvalidOpcode(const std::vector<Instruction>& code) {
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (!namesOperation(code[i].opcode)) return static_cast<int64_t>(i);
    }
    return -1;
}

std::string invalidOpcodeMessage(const std::vector<Instruction>& code, std::size_t at) {
    return "Invalid opcode " + std::to_string(code[at].opcode) + " at instruction " + std::to_string(at);
}

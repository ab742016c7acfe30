#include "loader.hpp"

#include <bit>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "console.hpp"
#include "input_file.hpp"
#include "machine.hpp"

// Regular files and pipes hold a program; a directory or a device such as
// /dev/zero (which never ends) does not. Whatever the reason, the message is
// the interpreter's own.
std::optional<std::string> readFile(const char* fileName) {
    InputText file = readInputFile(fileName, Dash::FileName);
    if (file.ok()) return std::move(file.text);
    writeLine("Fichier inexistant");
    return std::nullopt;
}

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

Instruction decodeInstruction(const char* text);

namespace {

// The instructions of a window as they are decoded, for the vector of
// instructions to take straight into its storage.
struct Decoding {
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Instruction;
    using difference_type = std::ptrdiff_t;
    using pointer = const Instruction*;
    using reference = Instruction;

    const char* text;

    Instruction operator*() const { return decodeInstruction(text); }
    Decoding& operator++() {
        text += INSTRUCTION_WIDTH;
        return *this;
    }
    Decoding& operator--() {
        text -= INSTRUCTION_WIDTH;
        return *this;
    }
    Decoding operator++(int) {
        const Decoding before = *this;
        ++*this;
        return before;
    }
    Decoding& operator+=(difference_type n) {
        text += n * static_cast<difference_type>(INSTRUCTION_WIDTH);
        return *this;
    }
    Decoding operator+(difference_type n) const { return Decoding{*this} += n; }
    difference_type operator-(const Decoding& other) const {
        return (text - other.text) / static_cast<difference_type>(INSTRUCTION_WIDTH);
    }
    bool operator==(const Decoding& other) const { return text == other.text; }
};

}  // namespace

namespace {
// Set when an instruction decoded field by field got an opcode outside the
// table: only stray characters can give one, so a file of 0 and 1 alone
// needs no pass to look for it.
bool OPCODE_OUTSIDE = false;
}  // namespace

// A word at a time when the 21 characters are all '0' or '1'; otherwise
// field by field, by the same rule as binToDec.
Instruction decodeInstruction(const char* text) {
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
    if (in.opcode >= OPCODE_COUNT) OPCODE_OUTSIDE = true;
    return in;
}

std::vector<Instruction> loadProg(std::string_view text) {
    const std::size_t n = text.size() / INSTRUCTION_WIDTH;
    std::vector<Instruction> code;
    code.reserve(n);
    for (std::size_t i = 0; i < n; ++i) code.push_back(decodeInstruction(text.data() + i * INSTRUCTION_WIDTH));
    LENCODE = static_cast<uint32_t>(n);
    return code;
}

std::optional<InputFile> openProgram(const char* fileName) {
    InputFile file = InputFile::open(fileName, Dash::FileName);
    if (file.isOpen()) return file;
    writeLine("Fichier inexistant");
    return std::nullopt;
}

std::size_t readWindow(InputFile& file, char* window, std::size_t capacity) { return file.read(window, capacity); }

// The window holds a whole number of instructions, and what is left of one
// at its end moves to its start; the text is never held whole.
bool loadProgram(InputFile& file) {
    constexpr std::size_t WINDOW = INSTRUCTION_WIDTH << 15;  // 688,128 characters
    std::vector<Instruction> code;
    if (file.sizeHint() / INSTRUCTION_WIDTH > MOST_INSTRUCTIONS) {
        writeLine("Program too large");
        return false;
    }
    code.reserve(file.sizeHint() / INSTRUCTION_WIDTH);
    OPCODE_OUTSIDE = false;
    const std::unique_ptr<char[]> window(new char[WINDOW]);
    std::size_t held = 0;
    while (const std::size_t got = readWindow(file, window.get() + held, WINDOW - held)) {
        held += got;
        const std::size_t whole = held / INSTRUCTION_WIDTH;
        if (whole > MOST_INSTRUCTIONS - code.size()) {
            writeLine("Program too large");
            return false;
        }
        code.insert(code.end(), Decoding{window.get()}, Decoding{window.get() + whole * INSTRUCTION_WIDTH});
        const std::size_t used = whole * INSTRUCTION_WIDTH;
        std::memmove(window.get(), window.get() + used, held - used);
        held -= used;
    }
    if (!file.error().empty()) {
        writeLine("Fichier inexistant");
        return false;
    }
    CODE = std::move(code);
    LENCODE = static_cast<uint32_t>(CODE.size());
    return !OPCODE_OUTSIDE || opcodesValid();
}

void affCode(const std::vector<Instruction>& code, std::size_t size) {
    char line[16];
    for (std::size_t i = 0; i < size; ++i) {
        const Instruction& in = code[i];
        const int len = std::snprintf(line, sizeof line, "%d %d %d\n", static_cast<int8_t>(in.opcode),
                                      static_cast<int8_t>(in.arg1), static_cast<int8_t>(in.arg2));
        writeText({line, static_cast<std::size_t>(len)});
    }
}

bool opcodesValid() {
    for (uint32_t i = 0; i < LENCODE; ++i) {
        if (CODE[i].opcode >= OPCODE_COUNT) {
            writeLine("Invalid opcode " + std::to_string(CODE[i].opcode) + " at instruction " + std::to_string(i));
            return false;
        }
    }
    return true;
}

#include "vm/loader.hpp"

#include "isa/codec.hpp"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "support/input_file.hpp"

// Regular files and pipes hold a program; a directory or a device such as
// /dev/zero (which never ends) does not. Whatever the reason, the message is
// the interpreter's own.
std::optional<std::string> readFile(const char* fileName) {
    InputText file = readInputFile(fileName, Dash::FileName);
    if (file.ok()) return std::move(file.text);
    return std::nullopt;
}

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
    bool* outside;  // set by an opcode outside the table

    Instruction operator*() const { return decodeInstruction(text, outside); }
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

std::optional<InputFile> openProgram(const char* fileName) {
    InputFile file = InputFile::open(fileName, Dash::FileName);
    if (file.isOpen()) return file;
    return std::nullopt;
}

std::size_t readWindow(InputFile& file, char* window, std::size_t capacity) { return file.read(window, capacity); }

// The window holds a whole number of instructions, and what is left of one
// at its end moves to its start; the text is never held whole.
LoadedProgram loadProgram(InputFile& file) {
    constexpr std::size_t WINDOW = INSTRUCTION_WIDTH << 15;  // 688,128 characters
    std::vector<Instruction> code;
    if (file.sizeHint() / INSTRUCTION_WIDTH > MOST_INSTRUCTIONS) return {{}, TOO_LARGE};
    code.reserve(file.sizeHint() / INSTRUCTION_WIDTH);
    bool outside = false;
    const std::unique_ptr<char[]> window(new char[WINDOW]);
    std::size_t held = 0;
    while (const std::size_t got = readWindow(file, window.get() + held, WINDOW - held)) {
        held += got;
        const std::size_t whole = held / INSTRUCTION_WIDTH;
        if (whole > MOST_INSTRUCTIONS - code.size()) return {{}, TOO_LARGE};
        code.insert(code.end(), Decoding{window.get(), &outside}, Decoding{window.get() + whole * INSTRUCTION_WIDTH, &outside});
        const std::size_t used = whole * INSTRUCTION_WIDTH;
        std::memmove(window.get(), window.get() + used, held - used);
        held -= used;
    }
    if (!file.error().empty()) return {{}, NO_SUCH_FILE};
    if (outside) {
        if (const int64_t invalid = firstInvalidOpcode(code); invalid >= 0) {
            std::string message = invalidOpcodeMessage(code, static_cast<std::size_t>(invalid));
            return {std::move(code), std::move(message)};
        }
    }
    return {std::move(code), {}};
}

void affCode(Console& console, const std::vector<Instruction>& code, std::size_t size) {
    char line[16];
    for (std::size_t i = 0; i < size; ++i) {
        const Instruction& in = code[i];
        const int len = std::snprintf(line, sizeof line, "%d %d %d\n", static_cast<int8_t>(in.opcode),
                                      static_cast<int8_t>(in.arg1), static_cast<int8_t>(in.arg2));
        console.writeText({line, static_cast<std::size_t>(len)});
    }
}

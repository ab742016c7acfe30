#include "loader.hpp"

#include <cstdio>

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

std::vector<Instruction> loadProg(std::string_view text) {
    const std::size_t n = text.size() / INSTRUCTION_WIDTH;
    std::vector<Instruction> code(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = i * INSTRUCTION_WIDTH;
        code[i] = {static_cast<uint8_t>(binToDec(text, at, 5)),
                   static_cast<uint8_t>(binToDec(text, at + 5, 8)),
                   static_cast<uint8_t>(binToDec(text, at + 13, 8))};
    }
    LENCODE = static_cast<uint32_t>(n);
    return code;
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

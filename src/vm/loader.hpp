// Reading a program file and decoding it into instructions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "isa/codec.hpp"
#include "vm/console.hpp"
#include "isa/opcodes.hpp"
#include "support/input_file.hpp"

// The most instructions a program may have, in both ways of running it (the
// run loop keeps jump targets as 32-bit byte distances between 16-byte
// records): 2^28 - 1. A longer program is refused before anything runs.
constexpr std::size_t MOST_INSTRUCTIONS = (std::size_t{1} << 28) - 1;

// What the loader says when a program file cannot be opened or read.
inline constexpr const char* NO_SUCH_FILE = "Fichier inexistant";
inline constexpr const char* TOO_LARGE = "Program too large";

// The whole file as it reads, or nothing when it cannot be opened or read
// (NO_SUCH_FILE).
std::optional<std::string> readFile(const char* fileName);

// The program file opened for reading, or nothing (NO_SUCH_FILE: no such
// file, a directory, a device, no permission).
std::optional<InputFile> openProgram(const char* fileName);

// Reads up to `capacity` characters of the program into `window`: how many,
// 0 at the end of the file or after a failure.
std::size_t readWindow(InputFile& file, char* window, std::size_t capacity);

// A program read and decoded, or why not: error is the message that refuses
// it, "" when it loaded. A program refused for an opcode is still there, as
// decoded.
struct LoadedProgram {
    std::vector<Instruction> code;
    std::string error;
    bool ok() const { return error.empty(); }
};

// Reads the rest of the program file a window at a time and decodes it as
// it comes, the text never held whole; a tail of fewer than 21 characters is
// ignored. Refused: NO_SUCH_FILE (a read that fails), TOO_LARGE (more than
// MOST_INSTRUCTIONS; a regular file that long is refused before it is read)
// or "Invalid opcode N at instruction I" (the first opcode outside the table
// refuses the whole program).
LoadedProgram loadProgram(InputFile& file);

// Writes "opcode arg1 arg2" per instruction, each as a signed 8-bit number.
void affCode(Console& console, const std::vector<Instruction>& code, std::size_t size);

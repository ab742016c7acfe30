// Reading a program file and decoding it into instructions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "isa/codec.hpp"
#include "isa/opcodes.hpp"
#include "support/input_file.hpp"

// The most instructions a program may have, in both ways of running it (the
// run loop keeps jump targets as 32-bit byte distances between 16-byte
// records): 2^28 - 1. A longer program is refused before anything runs.
constexpr std::size_t MOST_INSTRUCTIONS = (std::size_t{1} << 28) - 1;

// The whole file as it reads, or nothing (after writing "Fichier inexistant")
// when it cannot be opened or read.
std::optional<std::string> readFile(const char* fileName);

// The program file opened for reading, or nothing after "Fichier
// inexistant" (no such file, a directory, a device, no permission).
std::optional<InputFile> openProgram(const char* fileName);

// Reads up to `capacity` characters of the program into `window`: how many,
// 0 at the end of the file or after a failure.
std::size_t readWindow(InputFile& file, char* window, std::size_t capacity);

// Reads the rest of the program file a window at a time and decodes it into
// CODE and LENCODE as it comes, the text never held whole; a tail of fewer
// than 21 characters is ignored. False after "Fichier inexistant" (a read
// that fails), "Program too large" (more than MOST_INSTRUCTIONS; a regular
// file that long is refused before it is read) or "Invalid opcode N at
// instruction I" (the first opcode outside the table refuses the whole
// program).
bool loadProgram(InputFile& file);

// Whether every opcode of CODE names an instruction; the first that does not
// is reported ("Invalid opcode N at instruction I") and refuses the program
// before anything runs.
bool opcodesValid();

// Writes "opcode arg1 arg2" per instruction, each as a signed 8-bit number.
void affCode(const std::vector<Instruction>& code, std::size_t size);

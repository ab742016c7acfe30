/*
 * Tests the program loader. The pure decoders are checked against hand-worked fields; the file and
 * pipe readers, the size limit, the listing and the opcode tables follow. Each instruction is 21
 * characters: a 5-character opcode and two 8-character operands. byRule recomputes each field on
 * its own, so long random texts from programText can be checked against what the loader decoded.
 * programText uses fixed seeds, so every run tests the same text. TempPath gives a test a file
 * name unique to this process and deletes the file when it goes out of scope.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "vm/console.hpp"
#include "vm/loader.hpp"
#include "vm/machine.hpp"

namespace {

// Alternating '0' and '1', so the tests that use it depend only on the length.
std::string digits(std::size_t count) {
    std::string s;
    for (std::size_t i = 0; i < count; ++i) s += "01"[i % 2];
    return s;
}

TEST(BinToDec, ReadsBaseTwoMostSignificantFirst) {
    EXPECT_EQ(binToDec("11111", 0, 5), 31);
    EXPECT_EQ(binToDec("11111111", 0, 8), 255);
    EXPECT_EQ(binToDec("10000000", 0, 8), 128);
    // Starting at offset 2 skips "xx"; "00000101" gives 4 + 1 = 5.
    EXPECT_EQ(binToDec("xx00000101", 2, 8), 5);
}

TEST(BinToDec, FoldsOtherCharactersByTheSameRule) {
    EXPECT_EQ(binToDec("00000002", 0, 8), 2);  // like 00000010
    EXPECT_EQ(binToDec("2", 0, 1), 2);
    // Each character adds its code minus '0' (48), so '\n' (10) adds -38.
    EXPECT_EQ(binToDec("\n", 0, 1), 10 - 48);
}

TEST(BinToDec, WidthZeroOrLessGivesZero) {
    EXPECT_EQ(binToDec("111", 0, 0), 0);
    EXPECT_EQ(binToDec("111", 0, -3), 0);
}

TEST(LoadProg, DecodesTheThreeFields) {
    // "00111" is 7, "00000000" is 0 and "01001000" is 64 + 8 = 72.
    const auto code = loadProg("001110000000001001000");
    ASSERT_EQ(code.size(), 1u);
    EXPECT_EQ(code[0].opcode, 7);
    EXPECT_EQ(code[0].arg1, 0);
    EXPECT_EQ(code[0].arg2, 72);
}

TEST(LoadProg, CountsWholeInstructionsOnly) {
    // The count is the length divided by 21, rounded down: 20 gives 0, 41 gives 1 and 63 gives 3.
    const std::pair<std::size_t, uint32_t> cases[] = {{0, 0}, {20, 0}, {21, 1}, {41, 1}, {42, 2}, {63, 3}};
    for (auto [length, expected] : cases) {
        EXPECT_EQ(loadProg(digits(length)).size(), expected) << length << " characters";
    }
}

TEST(LoadProg, TrailingLineEndIsIgnored) {
    const std::string two = "001110000000001001000" "000000000000100000010";
    for (const char* tail : {"\n", "\r\n"}) {
        const auto plain = loadProg(two);
        const auto withTail = loadProg(two + tail);
        ASSERT_EQ(withTail.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(withTail[i].opcode, plain[i].opcode);
            EXPECT_EQ(withTail[i].arg1, plain[i].arg1);
            EXPECT_EQ(withTail[i].arg2, plain[i].arg2);
        }
    }
}

TEST(LoadProg, LineEndBetweenInstructionsShiftsTheRest) {
    // SET 0 72 then SET 1 105, one per line: the second is read one character late.
    const auto code = loadProg("001110000000001001000\n001110000000101101001\n");
    ASSERT_EQ(code.size(), 2u);
    EXPECT_EQ(code[0].opcode, 7);
    EXPECT_EQ(code[0].arg2, 72);
    // "\n0011" folds into the opcode field: -605, whose low 8 bits are 163.
    EXPECT_EQ(code[1].opcode, 163);
    EXPECT_NE(code[1].arg1, 1);
}

TEST(LoadProg, StrayCharactersFoldIntoLowEightBits) {
    const auto code = loadProg("2222222222222222222222");
    ASSERT_EQ(code.size(), 1u);
    // Fields keep only their low 8 bits: "22222222" sums to 2 × 255 = 510, which is stored as 254.
    EXPECT_EQ(code[0].opcode, static_cast<uint8_t>(binToDec("22222", 0, 5)));
    EXPECT_EQ(code[0].arg1, static_cast<uint8_t>(binToDec("22222222", 0, 8)));
}

// The field rule, on its own: v := 2v + (c - 48), kept to its low 8 bits.
uint8_t byRule(const std::string& text, std::size_t start, int width) {
    unsigned v = 0;
    // Masking at each step gives the same low 8 bits as masking once at the end, because those
    // bits of 2v + d depend only on the low 8 bits of v. A character below '0' wraps the unsigned
    // value, and the mask absorbs that.
    for (int i = 0; i < width; ++i) v = (2 * v + static_cast<unsigned char>(text[start + i]) - 48) & 0xFF;
    return static_cast<uint8_t>(v);
}

// Instructions of '0' and '1' mostly, some with stray characters, then a tail.
std::string programText(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    const std::string stray = "2a/\n\r\xff";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        // About one instruction in eight is allowed stray characters, and within it each character
        // is stray one time in four.
        const bool clean = random() % 8 != 0;
        for (std::size_t c = 0; c < INSTRUCTION_WIDTH; ++c) {
            text += clean || random() % 4 != 0 ? "01"[random() % 2] : stray[random() % stray.size()];
        }
    }
    // The five-character tail is shorter than an instruction, so it must decode to nothing.
    return text + "0101\n";
}

void expectDecodedByRule(const std::vector<Instruction>& code, const std::string& text) {
    // Whole instructions only: the remainder of the division is the ignored tail.
    ASSERT_EQ(code.size(), text.size() / INSTRUCTION_WIDTH);
    for (std::size_t i = 0; i < code.size(); ++i) {
        const std::size_t at = i * INSTRUCTION_WIDTH;
        ASSERT_EQ(code[i].opcode, byRule(text, at, 5)) << "instruction " << i;
        ASSERT_EQ(code[i].arg1, byRule(text, at + 5, 8)) << "instruction " << i;
        ASSERT_EQ(code[i].arg2, byRule(text, at + 13, 8)) << "instruction " << i;
    }
}

// Whether every opcode the field rule gives lies in the table, 0 to 31.
bool opcodesInTable(const std::string& text) {
    for (std::size_t at = 0; at + INSTRUCTION_WIDTH <= text.size(); at += INSTRUCTION_WIDTH) {
        // Stray characters can push the opcode field up to 255, past the 32 entries of the table.
        if (byRule(text, at, 5) > 31) return false;
    }
    return true;
}

TEST(LoadProg, EveryInstructionDecodesByTheFieldRule) {
    const std::string text = programText(5000, 1);
    expectDecodedByRule(loadProg(text), text);
}

// A file in $TMPDIR, removed when the test ends, however it ends.
struct TempPath {
    std::string path;
    explicit TempPath(const char* name) {
        const char* dir = std::getenv("TMPDIR");
        // The process id keeps test processes running at the same time from sharing a file.
        path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/b21-loader-" + std::to_string(::getpid()) +
               "-" + name;
    }
    // The destructor runs even when an ASSERT returns from the test early.
    ~TempPath() { std::remove(path.c_str()); }
};

// Several windows' worth of program, from a regular file.
TEST(LoadProgram, ReadsWindowByWindowWhatTheWholeTextHolds) {
    // 100,003 instructions come to about 2.1 million characters, spanning several windows.
    const std::string text = programText(100'003, 2);
    const TempPath regular("regular.b21");
    // The temporary stream is flushed and closed at the end of this statement, before the file is
    // opened.
    std::ofstream(regular.path, std::ios::binary) << text;
    std::optional<InputFile> program = openProgram(regular.path.c_str());
    ASSERT_TRUE(program.has_value());
    // Stray characters give opcodes outside the table here: the program is
    // refused, after being decoded whole.
    ASSERT_FALSE(opcodesInTable(text));
    const LoadedProgram loaded = loadProgram(*program);
    EXPECT_TRUE(loaded.error.starts_with("Invalid opcode ")) << loaded.error;
    EXPECT_EQ(loaded.code.size(), text.size() / INSTRUCTION_WIDTH);
    expectDecodedByRule(loaded.code, text);
}

// The same from a pipe, whose reads end in the middle of instructions.
TEST(LoadProgram, ReadsAPipeWhoseWritesEndMidInstruction) {
    std::signal(SIGPIPE, SIG_IGN);  // a writer left alone gets an error, not a signal
    const std::string text = programText(100'003, 3);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::thread writer([&] {
        // 1000 is 47 × 21 + 13, so every write boundary falls 13 characters into an instruction.
        for (std::size_t at = 0; at < text.size(); at += 1000) {
            if (::write(ends[1], text.data() + at, std::min<std::size_t>(1000, text.size() - at)) < 0) break;
        }
        ::close(ends[1]);
    });
    // Opening the pipe through its /proc path gives the loader its own descriptor, so the original
    // read end can be closed at once.
    std::optional<InputFile> program = openProgram(("/proc/self/fd/" + std::to_string(ends[0])).c_str());
    ::close(ends[0]);
    ASSERT_TRUE(program.has_value());
    const LoadedProgram loaded = loadProgram(*program);
    // Closing the reader before the join lets a writer still writing get an error and stop, rather
    // than wait.
    program.reset();
    writer.join();
    // Whether this text has out-of-table opcodes depends on the seed, so the expected outcome is
    // computed from the text.
    EXPECT_EQ(loaded.ok(), opcodesInTable(text));
    EXPECT_EQ(loaded.code.size(), text.size() / INSTRUCTION_WIDTH);
    expectDecodedByRule(loaded.code, text);
}

// The limit is 2^28 - 1 instructions, in both ways of running: one more, in
// a file of 2^28 * 21 characters (sparse: no disk is used), is refused
// before anything is read, with nothing decoded.
TEST(LoadProgram, RefusesMoreThanTwoToTheTwentyEightMinusOneInstructions) {
    const TempPath huge("huge.b21");
    // 2^28 is one more than the limit. The second count also exceeds what 32 bits can hold, and it
    // must be refused as well.
    for (const std::size_t instructions : {std::size_t{1} << 28, (std::size_t{1} << 32) + 1}) {
        // The file is emptied each round, then truncate extends it to the target length.
        std::ofstream(huge.path).close();
        ASSERT_EQ(::truncate(huge.path.c_str(), static_cast<off_t>(instructions * 21)), 0);
        std::optional<InputFile> program = openProgram(huge.path.c_str());
        ASSERT_TRUE(program.has_value());
        const LoadedProgram loaded = loadProgram(*program);
        EXPECT_EQ(loaded.error, "Program too large");
        EXPECT_TRUE(loaded.code.empty());
    }
}

TEST(LoadProgram, NoFileSaysFichierInexistant) {
    const TempPath missing("missing.b21");
    EXPECT_FALSE(openProgram(missing.path.c_str()).has_value());
    // The message for a missing file is pinned as the French text.
    EXPECT_STREQ(NO_SUCH_FILE, "Fichier inexistant");
}

TEST(AffCode, ListsFieldsAsSignedBytes) {
    const std::vector<Instruction> code = {{7, 0, 200}, {31, 255, 128}, {0, 0, 0}};
    Console console;
    std::string out;
    console.setSink([&](std::string_view bytes) { out += bytes; });
    affCode(console, code, 2);
    console.flush();
    // Operands print as signed bytes: 200 gives -56, 255 gives -1 and 128 gives -128. A size of 2
    // lists only the first two instructions.
    EXPECT_EQ(out, "7 0 -56\n31 -1 -128\n");
}

TEST(AffCode, SizeZeroWritesNothing) {
    Console console;
    std::string out;
    console.setSink([&](std::string_view bytes) { out += bytes; });
    affCode(console, {{1, 2, 3}}, 0);
    console.flush();
    EXPECT_EQ(out, "");
}

TEST(OpcodeTable, NamesFollowTheOpcodes) {
    EXPECT_EQ(OPCODES[0].name, "ADD");
    EXPECT_EQ(OPCODES[13].name, "LABEL");
    EXPECT_EQ(OPCODES[31].name, "SETCHUNK");
    // Every opcode must have a handler, so dispatch never reaches a null entry.
    for (auto handler : INSTRUCTIONS) EXPECT_NE(handler, nullptr);
}

}  // namespace

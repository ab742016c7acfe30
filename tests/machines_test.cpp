// Machines are values: any number of them run at once, each on its own
// thread, sharing nothing. Every example runs on many machines in parallel
// (built with ThreadSanitizer by make check-threads, which finds any state
// they share), and each run's output must be what b21 writes for it: the
// example's .out file, which the end-to-end tests hold b21 to.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jit/jit.hpp"
#include "support/seeded_random.hpp"
#include "vm/loader.hpp"
#include "vm/machine.hpp"

namespace fs = std::filesystem;

namespace {

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Example {
    std::string name;
    std::vector<Instruction> code;
    std::string input;
    std::string expected;
    bool seeded = false;
    unsigned seed = 0;
};

std::vector<Example> examples() {
    std::vector<Example> all;
    for (const auto& entry : fs::directory_iterator(B21_EXAMPLES)) {
        const fs::path program = entry.path();
        if (program.extension() != ".b21") continue;
        Example e;
        e.name = program.filename().string();
        e.code = loadProg(fileText(program));
        fs::path other = program;
        if (fs::exists(other.replace_extension(".in"))) e.input = fileText(other);
        e.expected = fileText(other.replace_extension(".out"));
        if (fs::exists(other.replace_extension(".seed"))) {
            e.seeded = true;
            e.seed = static_cast<unsigned>(std::stoul(fileText(other)));
        }
        all.push_back(std::move(e));
    }
    return all;
}

int seededDraw(void* random) { return static_cast<SeededRandom*>(random)->draw(); }

// One run of the example on a machine of its own: the output it writes.
std::string runOn(const Example& e) {
    const auto machine = std::make_unique<Machine>();
    Machine& m = *machine;
    std::string output;
    m.console.setSink([&](std::string_view bytes) { output += bytes; });
    QueuedLines lines;
    std::size_t start = 0;
    while (start < e.input.size()) {
        const std::size_t end = e.input.find('\n', start);
        lines.supply(std::string_view(e.input).substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? e.input.size() : end + 1;
    }
    lines.end();
    m.console.setLineSource(&lines);
    // Draws as b21dbg --seed makes them, from the project's own generator.
    SeededRandom random(e.seed);
    if (e.seeded) m.DRAW = {seededDraw, &random};
    m.load(e.code);
    const std::unique_ptr<NativeEngine> native = nativeEngineFor(m);
    m.native = native.get();
    const Stop stop = m.run();
    m.native = nullptr;
    m.console.flush();
    if (stop.kind != StopKind::End && stop.kind != StopKind::Return) output += "\n[stopped: " + stop.message + "]";
    return output;
}

TEST(Machines, EveryExampleRunsOnManyMachinesAtOnce) {
    const std::vector<Example> all = examples();
    ASSERT_GE(all.size(), 5u);
    constexpr int RUNS_EACH = 8;
    std::vector<std::string> outputs(all.size() * RUNS_EACH);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        threads.emplace_back([&, i] { outputs[i] = runOn(all[i / RUNS_EACH]); });
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(outputs[i], all[i / RUNS_EACH].expected) << all[i / RUNS_EACH].name;
}

// Two machines in one thread: what one does is never seen by the other.
TEST(Machines, OneMachineNeverSeesAnother) {
    const auto a = std::make_unique<Machine>();
    const auto b = std::make_unique<Machine>();
    std::string outA, outB;
    a->console.setSink([&](std::string_view bytes) { outA += bytes; });
    b->console.setSink([&](std::string_view bytes) { outB += bytes; });
    // SET 0 65, SETCHUNK 0 (to chunk 65), SET 1 66, PUSH 1, CALL 7 (no label), PRINT 1
    a->load({{OP_SET, 0, 65}, {OP_SETCHUNK, 0, 0}, {OP_SET, 1, 66}, {OP_PUSH, 1, 0}, {OP_CALL, 7, 0}, {OP_PRINT, 1, 0}});
    b->load({{OP_PRINT, 1, 0}, {OP_POP, 2, 0}});
    EXPECT_EQ(a->run().kind, StopKind::End);
    EXPECT_EQ(b->run().kind, StopKind::End);
    a->console.flush();
    b->console.flush();
    EXPECT_EQ(outA, "B");
    EXPECT_EQ(outB, std::string(1, '\0') + "Stack is empty!\n");
    EXPECT_EQ(a->CHUNK, 65);
    EXPECT_EQ(b->CHUNK, 0);
    EXPECT_EQ(stackDepth(a->STACK), 1u);
    EXPECT_EQ(stackDepth(a->CALLS), 1u);
    EXPECT_EQ(stackDepth(b->CALLS), 0u);
    EXPECT_EQ(b->MEMOIRE[2], 255);
    EXPECT_EQ(a->MEMOIRE[65 * 256 + 1], 66);
    EXPECT_EQ(b->MEMOIRE[65 * 256 + 1], 0);
}

}  // namespace

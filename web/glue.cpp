// The playground's window on the machine: the assembler, the loader and the
// stepping engine behind a few C functions for the page's JavaScript (and
// for the Node check that compares this build with b21). Texts go out as
// JSON; memory and output bytes are read straight from the module's heap.
//
// The page runs the machine in slices (b21_run with a step count), so it
// never waits inside the module: a read with no line ready stops with
// "input-needed", and the page supplies the line and runs again.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "assembler.hpp"
#include "console.hpp"
#include "instructions.hpp"
#include "loader.hpp"
#include "machine.hpp"
#include "stack.hpp"
#include "step.hpp"

namespace {

std::unique_ptr<Stepper> ENGINE;
std::unique_ptr<QueuedLines> LINES;
unsigned SEED = 0;
Assembled LAST;                            // the last listing assembled, for names
std::map<std::string, std::string> FILES;  // what `.include` can name
std::string OUTPUT;                        // bytes written, until the page takes them
std::string REPLY;                         // the text the last call gives back

const char* reply(std::string text) {
    REPLY = std::move(text);
    return REPLY.c_str();
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (const unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    static const char HEX[] = "0123456789abcdef";
                    out += "\\u00";
                    out += HEX[c >> 4];
                    out += HEX[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

template <typename Words>
std::string array(const Words& words) {
    std::string out = "[";
    for (const auto& w : words) out += (out.size() > 1 ? "," : "") + quoted(w);
    return out + "]";
}

const char* stopName(Stop stop) {
    switch (stop) {
        case Stop::None: return "none";
        case Stop::End: return "end";
        case Stop::Return: return "return";
        case Stop::Error: return "error";
        case Stop::StepLimit: return "step-limit";
        case Stop::Breakpoint: return "breakpoint";
        case Stop::Watch: return "watch";
        case Stop::InputNeeded: return "input-needed";
    }
    return "none";
}

// A diagnostic as b21asm writes it; in the page's own listing, which has no
// file name, the place is just LINE:COLUMN.
std::string diagnosticText(const AsmError& d) {
    std::string text = formatDiagnostic(d, "");
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line[0] == ':') line.remove_prefix(1);
        out += line;
        out += '\n';
        start = end + 1;
    }
    return out;
}

// Runs one piece of the engine's work with the output gathered, and turns
// an exhausted memory into the message b21 gives.
template <typename Work>
Stop guarded(Work work) {
    Stop stop;
    try {
        stop = work();
    } catch (const std::bad_alloc&) {
        writeLine("Memory allocation failed!");
        stop = Stop::Error;
    }
    flushOutput();
    return stop;
}

bool loaded() { return ENGINE != nullptr && LENCODE > 0; }

}  // namespace

extern "C" {

// The words of the listing language, from the opcode list and the assembler.
EMSCRIPTEN_KEEPALIVE const char* b21_words() {
    const ListingWords words = listingWords();
    std::string mnemonics = "[";
    for (const OpcodeInfo& info : OPCODES) mnemonics += (mnemonics.size() > 1 ? "," : "") + quoted(info.name);
    mnemonics += "]";
    return reply("{\"mnemonics\":" + mnemonics + ",\"directives\":" + array(words.directives) +
                 ",\"pseudoInstructions\":" + array(words.pseudoInstructions) + ",\"controlWords\":" + array(words.controlWords) + "}");
}

// A file that `.include` may name, by its path as the listing writes it.
EMSCRIPTEN_KEEPALIVE void b21_add_file(const char* path, const char* text) { FILES[path] = text; }

// Assembles a listing: {"bits", "diagnostics": [{line, column, severity,
// file, text}], "instructions": [{line, file, text}], "labels": {key: name},
// "cells": [[name, number]]}. bits is "" when there is an error.
EMSCRIPTEN_KEEPALIVE const char* b21_assemble(const char* source, const char* fileName) {
    AssembleOptions options;
    options.loader = [](const std::string& path, std::string& reason) -> std::optional<std::string> {
        auto it = FILES.find(path);
        if (it == FILES.end()) {
            reason = "No such file or directory";
            return std::nullopt;
        }
        return it->second;
    };
    LAST = assemble(source, fileName, options);
    std::string json = "{\"bits\":" + quoted(LAST.bits) + ",\"diagnostics\":[";
    bool first = true;
    for (const AsmError& d : diagnosticsInOrder(LAST)) {
        json += first ? "" : ",";
        first = false;
        json += "{\"line\":" + std::to_string(d.line) + ",\"column\":" + std::to_string(d.column) + ",\"severity\":" +
                (d.severity == Severity::Error ? "\"error\"" : "\"warning\"") + ",\"file\":" + quoted(d.file) +
                ",\"text\":" + quoted(diagnosticText(d)) + "}";
    }
    // Each instruction gives its line's text by number in "texts": the
    // instructions of one line (a long PRINTS) share it.
    json += "],\"instructions\":[";
    std::string texts;
    std::map<std::pair<int, int>, std::size_t> textNumbers;
    for (std::size_t i = 0; i < LAST.debug.instructions.size(); ++i) {
        const SourceLocation& at = LAST.debug.instructions[i];
        const auto [found, added] = textNumbers.emplace(std::make_pair(at.file, at.line), textNumbers.size());
        if (added) texts += (found->second == 0 ? "" : ",") + quoted(std::string(LAST.debug.text(i)));
        json += (i == 0 ? "{\"line\":" : ",{\"line\":") + std::to_string(at.line) + ",\"file\":" + quoted(LAST.debug.fileName(i)) +
                ",\"text\":" + std::to_string(found->second) + "}";
    }
    json += "],\"texts\":[" + texts;
    json += "],\"labels\":{";
    first = true;
    for (const auto& [key, name] : LAST.debug.labels) {
        json += (first ? "\"" : ",\"") + std::to_string(key) + "\":" + quoted(name);
        first = false;
    }
    json += "},\"cells\":[";
    first = true;
    for (const auto& [name, number] : LAST.debug.cells) {
        json += (first ? "[" : ",[") + quoted(name) + "," + std::to_string(number) + "]";
        first = false;
    }
    return reply(json + "]}");
}

// Loads a program file and makes it ready to run from its first
// instruction, RAND seeded with `seed`. "" when loaded, else the message b21
// would give.
EMSCRIPTEN_KEEPALIVE const char* b21_load(const char* bits, unsigned seed) {
    ENGINE.reset();  // its breakpoints and history go with the old program
    setOutputSink([](std::string_view bytes) { OUTPUT.append(bytes); });
    CODE = loadProg(bits);
    LENCODE = static_cast<uint32_t>(CODE.size());
    for (uint32_t i = 0; i < LENCODE; ++i) {
        if (CODE[i].opcode >= OPCODE_COUNT) {
            const std::string message = "Invalid opcode " + std::to_string(CODE[i].opcode) + " at instruction " + std::to_string(i);
            CODE.clear();
            LENCODE = 0;
            return reply(message);
        }
    }
    indexLabels();
    SEED = seed;
    ENGINE = std::make_unique<Stepper>(200'000);
    LINES = std::make_unique<QueuedLines>();
    ENGINE->start(SEED, LINES.get());
    return reply("");
}

// The start state again: memory cleared, the lines typed so far forgotten,
// the same seed.
EMSCRIPTEN_KEEPALIVE void b21_reset() {
    if (!ENGINE) return;
    LINES = std::make_unique<QueuedLines>();
    ENGINE->start(SEED, LINES.get());
}

// One line for INPUT and INPUTNUM; after b21_end_input, reads past the
// lines supplied give empty lines, as at the end of standard input.
EMSCRIPTEN_KEEPALIVE void b21_supply_line(const char* line) {
    if (LINES) LINES->supply(line);
}
EMSCRIPTEN_KEEPALIVE void b21_end_input() {
    if (LINES) LINES->end();
}

// One instruction.
EMSCRIPTEN_KEEPALIVE const char* b21_step() {
    if (!loaded()) return "end";
    return stopName(guarded([] { return ENGINE->step(); }));
}

// Up to `count` instructions, stopping sooner at a breakpoint, an input
// that has no line yet or the end; with callDepth >= 0, also once the call
// stack is back to that depth (for stepping over a call). "none" when the
// slice ran out.
EMSCRIPTEN_KEEPALIVE const char* b21_run(int count, int callDepth) {
    if (!loaded()) return "end";
    return stopName(guarded([&] {
        int left = count;
        return ENGINE->resume([&] {
            return --left <= 0 || (callDepth >= 0 && ENGINE->callDepth() <= static_cast<std::size_t>(callDepth));
        });
    }));
}

// Takes back the last instruction; false when there is none to take back.
EMSCRIPTEN_KEEPALIVE int b21_step_back() { return ENGINE && ENGINE->stepBack() ? 1 : 0; }

EMSCRIPTEN_KEEPALIVE void b21_set_breakpoint(int index, int on) {
    if (ENGINE && index >= 0) ENGINE->setBreakpoint(static_cast<uint32_t>(index), on != 0);
}

// All 65,536 cells, in the module's heap.
EMSCRIPTEN_KEEPALIVE const uint8_t* b21_memory() { return MEMOIRE.data(); }

// The bytes written since the page last took them.
EMSCRIPTEN_KEEPALIVE const char* b21_output_data() { return OUTPUT.data(); }
EMSCRIPTEN_KEEPALIVE int b21_output_size() { return static_cast<int>(OUTPUT.size()); }
EMSCRIPTEN_KEEPALIVE void b21_output_clear() { OUTPUT.clear(); }

// The registers and stacks: {"pointer", "chunk", "steps", "finished",
// "status", "instructions", "history", "dataStack": [top first],
// "callStack": [{"call", "label"}], "changed": [cells], "changedAt"}.
EMSCRIPTEN_KEEPALIVE const char* b21_state() {
    if (!ENGINE) return reply("{\"loaded\":false}");
    std::string json = "{\"loaded\":true,\"pointer\":" + std::to_string(POINTER) + ",\"chunk\":" + std::to_string(CHUNK) +
                       ",\"steps\":" + std::to_string(ENGINE->steps()) + ",\"finished\":\"" + stopName(ENGINE->finished()) +
                       "\",\"status\":" + std::to_string(ENGINE->status()) + ",\"instructions\":" + std::to_string(LENCODE) +
                       ",\"history\":" + std::to_string(ENGINE->historySize());
    constexpr std::size_t SHOWN = 64;  // the deepest entries are only counted
    const std::size_t dataDepth = stackDepth(STACK);
    json += ",\"dataDepth\":" + std::to_string(dataDepth) + ",\"dataStack\":[";
    for (std::size_t i = 0; i < dataDepth && i < SHOWN; ++i) json += (i ? "," : "") + std::to_string(stackAt(STACK, i));
    const std::size_t callDepth = stackDepth(CALLS);
    json += "],\"callDepth\":" + std::to_string(callDepth) + ",\"callStack\":[";
    for (std::size_t i = 0; i < callDepth && i < SHOWN; ++i) {
        const int32_t at = stackAt(CALLS, i);
        std::string label;
        if (at >= 0 && static_cast<uint32_t>(at) < LENCODE) {
            const uint8_t key = CODE[at].arg1;
            auto it = LAST.debug.labels.find(key);
            label = it != LAST.debug.labels.end() ? "@" + it->second : std::to_string(key);
        }
        json += (i ? ",{\"call\":" : "{\"call\":") + std::to_string(at) + ",\"label\":" + quoted(label) + "}";
    }
    const Changes& c = ENGINE->changes();
    json += "],\"changedAt\":" + std::to_string(ENGINE->steps() > 0 || ENGINE->historySize() > 0 ? static_cast<int64_t>(c.index) : -1) +
            ",\"changed\":[";
    for (std::size_t i = 0; i < c.cells.size(); ++i) json += (i ? "," : "") + std::to_string(c.cells[i].index);
    return reply(json + "]}");
}

}  // extern "C"

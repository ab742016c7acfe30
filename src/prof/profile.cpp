#include "prof/profile.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

namespace prof {

namespace {

// A count column as gcov writes it: nine characters wide.
std::string column(const std::string& cell, int line, std::string_view text) {
    char head[32];
    std::snprintf(head, sizeof head, "%9s:%5d:", cell.c_str(), line);
    std::string out = head;
    out.append(text);
    out += '\n';
    return out;
}

std::string countCell(uint64_t count) { return count == 0 ? "#####" : std::to_string(count); }

}  // namespace

Profile::Profile(ProgramView program)
    : program_(std::move(program)), counts_(program_.size()), taken_(program_.size()) {
    for (std::size_t i = 0; i < program_.size(); ++i) {
        if (program_.at(i).opcode == OP_CALL) calledKey_[program_.at(i).arg1] = true;
    }
    for (std::size_t k = 0; k < labels_.size(); ++k) labels_[k].key = static_cast<uint8_t>(k);
    nodes_.push_back(Node{-1, 0, 0, 0, {}});
}

int Profile::child(int node, uint8_t key) {
    for (const auto& [k, index] : nodes_[static_cast<std::size_t>(node)].children) {
        if (k == key) return index;
    }
    nodes_.push_back(Node{node, key, nodes_[static_cast<std::size_t>(node)].depth + 1, 0, {}});
    const int index = static_cast<int>(nodes_.size() - 1);
    nodes_[static_cast<std::size_t>(node)].children.emplace_back(key, index);
    return index;
}

void Profile::record(const Changes& c) {
    ++steps_;
    const std::size_t i = c.index;
    if (i >= counts_.size()) return;
    ++counts_[i];
    const Instruction& in = program_.at(i);
    if (in.opcode < OPCODE_COUNT) ++kinds_[in.opcode];
    if (in.opcode == OP_JUMP && c.pointerAfter != static_cast<int32_t>(i) + 1) ++taken_[i];
    ++nodes_[static_cast<std::size_t>(node_)].steps;
    if (!frames_.empty()) ++labels_[frames_.back().key].exclusive;

    if (c.pushed) peakData_ = std::max(peakData_, ++dataDepth_);
    if (c.popped && dataDepth_ > 0) --dataDepth_;
    if (c.called) enterCall(in.arg1);
    if (c.returned) leaveCall();
}

// A CALL of `key` that pushed, steps_ counting it.
void Profile::enterCall(uint8_t key) {
    peakCalls_ = std::max(peakCalls_, ++callDepth_);
    frames_.push_back(Frame{key, steps_});
    LabelProfile& label = labels_[key];
    ++label.calls;
    label.deepest = std::max(label.deepest, ++pending_[key]);
    if (nodes_[static_cast<std::size_t>(node_)].depth < FOLDED_DEPTH) node_ = child(node_, key);
    else ++beyond_;
}

// A RETURN that popped, steps_ counting it.
void Profile::leaveCall() {
    if (callDepth_ > 0) --callDepth_;
    if (frames_.empty()) return;
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (--pending_[frame.key] == 0) labels_[frame.key].inclusive += steps_ - frame.entered;
    if (beyond_ > 0) --beyond_;
    else node_ = nodes_[static_cast<std::size_t>(node_)].parent;
}

void Profile::spendUpTo(uint64_t upTo) {
    const uint64_t steps = upTo - spent_;
    spent_ = upTo;
    nodes_[static_cast<std::size_t>(node_)].steps += steps;
    if (!frames_.empty()) labels_[frames_.back().key].exclusive += steps;
}

// A CALL's step goes to its caller, a RETURN's to the label it leaves, as
// record() gives them.
void Profile::called(uint32_t index, uint64_t step) {
    spendUpTo(step);
    steps_ = step;
    enterCall(program_.at(index).arg1);
}

void Profile::returned(uint64_t step) {
    spendUpTo(step);
    steps_ = step;
    leaveCall();
}

// Everything called() and returned() do is compiled into this one loop.
[[gnu::flatten]] void Profile::calls(std::span<const NativeCall> batch) {
    for (const NativeCall& c : batch) {
        if (c.returned != 0) returned(c.step);
        else called(c.index, c.step);
    }
}

void Profile::absorb(std::vector<uint64_t> runs, std::vector<uint64_t> taken, std::size_t peakData, uint64_t steps) {
    spendUpTo(steps);
    steps_ = steps;
    counts_ = std::move(runs);
    taken_ = std::move(taken);
    counts_.resize(program_.size());
    taken_.resize(program_.size());
    kinds_.fill(0);
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        if (program_.at(i).opcode < OPCODE_COUNT) kinds_[program_.at(i).opcode] += counts_[i];
    }
    peakData_ = peakData;
}

std::vector<LabelProfile> Profile::labels() const {
    std::array<LabelProfile, 256> all = labels_;
    // Calls still pending when the run ended count up to its end.
    std::array<bool, 256> counted{};
    for (const Frame& frame : frames_) {
        if (counted[frame.key]) continue;
        counted[frame.key] = true;
        all[frame.key].inclusive += steps_ - frame.entered;
    }
    std::vector<LabelProfile> out;
    for (std::size_t k = 0; k < all.size(); ++k) {
        if (calledKey_[k] || all[k].calls > 0) out.push_back(all[k]);
    }
    return out;
}

std::vector<LineProfile> Profile::lines() const {
    std::map<std::pair<int, int>, LineProfile> byLine;
    for (std::size_t i = 0; i < program_.size(); ++i) {
        int file = 0, line = static_cast<int>(i);
        if (program_.hasSource(i)) {
            file = program_.debug->instructions[i].file;
            line = program_.debug->instructions[i].line;
        }
        LineProfile& l = byLine[{file, line}];
        l.file = file;
        l.line = line;
        l.count = std::max(l.count, counts_[i]);
        l.steps += counts_[i];
    }
    std::vector<LineProfile> out;
    for (const auto& [place, line] : byLine) out.push_back(line);
    return out;
}

std::string Profile::annotated() const {
    std::string out;
    if (program_.debug == nullptr || program_.debug->instructions.size() != program_.size()) {
        out += column("-", 0, "Source:" + program_.fileName);
        for (std::size_t i = 0; i < program_.size(); ++i) {
            out += column(countCell(counts_[i]), static_cast<int>(i), program_.text(i));
        }
        return out;
    }
    const std::vector<LineProfile> lines = this->lines();
    std::size_t next = 0;
    for (std::size_t f = 0; f < program_.debug->files.size(); ++f) {
        const SourceText& file = program_.debug->files[f];
        out += column("-", 0, "Source:" + (file.name.empty() ? std::string("<stdin>") : file.name));
        for (int line = 1; line <= file.lineCount(); ++line) {
            while (next < lines.size() && (lines[next].file < static_cast<int>(f) ||
                                           (lines[next].file == static_cast<int>(f) && lines[next].line < line))) {
                ++next;
            }
            const bool code = next < lines.size() && lines[next].file == static_cast<int>(f) && lines[next].line == line;
            out += column(code ? countCell(lines[next].count) : "-", line, file.line(line));
        }
    }
    return out;
}

std::string Profile::summary() const {
    std::string out;
    char row[160];
    std::snprintf(row, sizeof row, "steps: %llu, peak data stack: %zu, peak call stack: %zu\n",
                  static_cast<unsigned long long>(steps_), peakData_, peakCalls_);
    out += row;
    const std::vector<LabelProfile> labels = this->labels();
    if (!labels.empty()) {
        std::snprintf(row, sizeof row, "%-20s %12s %14s %14s %8s\n", "label", "calls", "exclusive", "inclusive", "deepest");
        out += row;
        for (const LabelProfile& l : labels) {
            std::snprintf(row, sizeof row, "%-20s %12llu %14llu %14llu %8u\n", program_.labelName(l.key).c_str(),
                          static_cast<unsigned long long>(l.calls), static_cast<unsigned long long>(l.exclusive),
                          static_cast<unsigned long long>(l.inclusive), l.deepest);
            out += row;
        }
    }
    std::snprintf(row, sizeof row, "%-20s %12s\n", "kind", "count");
    out += row;
    for (std::size_t op = 0; op < OPCODE_COUNT; ++op) {
        if (kinds_[op] == 0) continue;
        std::snprintf(row, sizeof row, "%-20s %12llu\n", std::string(OPCODES[op].name).c_str(),
                      static_cast<unsigned long long>(kinds_[op]));
        out += row;
    }
    return out;
}

std::string Profile::json() const {
    std::string out = "{\n  \"program\": " + jsonString(program_.fileName) + ",\n";
    out += "  \"steps\": " + std::to_string(steps_) + ",\n";
    out += "  \"peak\": {\"data\": " + std::to_string(peakData_) + ", \"calls\": " + std::to_string(peakCalls_) + "},\n";
    out += "  \"kinds\": {";
    bool first = true;
    for (std::size_t op = 0; op < OPCODE_COUNT; ++op) {
        if (kinds_[op] == 0) continue;
        out += (first ? "" : ", ") + jsonString(std::string(OPCODES[op].name)) + ": " + std::to_string(kinds_[op]);
        first = false;
    }
    out += "},\n  \"instructions\": [";
    for (std::size_t i = 0; i < program_.size(); ++i) {
        out += i == 0 ? "\n    " : ",\n    ";
        out += "{\"index\": " + std::to_string(i);
        if (program_.hasSource(i)) {
            out += ", \"file\": " + jsonString(program_.debug->fileName(i)) +
                   ", \"line\": " + std::to_string(program_.debug->instructions[i].line);
        }
        out += ", \"text\": " + jsonString(program_.text(i)) + ", \"count\": " + std::to_string(counts_[i]);
        if (program_.at(i).opcode == OP_JUMP) out += ", \"taken\": " + std::to_string(taken_[i]);
        out += "}";
    }
    out += "\n  ],\n  \"lines\": [";
    if (program_.debug != nullptr) {
        first = true;
        for (const LineProfile& l : lines()) {
            out += first ? "\n    " : ",\n    ";
            first = false;
            out += "{\"file\": " + jsonString(program_.debug->files[static_cast<std::size_t>(l.file)].name) +
                   ", \"line\": " + std::to_string(l.line) + ", \"count\": " + std::to_string(l.count) +
                   ", \"steps\": " + std::to_string(l.steps) + "}";
        }
        if (!first) out += "\n  ";
    }
    out += "],\n  \"labels\": [";
    first = true;
    for (const LabelProfile& l : labels()) {
        out += first ? "\n    " : ",\n    ";
        first = false;
        out += "{\"key\": " + std::to_string(l.key) + ", \"name\": " + jsonString(program_.labelName(l.key));
        const int64_t at = program_.labelAt(l.key);
        if (at >= 0 && program_.hasSource(static_cast<std::size_t>(at))) {
            out += ", \"file\": " + jsonString(program_.debug->fileName(static_cast<std::size_t>(at))) +
                   ", \"line\": " + std::to_string(program_.debug->instructions[static_cast<std::size_t>(at)].line);
        }
        out += ", \"index\": " + std::to_string(at) + ", \"calls\": " + std::to_string(l.calls) +
               ", \"exclusive\": " + std::to_string(l.exclusive) + ", \"inclusive\": " + std::to_string(l.inclusive) +
               ", \"deepest\": " + std::to_string(l.deepest) + "}";
    }
    if (!first) out += "\n  ";
    out += "]\n}\n";
    return out;
}

std::string Profile::pathName(int node) const {
    std::vector<uint8_t> keys;
    for (int n = node; n > 0; n = nodes_[static_cast<std::size_t>(n)].parent) keys.push_back(nodes_[static_cast<std::size_t>(n)].key);
    std::string name = "main";
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) name += ";" + program_.labelName(*k);
    return name;
}

std::string Profile::folded() const {
    std::string out;
    for (std::size_t n = 0; n < nodes_.size(); ++n) {
        if (nodes_[n].steps == 0) continue;
        out += pathName(static_cast<int>(n)) + " " + std::to_string(nodes_[n].steps) + "\n";
    }
    return out;
}

}  // namespace prof

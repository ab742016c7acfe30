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
    nodes_.push_back(Node{-1, 0, 0});
}

int Profile::child(int node, uint8_t key) {
    Node& parent = nodes_[static_cast<std::size_t>(node)];
    if (parent.lastChild >= 0 && nodes_[static_cast<std::size_t>(parent.lastChild)].key == key) return parent.lastChild;
    for (const auto& [k, index] : parent.children) {
        if (k == key) return parent.lastChild = index;
    }
    const int depth = parent.depth + 1;
    const int index = static_cast<int>(nodes_.size());
    parent.children.emplace_back(key, index);
    parent.lastChild = index;
    nodes_.push_back(Node{node, key, depth});  // (parent is not used past here)
    peakPath_ = std::max(peakPath_, static_cast<std::size_t>(depth));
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
    spend(1);
    spent_ = steps_;

    if (c.pushed) peakData_ = std::max(peakData_, ++dataDepth_);
    if (c.popped && dataDepth_ > 0) --dataDepth_;
    if (c.called) enterCall(in.arg1);
    if (c.returned) leaveCall();
}

// A CALL of `key` that pushed, steps_ counting it.
void Profile::enterCall(uint8_t key) {
    if (deep_.empty() && nodes_[static_cast<std::size_t>(node_)].depth < FOLDED_DEPTH) {
        node_ = child(node_, key);
        ++nodes_[static_cast<std::size_t>(node_)].calls;
        return;
    }
    deep_.push_back(Frame{key, steps_});
    ++deepCalls_[key];
    const uint32_t pending = keysOnPath()[key] + ++deepPending_[key];
    deepest_[key] = std::max(deepest_[key], pending);
    deepPeak_ = std::max(deepPeak_, static_cast<std::size_t>(nodes_[static_cast<std::size_t>(node_)].depth) + deep_.size());
}

// A RETURN that popped, steps_ counting it.
void Profile::leaveCall() {
    if (!deep_.empty()) {
        const Frame frame = deep_.back();
        deep_.pop_back();
        // The outermost call of its label pending: its steps are the label's.
        if (--deepPending_[frame.key] == 0 && keysOnPath()[frame.key] == 0) {
            deepInclusive_[frame.key] += steps_ - frame.entered;
        }
        return;
    }
    if (node_ > 0) node_ = nodes_[static_cast<std::size_t>(node_)].parent;
}

const std::array<uint32_t, 256>& Profile::keysOnPath() {
    if (onPathOf_ != node_) {
        onPath_.fill(0);
        for (int n = node_; n > 0; n = nodes_[static_cast<std::size_t>(n)].parent) ++onPath_[nodes_[static_cast<std::size_t>(n)].key];
        onPathOf_ = node_;
    }
    return onPath_;
}

void Profile::spend(uint64_t steps) {
    Node& node = nodes_[static_cast<std::size_t>(node_)];
    node.steps += steps;
    if (!deep_.empty()) {
        node.deepSteps += steps;
        deepExclusive_[deep_.back().key] += steps;
    }
}

void Profile::spendUpTo(uint64_t upTo) {
    spend(upTo - spent_);
    spent_ = upTo;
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

// What called() and returned() do, the common case (a call to a path
// entered before, within the cut) kept in locals; the rest through them.
[[gnu::flatten]] void Profile::calls(std::span<const NativeCall> batch) {
    const Instruction* const code = program_.code->data();
    for (std::size_t at = 0; at < batch.size();) {
        if (!deep_.empty()) {
            const NativeCall& c = batch[at++];
            if (c.returned != 0) returned(c.step);
            else called(c.index, c.step);
            continue;
        }
        Node* const nodes = nodes_.data();
        int node = node_;
        uint64_t spent = spent_;
        for (; at < batch.size(); ++at) {
            const NativeCall& c = batch[at];
            nodes[node].steps += c.step - spent;
            spent = c.step;
            if (c.returned != 0) {
                if (node > 0) node = nodes[node].parent;
                continue;
            }
            const Node& n = nodes[node];
            const int next = n.lastChild;
            if (next < 0 || nodes[next].key != code[c.index].arg1 || n.depth >= FOLDED_DEPTH) break;
            node = next;
            ++nodes[node].calls;
        }
        node_ = node;
        spent_ = steps_ = spent;
        if (at < batch.size()) {  // a CALL for called() (spent_ is its step's)
            called(batch[at].index, batch[at].step);
            ++at;
        }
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
    std::array<LabelProfile, 256> all{};
    for (std::size_t k = 0; k < all.size(); ++k) {
        all[k].key = static_cast<uint8_t>(k);
        all[k].calls = deepCalls_[k];
        all[k].exclusive = deepExclusive_[k];
        all[k].inclusive = deepInclusive_[k];
        all[k].deepest = deepest_[k];
    }
    // The steps of each path with the paths under it (a child comes after
    // its parent).
    std::vector<uint64_t> total(nodes_.size(), 0);
    for (std::size_t n = nodes_.size(); n-- > 1;) {
        total[n] += nodes_[n].steps;
        total[static_cast<std::size_t>(nodes_[n].parent)] += total[n];
    }
    // Each path, with the calls of each label on it: the outermost call of a
    // label counts all its steps, and the most calls of it at once are its
    // deepest nesting.
    std::array<uint32_t, 256> onPath{};
    std::vector<std::pair<int, std::size_t>> walk{{0, 0}};  // node, next child
    while (!walk.empty()) {
        auto& [n, next] = walk.back();
        const Node& node = nodes_[static_cast<std::size_t>(n)];
        if (next == 0 && n > 0) {
            LabelProfile& l = all[node.key];
            const uint32_t pending = ++onPath[node.key];
            l.calls += node.calls;
            l.exclusive += node.steps - node.deepSteps;
            if (pending == 1) l.inclusive += total[static_cast<std::size_t>(n)];
            l.deepest = std::max(l.deepest, pending);
        }
        if (next < node.children.size()) {
            const int c = node.children[next++].second;
            walk.emplace_back(c, 0);
            continue;
        }
        if (n > 0) --onPath[node.key];
        walk.pop_back();
    }
    // Calls past the cut still pending when the run ended count up to its
    // end, the outermost of each label (none on the path kept).
    std::array<uint32_t, 256> kept{};
    for (int n = node_; n > 0; n = nodes_[static_cast<std::size_t>(n)].parent) ++kept[nodes_[static_cast<std::size_t>(n)].key];
    std::array<bool, 256> counted{};
    for (const Frame& frame : deep_) {
        if (counted[frame.key] || kept[frame.key] > 0) continue;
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
                  static_cast<unsigned long long>(steps_), peakData_, peakCalls());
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
    out += "  \"peak\": {\"data\": " + std::to_string(peakData_) + ", \"calls\": " + std::to_string(peakCalls()) + "},\n";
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

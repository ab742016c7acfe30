/*
 * Builds one run's profile, either from each instruction's changes (record) or from native code's
 * batches of calls and returns plus its final counts (walkFrom, calls, walked, absorb).
 * Per-instruction counts and JUMP jump counts are kept directly. Each CALL and RETURN moves a
 * cursor (node_, here_) over a tree of call paths held in a deque, up to FOLDED_DEPTH deep and
 * mostPaths_ paths. Calls beyond that cut are kept as runs_ of same-label calls, with their own
 * per-label totals. Steps are charged through spend() to the current path, and to the innermost
 * run's label when one is pending. The reports (labels, lines, annotated, summary, json, folded)
 * work out per-label totals from the tree only when asked.
 */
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

// "#####" marks an instruction or line that never ran, as gcov does.
std::string countCell(uint64_t count) { return count == 0 ? "#####" : std::to_string(count); }

}  // namespace

// mostPaths is raised to at least 1 so that the root path always fits; child() makes no path once
// nodes_ holds mostPaths_ of them.
Profile::Profile(ProgramView program, std::size_t mostPaths)
    : program_(std::move(program)), counts_(program_.size()), taken_(program_.size()), mostPaths_(std::max<std::size_t>(mostPaths, 1)) {
    for (std::size_t i = 0; i < program_.size(); ++i) {
        // Marks each label some CALL names, so labels() lists it even when it was never called.
        if (program_.at(i).opcode == OP_CALL) calledKey_[program_.at(i).arg1] = true;
    }
    // noChild_ is the `last` of every path without children, so child() can read
    // parent.path.last->key without a null check.
    noChild_.last = &noChild_;
    // The root path (depth 0) is "main"; the deque keeps its address fixed, and here_ and native
    // code hold that address.
    Node& root = nodes_.emplace_back();
    root.path = NativePath{nullptr, &noChild_, nullptr, nullptr, 0, 0, 0, NativePath::NO_KEY, 0, 0};
    here_ = &root;
}

int Profile::child(int node, uint8_t key) {
    Node& parent = nodes_[static_cast<std::size_t>(node)];
    // The child entered last is checked first, so a loop that calls the same label again and again
    // skips the sibling scan.
    if (parent.path.last->key == key) return static_cast<int>(parent.path.last->tag);
    for (NativePath* c = parent.path.child; c != nullptr; c = c->sibling) {
        if (c->key != key) continue;
        parent.path.last = c;
        return static_cast<int>(c->tag);
    }
    // At the cap, -1 makes enterCall keep this call past the cut.
    if (nodes_.size() >= mostPaths_) return -1;
    const int index = static_cast<int>(nodes_.size());
    Node& made = nodes_.emplace_back();  // (parent stays where it is)
    made.parent = node;
    made.key = key;
    made.depth = parent.depth + 1;
    // The new path goes to the front of the parent's child list (its sibling is the old first
    // child); its tag is its index, so a pointer held by native code maps back to its node.
    made.path = NativePath{&parent.path, &noChild_, nullptr, parent.path.child, 0, 0, 0, key, static_cast<uint32_t>(index), 0};
    parent.path.child = parent.path.last = &made.path;
    peakPath_ = std::max(peakPath_, static_cast<std::size_t>(made.depth));
    return index;
}

void Profile::record(const Changes& c) {
    ++steps_;
    const std::size_t i = c.index;
    // An index outside the program counts as a step, but charges no path and no instruction.
    if (i >= counts_.size()) return;
    ++counts_[i];
    const Instruction& in = program_.at(i);
    if (in.opcode < OPCODE_COUNT) ++kinds_[in.opcode];
    // A JUMP jumped when the pointer after it is anything but the next instruction.
    if (in.opcode == OP_JUMP && c.pointerAfter != static_cast<int32_t>(i) + 1) ++taken_[i];
    // The step is charged before any call or return moves here_, so a CALL's step goes to the
    // caller and a RETURN's to the call it leaves.
    spend(1);

    if (c.pushed) peakData_ = std::max(peakData_, ++dataDepth_);
    // A pop at depth 0 leaves the depth at 0 instead of wrapping.
    if (c.popped && dataDepth_ > 0) --dataDepth_;
    if (c.called) enterCall(in.arg1);
    if (c.returned) leaveCall();
}

// A CALL of `key` that pushed, steps_ counting it.
void Profile::enterCall(uint8_t key) {
    // A call goes into the tree only while nothing is pending past the cut (such a call could not
    // sit on a kept path) and the path is shallower than FOLDED_DEPTH.
    if (runs_.empty() && here_->depth < FOLDED_DEPTH) {
        if (const int next = child(node_, key); next >= 0) {
            moveTo(next);
            ++here_->path.calls;
            return;
        }
    }
    // Consecutive calls of one label share a Run: recursion f, f, f past the cut gives Run{f, 3,
    // entered at the first}.
    if (!runs_.empty() && runs_.back().key == key) ++runs_.back().count;
    else runs_.push_back(Run{key, 1, steps_});
    ++pendingDeep_;
    ++deepCalls_[key];
    // Calls of this label now pending are those on the kept path plus those past the cut: path
    // main;f with two more f past the cut gives 1 + 2 = 3.
    const uint32_t pending = keysOnPath()[key] + ++deepPending_[key];
    deepest_[key] = std::max(deepest_[key], pending);
    deepPeak_ = std::max(deepPeak_, static_cast<std::size_t>(here_->depth + pendingDeep_));
}

// A RETURN that popped, steps_ counting it.
void Profile::leaveCall() {
    if (!runs_.empty()) {
        // A copy, so that the key and entry step survive pop_back.
        const Run run = runs_.back();
        if (--runs_.back().count == 0) runs_.pop_back();
        --pendingDeep_;
        // The outermost call of its label pending (the first of its run):
        // its steps are the label's.
        if (--deepPending_[run.key] == 0 && keysOnPath()[run.key] == 0) {
            deepInclusive_[run.key] += steps_ - run.entered;
        }
        return;
    }
    // At the root, a RETURN with nothing pending moves nowhere.
    if (node_ > 0) moveTo(here_->parent);
}

const std::array<uint32_t, 256>& Profile::keysOnPath() {
    // Recomputed only when the run has moved to another path since the last call.
    if (onPathOf_ != node_) {
        onPath_ = keysOn(*here_);
        onPathOf_ = node_;
    }
    return onPath_;
}

std::array<uint32_t, 256> Profile::keysOn(const Node& node) const {
    std::array<uint32_t, 256> keys{};
    // Walks from the node up to the root, counting each label once per call on the path.
    for (const Node* n = &node; n->depth > 0; n = &nodes_[static_cast<std::size_t>(n->parent)]) ++keys[n->key];
    return keys;
}

void Profile::spend(uint64_t steps) {
    Node& node = *here_;
    node.path.steps += steps;
    // While calls past the cut are pending, the same steps are also kept as the path's deepSteps,
    // which labels() subtracts from its exclusive, and they go to the innermost run's label.
    if (!runs_.empty()) {
        node.deepSteps += steps;
        deepExclusive_[runs_.back().key] += steps;
    }
}

void Profile::spendUpTo(uint64_t upTo) {
    // Charges what came since the last charge: spent_ 10 and upTo 15 charges 5. upTo must not be
    // below spent_.
    spend(upTo - spent_);
    spent_ = upTo;
}

// A CALL's step goes to its caller, a RETURN's to the label it leaves, as
// record() gives them.
void Profile::called(uint32_t index, uint64_t step) {
    spendUpTo(step);
    // steps_ takes the step's number, so that a Run's entry step and the inclusive steps use it.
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
        // A nonzero `returned` marks a RETURN; any other entry is a CALL of the label named by
        // instruction `index`.
        if (c.returned != 0) returned(c.step);
        else called(c.index, c.step);
    }
}

// Past the cut, the code counts the calls of the innermost run (NativeDeep).
void Profile::walkFrom(NativeCounts& counts) {
    // Native code resumes from spent_, either on here_'s path or, while calls past the cut are
    // pending, on deep_.
    counts.spent = spent_;
    if (runs_.empty()) {
        counts.path = &here_->path;
        return;
    }
    // deep_ is reset to the innermost run; native code then adjusts it with its own calls and
    // returns of that label, and walked() reads back pending() and most.
    deep_.path.key = runs_.back().key;
    deep_.path.last = &deep_.path;
    deep_.path.calls = 0;
    deep_.returnsLess = 0 - runs_.back().count;
    deep_.most = runs_.back().count;
    counts.path = &deep_.path;
}

void Profile::walked(const NativeCounts& counts) {
    // Native code's count of spent steps is where both counters resume.
    spent_ = steps_ = counts.spent;
    if (counts.path != &deep_.path) {
        // The path native code reached maps back to a node through its tag.
        if (counts.path != nullptr) moveTo(static_cast<int>(counts.path->tag));
        return;
    }
    // What the code's calls and returns of the innermost run added.
    Run& run = runs_.back();
    const uint64_t now = deep_.pending();
    // The run's old count is replaced by `now` in both pending counts: a count of 3 and now 5 adds
    // 2 to each.
    deepPending_[run.key] = static_cast<uint32_t>(deepPending_[run.key] - run.count + now);
    pendingDeep_ = pendingDeep_ - run.count + now;
    run.count = now;
    // Without new calls, no depth can have grown.
    if (deep_.path.calls == 0) return;
    const uint64_t most = std::max(deep_.most, now);
    const uint32_t others = deepPending_[run.key] - static_cast<uint32_t>(now);  // of its label, in other runs
    deepCalls_[run.key] += deep_.path.calls;
    // The deepest nesting of the label is its calls on the kept path, plus those in other runs,
    // plus this run's highest count.
    deepest_[run.key] = std::max(deepest_[run.key], keysOnPath()[run.key] + others + static_cast<uint32_t>(most));
    deepPeak_ = std::max(deepPeak_, static_cast<std::size_t>(here_->depth + pendingDeep_ - now + most));
}

void Profile::absorb(std::vector<uint64_t> runs, std::vector<uint64_t> taken, std::size_t peakData, uint64_t steps) {
    // The remaining steps are charged up to the final step before the counts are replaced.
    spendUpTo(steps);
    steps_ = steps;
    // Native counts replace the per-instruction counts; resizing fits them to the program, and
    // kinds_ is rebuilt from them.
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
    // Per-label totals start from what the calls past the cut added; the tree's totals are added
    // on top.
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
    // Walks backwards, so each child's total is complete before it is added to its parent; the
    // root (index 0) is no label and adds nothing of its own.
    for (std::size_t n = nodes_.size(); n-- > 1;) {
        total[n] += nodes_[n].path.given();
        total[static_cast<std::size_t>(nodes_[n].parent)] += total[n];
    }
    // Each path, with the calls of each label on it: the outermost call of a
    // label counts all its steps, and the most calls of it at once are its
    // deepest nesting.
    std::array<uint32_t, 256> onPath{};
    // A depth-first walk with an explicit stack of (node, next child); onPath counts each label's
    // calls on the current path and is lowered when a node is finished.
    std::vector<std::pair<const Node*, const NativePath*>> walk{{&nodes_[0], nodes_[0].path.child}};  // node, next child
    while (!walk.empty()) {
        const NativePath* const next = walk.back().second;
        if (next == nullptr) {
            const Node& done = *walk.back().first;
            if (done.depth > 0) --onPath[done.key];
            walk.pop_back();
            continue;
        }
        walk.back().second = next->sibling;
        const std::size_t n = next->tag;
        const Node& node = nodes_[n];
        LabelProfile& l = all[node.key];
        const uint32_t pending = ++onPath[node.key];
        l.calls += node.path.calls;
        // Steps spent while calls past the cut were pending went to deepExclusive_, so they are
        // left out here.
        l.exclusive += node.path.given() - node.deepSteps;
        // Only a label's outermost call on a path adds its subtree, so recursion such as f;f does
        // not count the inner steps twice.
        if (pending == 1) l.inclusive += total[n];
        l.deepest = std::max(l.deepest, pending);
        walk.emplace_back(&node, node.path.child);
    }
    // Calls past the cut still pending when the run ended count up to its
    // end, the outermost of each label (none on the path kept).
    const std::array<uint32_t, 256> kept = keysOn(*here_);
    std::array<bool, 256> counted{};
    for (const Run& run : runs_) {
        if (counted[run.key] || kept[run.key] > 0) continue;
        counted[run.key] = true;
        all[run.key].inclusive += steps_ - run.entered;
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
        // Without source, instruction i stands as its own line i of file 0; the map orders entries
        // by file, then by line.
        int file = 0, line = static_cast<int>(i);
        if (program_.hasSource(i)) {
            file = program_.debug->instructions[i].file;
            line = program_.debug->instructions[i].line;
        }
        LineProfile& l = byLine[{file, line}];
        l.file = file;
        l.line = line;
        // Two instructions on one line run 4 and 6 times give a count of 6 and steps of 10.
        l.count = std::max(l.count, counts_[i]);
        l.steps += counts_[i];
    }
    std::vector<LineProfile> out;
    for (const auto& [place, line] : byLine) out.push_back(line);
    return out;
}

std::string Profile::annotated() const {
    std::string out;
    // Without debug info for every instruction, each instruction gets its own row, numbered from
    // 0.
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
            // The lines are sorted by file and then by line, so one forward cursor follows the
            // listing.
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
    // Only kinds that ran are listed.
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
    // Lines are written only with debug info, whose files their file numbers index.
    if (program_.debug != nullptr) {
        first = true;
        for (const LineProfile& l : lines()) {
            out += first ? "\n    " : ",\n    ";
            first = false;
            out += "{\"file\": " + jsonString(program_.debug->files[static_cast<std::size_t>(l.file)].name) +
                   ", \"line\": " + std::to_string(l.line) + ", \"count\": " + std::to_string(l.count) +
                   ", \"steps\": " + std::to_string(l.steps) + "}";
        }
        // The closing newline is written only after some element, so an empty array stays "[]".
        if (!first) out += "\n  ";
    }
    out += "],\n  \"labels\": [";
    first = true;
    for (const LabelProfile& l : labels()) {
        out += first ? "\n    " : ",\n    ";
        first = false;
        out += "{\"key\": " + std::to_string(l.key) + ", \"name\": " + jsonString(program_.labelName(l.key));
        // The index is written even when it is negative; file and line are added only for a label
        // at an instruction that has source.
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

std::string Profile::folded() const {
    // Each line begins with a copy of its path's parent's name, as written
    // on an earlier line (a parent comes before its children), or of the
    // nearest written path's above it; each label's name is made once.
    std::array<std::string, 256> names;
    std::array<bool, 256> named{};
    constexpr std::size_t UNWRITTEN = SIZE_MAX;
    std::vector<std::pair<std::size_t, std::size_t>> nameAt(nodes_.size(), {UNWRITTEN, 0});  // in the text
    std::vector<uint8_t> keys;
    std::string out;
    for (std::size_t n = 0; n < nodes_.size(); ++n) {
        // A path with no steps gets no line and stays unwritten, so a child of it builds its name
        // from further up.
        if (nodes_[n].path.given() == 0) continue;
        keys.clear();
        std::size_t above = n;
        // Keys are gathered from this path up to the nearest written ancestor or the root: for
        // main;a;b with a written, the keys are {b} and a's text "main;a" is copied.
        for (; above > 0 && (above == n || nameAt[above].first == UNWRITTEN); above = static_cast<std::size_t>(nodes_[above].parent)) {
            keys.push_back(nodes_[above].key);
        }
        const std::size_t start = out.size();
        if (nameAt[above].first == UNWRITTEN) {
            out += "main";
        } else {
            // Reserving first keeps the append from reading out's own buffer after a reallocation.
            out.reserve(out.size() + nameAt[above].second);  // (the copy comes from the text itself)
            out.append(out.data() + nameAt[above].first, nameAt[above].second);
        }
        for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
            if (!named[*k]) {
                names[*k] = program_.labelName(*k);
                named[*k] = true;
            }
            out += ';';
            out += names[*k];
        }
        // Where this path's name sits in `out`, for its children to copy.
        nameAt[n] = {start, out.size() - start};
        out += ' ';
        out += std::to_string(nodes_[n].path.given());
        out += '\n';
    }
    return out;
}

}  // namespace prof

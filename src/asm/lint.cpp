/*
 * Produces warnings about labels in three passes over the code. The first pass collects the keys
 * that jumps go to and keeps the keys reached by CALL apart. The second walks each LABEL and
 * records the first index for each key. For LABELs written in the listing it reports repeated
 * numeric keys, labels nothing jumps to, and subroutine labels that code falls into. The third
 * pass reports jumps whose numeric key no LABEL carries.
 */
#include "asm/lint.hpp"

#include <map>
#include <set>

#include "isa/facts.hpp"

namespace listing {

namespace {

// A LABEL's key as written: its name, or its number.
std::string labelShown(const Instr& in, const std::vector<LabelSymbol>& labels) {
    if (in.symbol[0] >= 0) {
        const LabelSymbol& l = labels[static_cast<std::size_t>(in.symbol[0])];
        return (l.kind == LabelKind::Local ? "@@" : "@") + l.name;
    }
    return std::to_string(in.args[0]);
}

}  // namespace

std::vector<Finding> lintLabels(const std::vector<Instr>& code, const std::vector<LabelSymbol>& labels) {
    std::vector<Finding> findings;
    auto keyOf = [&](const Instr& in, int i) { return keyOrArg(in, i, labels); };
    std::map<int, std::size_t> firstLabel;
    std::set<int> jumped, called;
    for (const Instr& in : code) {
        if (!jumpsToLabel(in.opcode)) continue;
        (factsOf(in.opcode).jump == JumpKind::Call ? called : jumped).insert(keyOf(in, labelKeyOperand(in.opcode)));
    }
    for (std::size_t i = 0; i < code.size(); ++i) {
        const Instr& in = code[i];
        if (in.opcode != OP_LABEL) continue;
        const int key = keyOf(in, 0);
        const auto [first, added] = firstLabel.emplace(key, i);
        // LABELs that were not written still claim their key in firstLabel, but they get no
        // findings of their own.
        if (!in.written) continue;
        const std::string shown = labelShown(in, labels);
        if (!added) {
            // Only a repeated number is reported; a label symbol that appears again is skipped
            // without a finding.
            if (in.symbol[0] < 0) {
                findings.push_back({in.statement,
                                    "LABEL " + shown + " repeats key " + std::to_string(key) + ": jumps go to the first LABEL with that key",
                                    code[first->second].statement, "the first LABEL with key " + std::to_string(key) + " is here"});
            }
            continue;
        }
        if (!jumped.count(key) && !called.count(key)) {
            findings.push_back({in.statement, "label " + shown + " is never jumped to"});
        } else if (!jumped.count(key)) {
            // Reached from the instruction before unless that one goes
            // elsewhere for good, or is a CALL of this very subroutine.
            const Instr* before = i == 0 ? nullptr : &code[i - 1];
            // With i == 0 there is no instruction before the label, so the run itself starts
            // inside the subroutine.
            const bool fallsIn = before == nullptr || !(factsOf(before->opcode).jump == JumpKind::Always || factsOf(before->opcode).jump == JumpKind::Return ||
                                                        (factsOf(before->opcode).jump == JumpKind::Call && keyOf(*before, 0) == key));
            if (fallsIn) {
                findings.push_back({in.statement, i == 0 ? "the run starts in the subroutine at LABEL " + shown + ", which only CALL reaches"
                                                         : "code falls through into LABEL " + shown + ", which only CALL reaches"});
            }
        }
    }
    for (const Instr& in : code) {
        if (!jumpsToLabel(in.opcode)) continue;
        const int position = labelKeyOperand(in.opcode);
        // Jumps to a label symbol are not checked here. A literal key is reported only when no
        // LABEL anywhere in the code carries it, before or after the jump.
        if (in.symbol[position] < 0 && !firstLabel.count(in.args[position])) {
            findings.push_back({in.statement, "no LABEL carries key " + std::to_string(in.args[position]) + ": this " +
                                                  std::string(factsOf(in.opcode).name) + " does nothing"});
        }
    }
    return findings;
}

}  // namespace listing

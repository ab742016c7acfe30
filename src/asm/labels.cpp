/*
 * Gives each label symbol used as a key operand the lowest key below 256 that no written number
 * takes, in order of first use. For example, numbers {0, 2} give the first two symbols keys 1 and
 * 3. Only symbols whose key is -1 are assigned, and -2 marks them as seen. Later symbols get key
 * 0, and the first such symbol is reported.
 */
#include "asm/labels.hpp"

#include <set>

#include "isa/facts.hpp"

namespace listing {

std::optional<KeysExhausted> assignKeys(const std::vector<Instr>& code, std::vector<LabelSymbol>& labels) {
    std::set<int> numeric;
    std::vector<int> order;
    for (const Instr& in : code) {
        const int i = labelKeyOperand(in.opcode);
        if (i < 0) continue;
        if (in.symbol[i] < 0) numeric.insert(in.args[i]);
        else if (labels[static_cast<std::size_t>(in.symbol[i])].key == -1) {
            labels[static_cast<std::size_t>(in.symbol[i])].key = -2;  // seen
            order.push_back(in.symbol[i]);
        }
    }
    std::optional<KeysExhausted> exhausted;
    int next = 0;
    for (const int id : order) {
        LabelSymbol& l = labels[static_cast<std::size_t>(id)];
        while (next < 256 && numeric.count(next)) ++next;
        if (next < 256) {
            l.key = next++;
            continue;
        }
        l.key = 0;
        if (exhausted) continue;
        exhausted = KeysExhausted{id, numeric.size()};
        for (const int other : order) ++exhausted->symbolsByKind[static_cast<std::size_t>(labels[static_cast<std::size_t>(other)].kind)];
    }
    return exhausted;
}

}  // namespace listing

/*
 * Answers what a profile, coverage or check report needs to say about one instruction: where it
 * came from and how it reads. Each answer goes to the listing's debug information when that covers
 * the instruction, and falls back to the instruction itself otherwise.
 */
#include "prof/view.hpp"

#include "isa/format.hpp"
#include "support/text.hpp"

namespace prof {

std::string ProgramView::where(std::size_t i) const {
    if (!hasSource(i)) return "instruction " + std::to_string(i);
    return debug->fileName(i) + ":" + std::to_string(debug->instructions[i].line);
}

std::string ProgramView::text(std::size_t i) const {
    if (hasSource(i)) return std::string(debug->text(i));
    // An opcode past the known range has no listing syntax to format, so it is shown as a question
    // mark.
    if (at(i).opcode >= OPCODE_COUNT) return "?";
    return instructionText(at(i));
}

std::string ProgramView::labelName(uint8_t key) const {
    if (debug != nullptr) {
        if (const auto found = debug->labels.find(key); found != debug->labels.end()) return found->second;
    }
    return "@" + std::to_string(key);
}

int64_t ProgramView::labelAt(uint8_t key) const {
    for (std::size_t i = 0; i < size(); ++i) {
        if (at(i).opcode == OP_LABEL && at(i).arg1 == key) return static_cast<int64_t>(i);
    }
    return -1;
}

std::string jsonString(const std::string& text) { return "\"" + escaped(text, Escape::Json) + "\""; }

}  // namespace prof

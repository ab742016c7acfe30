// The parser: what each statement means (instructions, pseudo-instructions,
// directives, macro calls, structured control), left as items for the
// encoder, with the names, labels and scratch cells the listing defines.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "asm/preprocessor.hpp"
#include "asm/program.hpp"
#include "isa/opcodes.hpp"

namespace listing {

enum class ItemKind : uint8_t { Operation, Pseudo, Condition, Goto, Label, Tail };
// readStatement stores a pseudo as its position in PSEUDOS, so these enumerators match items only
// while they are listed in PSEUDOS's order.
enum Pseudo : uint8_t { MOV, HALT, PRINTS, JNZ, JZ };

// What the reading pass leaves for the encoding pass; the operands are read
// again from the statement.
struct Item {
    // Items are built with positional braces (kind, pseudo, opcode, statement, label). Reordering
    // these fields changes what every push_back in the parser stores.
    ItemKind kind;
    uint8_t pseudo = 0;  // Pseudo, an index into PSEUDOS
    int16_t opcode = -1;  // Operation
    int32_t statement;
    int32_t label = -1;   // Condition (jump to it when false), Goto, Label: a label symbol
};

// A name of a cell or a constant.
struct Name {
    // True for .cell, false for .const.
    bool cell;
    // The tokens after the name and its optional comma; they are kept unevaluated here.
    Tokens expr;
    int statement;
    int column;
    int state = 0;  // 0 not yet evaluated, 1 being evaluated, 2 done, 3 failed
    int64_t value = 0;
    bool used = false;
};

// An open block on frames_. IF gets elseLabel, ELSE adds endLabel, and WHILE and LOOP get topLabel
// and endLabel when they open.
struct Frame {
    std::string kind;  // IF, ELSE, WHILE, LOOP
    int statement;
    int column;
    int elseLabel = -1, endLabel = -1, topLabel = -1;
    // Set by BREAK, so END knows whether a LOOP's end label must be placed.
    bool broken = false;
};

class Parser : public Preprocessor {
public:
    using Preprocessor::Preprocessor;

protected:
    std::deque<Item> items_;
    // Cells and constants share this map, so one name cannot be both.
    std::map<std::string, Name> names_;
    std::vector<Frame> frames_;
    std::vector<LabelSymbol> labels_;
    std::map<std::string, int> namedLabels_;
    // Keyed by name and the token's local scope, so the same local name in two scopes gets two
    // symbols.
    std::map<std::pair<std::string, int>, int> localLabels_;
    std::vector<Tokens> scratchOperands_;
    // -1 until a .scratch statement is seen; later it holds the index of the first one.
    int scratchStatement_ = -1;
    // Whether no operand is missing between commas (each one missing is
    // reported), as splitOperands would find, without making the operands.
    bool operandsComplete(int s, const Tokens& t, std::size_t from) {
        // Examples: 'ADD a,,b' and 'ADD ,a' report a missing operand before ','. 'ADD a,' reports
        // one after. A statement with no commas passes even with no operands.
        bool ok = true;
        bool empty = true;  // no token since the last comma
        bool commas = false;
        for (std::size_t k = from; k < t.size(); ++k) {
            if (t[k].kind != Tok::Comma) {
                empty = false;
                continue;
            }
            commas = true;
            if (empty) {
                error(s, t[k].column, "missing operand before ','");
                ok = false;
            }
            empty = true;
        }
        if (commas && empty) {
            error(s, t.back().column, "missing operand after ','");
            ok = false;
        }
        return ok;
    }

    // The names an unknown mnemonic is matched against for a suggestion, including every macro
    // defined so far.
    std::vector<std::string> mnemonicCandidates() const {
        std::vector<std::string> all;
        for (const OpcodeInfo& info : OPCODES) all.emplace_back(info.name);
        for (const char* p : PSEUDOS) all.emplace_back(p);
        for (const char* p : STRUCTURED) all.emplace_back(p);
        for (const auto& [name, m] : macroNamed_) all.push_back(name);
        return all;
    }

    // The order of tests is fixed. A leading dot means a directive. Opcodes, structured words and
    // pseudos are then compared in upper case, and macros last by their exact text. An operation
    // or pseudo with an empty slot between commas leaves no item; its errors are already reported.
    void readStatement(int s, const Tokens& t) override {
        const Token& head = t[0];
        if (head.kind != Tok::Ident) {
            error(s, head.column, "unknown mnemonic '" + head.text + "'");
            return;
        }
        const std::string word = upper(head.text);
        if (!word.empty() && word[0] == '.') return directive(s, word, t);
        if (const auto opcode = opcodeOfUpper(word)) {
            if (operandsComplete(s, t, 1)) items_.push_back({ItemKind::Operation, 0, static_cast<int16_t>(*opcode), s});
            return;
        }
        if (isStructuredUpper(word)) return structured(s, word, t);
        if (isPseudo(word)) {
            const bool ok = operandsComplete(s, t, 1);
            const auto p = std::find_if(std::begin(PSEUDOS), std::end(PSEUDOS), [&](const char* x) { return word == x; });
            if (ok) items_.push_back({ItemKind::Pseudo, static_cast<uint8_t>(p - std::begin(PSEUDOS)), -1, s});
            return;
        }
        if (const auto found = macroNamed_.find(head.text); found != macroNamed_.end()) return expand(s, found->second, t);
        error(s, head.column, "unknown mnemonic '" + head.text + "'" + suggestion(head.text, mnemonicCandidates()));
    }

    void expand(int s, int macro, const Tokens& t) {
        const Macro& m = macros_[static_cast<std::size_t>(macro)];
        const Token& head = t[0];
        // macroStack_ holds the macros being expanded, innermost last. A macro found there would
        // expand forever, so the call is refused.
        if (std::find(macroStack_.begin(), macroStack_.end(), macro) != macroStack_.end()) {
            error(s, head.column, "macro '" + m.name + "' expands itself", {m.defined});
            return;
        }
        if (macroStack_.size() >= MAX_NESTING) {
            error(s, head.column, "macros nested more than " + std::to_string(MAX_NESTING) + " deep");
            return;
        }
        bool ok;
        const std::vector<Tokens> operands = splitOperands(s, t, 1, true, &ok);
        if (!ok) return;
        if (operands.size() != m.params.size()) {
            error(s, head.column,
                  "macro '" + m.name + "' takes " + counted(m.params.size(), "argument") + ", not " + std::to_string(operands.size()),
                  {m.defined});
            return;
        }
        const int parent = statement(s).context;
        const int depth = static_cast<int>(macroStack_.size()) + 1;
        // The context records the calling statement, its enclosing context, the macro, a fresh
        // expansion number and the depth. Passing its index to readLines makes that call
        // substitute these arguments.
        contexts_.push_back({s, parent, macro, expansions_++, depth});
        macroStack_.push_back(macro);
        const std::size_t frames = frames_.size();
        readLines(m.file, m.first, m.last, static_cast<int>(contexts_.size()) - 1);
        macroStack_.pop_back();
        // A block opened in the body and not closed there is reported at its opening statement and
        // dropped. This keeps the caller's later END from closing it.
        if (frames_.size() > frames) {
            const Frame f = frames_.back();
            error(f.statement, f.column, f.kind + " without END in macro '" + m.name + "'");
            frames_.resize(frames);
        }
    }

    // The directives a statement may begin with (.macro and .endmacro are
    // read with the lines of the macro's body), by name in upper case.
    struct DirectiveEntry {
        std::string_view name;
        void (Parser::*handle)(int s, const Tokens& t);
    };
    void directive(int s, const std::string& word, const Tokens& t) {
        // Matched against the upper-cased word. An unknown directive is suggested from DIRECTIVES,
        // not from this table.
        static constexpr DirectiveEntry DIRECTIVE_TABLE[] = {
            {".CELL", &Parser::cellDirective},  {".CONST", &Parser::constDirective}, {".SCRATCH", &Parser::scratchDirective},
            {".INCLUDE", &Parser::include},     {".TAIL", &Parser::tailDirective},
        };
        for (const DirectiveEntry& d : DIRECTIVE_TABLE) {
            if (d.name == word) return (this->*d.handle)(s, t);
        }
        std::vector<std::string> candidates(std::begin(DIRECTIVES), std::end(DIRECTIVES));
        error(s, t[0].column, "unknown directive '" + t[0].text + "'" + suggestion(t[0].text, candidates));
    }

    void cellDirective(int s, const Tokens& t) { nameDirective(s, t, true); }
    void constDirective(int s, const Tokens& t) { nameDirective(s, t, false); }

    // .cell NAME EXPR, .const NAME EXPR: the rest of the line is its
    // expression (a comma after the name is allowed).
    void nameDirective(int s, const Tokens& t, bool cell) {
        std::vector<Tokens> operands;
        if (t.size() > 1) operands.push_back({t[1]});
        // '.cell x, 3 + 1' has a comma at t[2], so the expression starts at t[3]. '.cell x 5'
        // starts at t[2]. Only one comma right after the name is skipped.
        const std::size_t from = t.size() > 2 && t[2].kind == Tok::Comma ? 3 : 2;
        if (t.size() > from) operands.emplace_back(t.begin() + static_cast<std::ptrdiff_t>(from), t.end());
        if (operands.size() != 2) {
            error(s, t[0].column, cell ? ".cell takes a name and a number" : ".const takes a name and a value");
            return;
        }
        const Token& name = operands[0][0];
        if (operands[0].size() != 1 || name.kind != Tok::Ident || !isName(name.text)) {
            error(s, name.column, std::string("invalid ") + (cell ? "cell" : "constant") + " name '" + name.text + "'");
            return;
        }
        if (const auto found = names_.find(name.text); found != names_.end()) {
            error(s, name.column, std::string("duplicate ") + (cell ? "cell" : "constant") + " name '" + name.text + "'",
                  {noteAt(found->second.statement, found->second.column, "'" + name.text + "' is first defined here")});
            return;
        }
        // The expression is stored unevaluated, with state 0 and value 0 from the defaults.
        names_.emplace(name.text, Name{cell, operands[1], s, name.column});
    }

    void scratchDirective(int s, const Tokens& t) {
        if (scratchStatement_ >= 0) {
            error(s, t[0].column, ".scratch given twice", {noteAt(scratchStatement_, 1, "the first .scratch is here")});
            return;
        }
        scratchStatement_ = s;
        bool ok;
        scratchOperands_ = splitOperands(s, t, 1, true, &ok);
        if (ok && (scratchOperands_.empty() || scratchOperands_.size() > 2)) {
            error(s, t[0].column, ".scratch takes one or two cells");
            ok = false;
        }
        // On an error the operands are dropped, but scratchStatement_ stays set. A later .scratch
        // is therefore still reported as given twice.
        if (!ok) scratchOperands_.clear();
    }

    void tailDirective(int s, const Tokens&) { items_.push_back({ItemKind::Tail, 0, -1, s}); }

    // Symbols are dense indices into labels_, one per call, and keep key -1 until keys are
    // assigned.
    int newLabel(LabelKind kind, std::string name = "") {
        labels_.push_back({kind, std::move(name)});
        return static_cast<int>(labels_.size()) - 1;
    }

    // IF and ELSE frames are skipped, so BREAK inside an IF inside a WHILE targets the WHILE. The
    // pointer is valid only until frames_ changes.
    Frame* innermostLoop() {
        for (auto f = frames_.rbegin(); f != frames_.rend(); ++f) {
            if (f->kind == "WHILE" || f->kind == "LOOP") return &*f;
        }
        return nullptr;
    }

    // Trace for 'IF c / A / ELSE / B / END': Condition(L0), A, Goto(L1), Label(L0), B, Label(L1).
    // Trace for 'WHILE c / A / END': Label(top), Condition(end), A, Goto(top), Label(end).
    void structured(int s, const std::string& word, const Tokens& t) {
        const int column = t[0].column;
        const bool takesCondition = word == "IF" || word == "WHILE";
        if (takesCondition && t.size() == 1) {
            error(s, column, word + " needs a condition");
            return;
        }
        if (!takesCondition && t.size() > 1) {
            error(s, t[1].column, word + " takes no operand");
            return;
        }
        auto item = [&](ItemKind kind, int label) { items_.push_back({kind, 0, -1, s, label}); };
        if (word == "IF") {
            Frame f{"IF", s, column};
            f.elseLabel = newLabel(LabelKind::Structured);
            item(ItemKind::Condition, f.elseLabel);
            frames_.push_back(f);
        } else if (word == "WHILE" || word == "LOOP") {  // WHILE leaves when its condition fails
            Frame f{word, s, column};
            f.topLabel = newLabel(LabelKind::Structured);
            f.endLabel = newLabel(LabelKind::Structured);
            item(ItemKind::Label, f.topLabel);
            if (word == "WHILE") item(ItemKind::Condition, f.endLabel);
            frames_.push_back(f);
        } else if (word == "ELSE") {
            if (frames_.empty() || frames_.back().kind != "IF") {
                // An ELSE frame on top means this IF already had its ELSE.
                error(s, column, frames_.empty() || frames_.back().kind != "ELSE" ? "ELSE without IF" : "second ELSE for one IF");
                return;
            }
            Frame& f = frames_.back();
            f.kind = "ELSE";
            f.endLabel = newLabel(LabelKind::Structured);
            item(ItemKind::Goto, f.endLabel);
            item(ItemKind::Label, f.elseLabel);
        } else if (word == "END") {
            if (frames_.empty()) {
                error(s, column, "END without IF, WHILE or LOOP");
                return;
            }
            const Frame f = frames_.back();
            frames_.pop_back();
            if (f.kind == "IF") {
                item(ItemKind::Label, f.elseLabel);
            } else if (f.kind == "ELSE") {
                item(ItemKind::Label, f.endLabel);
            } else {
                item(ItemKind::Goto, f.topLabel);
                // A LOOP's end label is placed only when some BREAK jumps to it. Otherwise its
                // symbol stays allocated but is placed nowhere.
                if (f.kind == "WHILE" || f.broken) item(ItemKind::Label, f.endLabel);
            }
        } else {  // BREAK, CONTINUE
            Frame* loop = innermostLoop();
            if (!loop) {
                error(s, column, word + " outside WHILE or LOOP");
                return;
            }
            if (word == "BREAK") loop->broken = true;
            item(ItemKind::Goto, word == "BREAK" ? loop->endLabel : loop->topLabel);
        }
    }

    void closeFrames() {
        // An IF that reached its ELSE is still reported as an IF.
        for (const Frame& f : frames_) error(f.statement, f.column, (f.kind == "ELSE" ? "IF" : f.kind) + " without END");
        frames_.clear();
    }

    // -- names and expressions ----------------------------------------------

    int labelSymbol(const Token& t) {
        if (t.kind == Tok::Label) {
            const std::string name = t.text.substr(1);
            // Symbols are made on first mention, whether a use or a LABEL, so a jump may name a
            // label defined further down.
            auto [it, added] = namedLabels_.emplace(name, -1);
            if (added) it->second = newLabel(LabelKind::Named, name);
            return it->second;
        }
        // A local label token with no scope gets no symbol.
        if (t.local < 0) return -1;
        const std::string name = t.text.substr(2);
        auto [it, added] = localLabels_.emplace(std::make_pair(name, t.local), -1);
        if (added) it->second = newLabel(LabelKind::Local, name);
        return it->second;
    }
};

}  // namespace listing

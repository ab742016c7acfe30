/*
 * Turns a listing's text into the program file's digits, with diagnostics, symbols for editors and
 * debug places, and also provides the small helpers declared beside it. An Assembler is used once.
 * Its parser base reads the lines into items, and label definitions are then recorded. Each item
 * is encoded into an Instr whose label operands still hold symbols; after that, label symbols get
 * keys and the labels and names are linted. Names are evaluated on demand through nameValue,
 * iteratively and at most once each. Lowering of pseudo-instructions and conditions calls back
 * through the LoweringTarget overrides, which tag what they emit with the statement in lowering_.
 */
#include "asm/assembler.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "asm/diagnostics.hpp"
#include "asm/expression.hpp"
#include "asm/labels.hpp"
#include "asm/parser.hpp"
#include "asm/lexer.hpp"
#include "asm/lint.hpp"
#include "asm/lowering.hpp"
#include "asm/program.hpp"
#include "asm/result.hpp"
#include "asm/words.hpp"
#include "isa/format.hpp"
#include "isa/codec.hpp"
#include "isa/facts.hpp"
#include "isa/opcodes.hpp"
#include "support/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace listing;

// Holds every stage's state for one listing; each `run` moves its result out, so an instance is
// not run twice.
class Assembler : public Parser, public NameValues, public LoweringTarget {
public:
    using Parser::Parser;

    // The order matters: labels are defined before any item is encoded, so a jump may name a label
    // written further down; keys are assigned only after the last emit, the end label included;
    // and finish comes last because it moves the diagnostics out.
    Assembled run(std::string_view source) {
        const int file = addFile(fileName_, "", source);
        includeStack_.push_back(fs::path(fileName_).lexically_normal().string());
        readLines(file, 1, files_[0]->lines() + 1, -1);
        closeFrames();
        defineLabels();
        // Past the cap on expansions there is no program to make: what was read is not encoded.
        if (tooLarge_) items_.clear();
        // Only a hint: a pseudo-instruction or condition can emit several instructions for one
        // item.
        code_.reserve(items_.size());
        for (std::size_t i = 0; i < items_.size(); ++i) encode(items_[i]);
        // The items are not needed once encoded; this releases their memory.
        items_ = {};
        // The end label exists only if some lowering asked for it through endLabel(); it goes
        // after every other instruction, so a jump to it ends the program.
        if (endLabel_ >= 0) emit(OP_LABEL, endLabelStatement_, false, 0, endLabel_, 0, -1);
        assignKeys();
        checkLabels();
        checkNames();
        finish();
        return std::move(result_);
    }

private:
    // Instructions in program order; a label operand keeps its symbol here, and the key replaces
    // it only when bits are written.
    std::vector<Instr> code_;
    // Symbol of the shared end label, made on first request; -1 until then, and endLabelStatement_
    // is the statement that asked first.
    int endLabel_ = -1;
    int endLabelStatement_ = -1;

    // Cell numbers from .scratch, evaluated at most once, so a bad operand is reported once
    // however many forms need it.
    std::vector<int> scratch_;  // evaluated, once
    bool scratchEvaluated_ = false;

    // Digits of every .tail, appended after all instructions; tailStatement_ is the last .tail
    // read, and any instruction after it is an error.
    std::string tail_;
    int tailStatement_ = -1;

    // Lets emit(), endLabel() and diagnostics raised while lowering point at the statement being
    // lowered.
    int lowering_ = -1;  // the statement being lowered

    // -- files and statements -------------------------------------------------

    std::vector<std::string> nameCandidates() const {
        // Every defined name, for the "did you mean" suggestion of an unknown name.
        std::vector<std::string> all;
        for (const auto& [name, n] : names_) all.push_back(name);
        return all;
    }

    // Name states: 0 not evaluated, 1 being evaluated, 2 has a value, 3 failed. Meeting state 1
    // here means the name's own chain of definitions came back to it. State 3 returns a failure
    // with no message, because the definition's error was already reported.
    Result<int64_t> nameValue(const Token& t) override {
        const auto found = names_.find(t.text);
        if (found == names_.end()) {
            return Failure{t.column, "unknown name '" + t.text + "'" + suggestion(t.text, nameCandidates())};
        }
        Name& n = found->second;
        n.used = true;
        if (n.state == 0) resolve(n);
        if (n.state == 2) return n.value;
        if (n.state == 3) return Failure{t.column, "", true};
        return Failure{t.column, "'" + t.text + "' is defined in terms of itself"};
    }

    // Evaluates a name and, first, the names its expression uses, deepest
    // first: a chain of names as long as the listing costs no stack.
    void resolve(Name& root) {
        // One frame per name on the explicit stack; `next` lets the scan of an expression resume
        // after a dependency is resolved.
        struct Pending {
            Name* name;
            std::size_t next;  // the first token of its expression not yet looked at
        };
        std::vector<Pending> pending = {{&root, 0}};
        root.state = 1;
        while (!pending.empty()) {
            // `top` is not used after push_back, which may reallocate the vector.
            Pending& top = pending.back();
            const Tokens& expr = top.name->expr;
            Name* needed = nullptr;
            // next advances even past the token that found a dependency, so after it resolves the
            // scan picks up at the following token. Example: A = B + 1, B = 2 pushes B, evaluates
            // B to 2, then finishes A's scan and evaluates A to 3.
            for (; top.next < expr.size() && !needed; ++top.next) {
                if (expr[top.next].kind != Tok::Ident) continue;
                const auto found = names_.find(expr[top.next].text);
                // Only names in state 0 are pushed; a name in state 1 is left for evaluate, whose
                // nameValue call reports the cycle.
                if (found != names_.end() && found->second.state == 0) needed = &found->second;
            }
            if (needed) {
                needed->state = 1;
                pending.push_back({needed, 0});
                continue;
            }
            Name& n = *top.name;
            pending.pop_back();
            Result<int64_t> v = listing::evaluate(n.expr, *this);
            // A cell name must itself be a cell number; a constant may take any value evaluate
            // gives.
            if (v.ok() && n.cell && (*v < 0 || *v > 255)) {
                v = Failure{n.expr[0].column, "cell number '" + exprText(n.expr) + "' out of range 0-255"};
            }
            if (v.ok()) {
                n.value = *v;
                n.state = 2;
            } else {
                n.state = 3;
                report(n.statement, v.failure());
            }
        }
    }

    // An operand's byte: a cell or key 0-255, a value or count -128-255 taken modulo 256.
    Result<int> byteOperand(const Tokens& expr, Use use) {
        // Most operands are one number or one name.
        const bool single = expr.size() == 1 && (expr[0].kind == Tok::Number || expr[0].kind == Tok::Char) && expr[0].value >= 0;
        // Fast paths skip the full evaluator for one non-negative number, character or known name;
        // anything else, a negative literal included, goes through evaluate.
        const bool name = expr.size() == 1 && expr[0].kind == Tok::Ident && isName(expr[0].text);
        const Result<int64_t> r = single ? Result<int64_t>(expr[0].value) : name ? nameValue(expr[0]) : listing::evaluate(expr, *this);
        if (!r.ok()) return r.failure();
        const int64_t v = *r;
        // Values accept -128 so negative counts can be written; cells and keys must already be a
        // byte.
        if (use == Use::Value ? v < -128 || v > 255 : v < 0 || v > 255) {
            const std::string what = use == Use::Cell ? "cell" : use == Use::Key ? "label key" : "value";
            const std::string range = use == Use::Value ? "-128-255" : "0-255";
            return Failure{expr[0].column, what + " " + std::to_string(v) + " out of range " + range};
        }
        // Negative values wrap: -1 gives 255 and -128 gives 128.
        return static_cast<int>(v & 255);
    }

    // -- encoding ---------------------------------------------------------------

    void emit(int opcode, int s, bool written, int a1, int sym1, int a2, int sym2) {
        // Arguments are stored as bytes; sym1 and sym2 are -1 when the operand is a number, not a
        // label.
        code_.push_back({{sym1, sym2}, s, static_cast<uint8_t>(opcode), {static_cast<uint8_t>(a1), static_cast<uint8_t>(a2)}, written});
    }

    // Named and local labels get their symbols where a LABEL carries them.
    void defineLabels() {
        // Only a LABEL with exactly one label token defines anything; other malformed LABELs are
        // left for encoding to diagnose.
        for (const Item& item : items_) {
            if (item.kind != ItemKind::Operation || item.opcode != OP_LABEL) continue;
            const std::vector<Tokens> operands = splitOperands(item.statement, tokens(item.statement), 1, false);
            if (operands.size() != 1 || operands[0].size() != 1) continue;
            const Token& t = operands[0][0];
            if (t.kind != Tok::Label && t.kind != Tok::LocalLabel) continue;
            const int symbol = labelSymbol(t);
            if (symbol < 0) continue;
            LabelSymbol& l = labels_[static_cast<std::size_t>(symbol)];
            // The first definition wins; each later one is an error with a note pointing at the
            // first.
            if (l.definedAt >= 0) {
                error(item.statement, t.column, "duplicate label '" + t.text + "'",
                      {noteAt(l.definedAt, t.column, "'" + t.text + "' is first defined here")});
            } else {
                l.definedAt = item.statement;
                l.definedColumn = t.column;
            }
        }
    }

    // A key operand: a label name (its symbol), or an expression that
    // reserves its number (no symbol: -1).
    Result<std::pair<int, int>> keyOperand(const Tokens& expr) {
        // A label operand gives the pair (0, symbol); the 0 is a placeholder that keyOrArg
        // replaces with the symbol's key when bits are written.
        if (expr.size() == 1 && (expr[0].kind == Tok::Label || expr[0].kind == Tok::LocalLabel)) {
            // A negative `local` marks a @@ label written outside any macro expansion.
            if (expr[0].kind == Tok::LocalLabel && expr[0].local < 0) {
                return Failure{expr[0].column, "local label '" + expr[0].text + "' outside a macro"};
            }
            const int symbol = labelSymbol(expr[0]);
            if (labels_[static_cast<std::size_t>(symbol)].definedAt < 0) {
                std::vector<std::string> known;
                // Suggestions come only from named labels that are actually defined, written with
                // their '@'.
                for (const auto& [name, id] : namedLabels_) {
                    if (labels_[static_cast<std::size_t>(id)].definedAt >= 0) known.push_back("@" + name);
                }
                return Failure{expr[0].column, "unknown label '" + expr[0].text + "'" + suggestion(expr[0].text, known)};
            }
            return std::pair{0, symbol};
        }
        const Result<int> key = byteOperand(expr, Use::Key);
        if (!key.ok()) return key.failure();
        return std::pair{*key, -1};
    }

    // The scratch cell (count 1) or the second one (count 2) that `form` needs.
    Result<int> scratch(int column, const std::string& form, std::size_t count = 1) override {
        // The cells are evaluated on first need. If one fails, the list is cleared, so every later
        // request fails without a second report.
        if (!scratchEvaluated_) {
            scratchEvaluated_ = true;
            for (const Tokens& c : scratchOperands_) {
                const Result<int> cell = byteOperand(c, Use::Cell);
                if (!cell.ok()) {
                    scratch_.clear();
                    report(scratchStatement_, cell.failure());
                    break;
                }
                scratch_.push_back(*cell);
            }
            // Two equal cells count as one. Example: `.scratch 5, 5` leaves {5}, so a form asking
            // for count 2 gets "needs a second scratch cell".
            if (scratch_.size() == 2 && scratch_[0] == scratch_[1]) scratch_.pop_back();
        }
        if (scratchStatement_ < 0) return Failure{column, form + " needs a scratch cell: name one with .scratch"};
        if (scratch_.size() < count) {
            if (scratch_.empty()) return Failure{column, "", true};
            return Failure{column, form + " needs a second scratch cell: name two with .scratch"};
        }
        // count is 1 or 2, so the result is the first or second cell.
        return scratch_[count - 1];
    }

    // What lowering asks of the statement being lowered.
    Result<int> operand(const Tokens& expr, Use use) override { return byteOperand(expr, use); }
    Result<std::pair<int, int>> key(const Tokens& expr) override { return keyOperand(expr); }
    // All structured forms share one end label, made the first time any lowering asks for it.
    int endLabel() override {
        if (endLabel_ < 0) {
            endLabel_ = newLabel(LabelKind::End);
            endLabelStatement_ = lowering_;
        }
        return endLabel_;
    }
    // Instructions emitted by lowering carry the statement being lowered and are marked as not
    // written.
    void emit(int opcode, int a1, int sym1, int a2, int sym2) override { emit(opcode, lowering_, false, a1, sym1, a2, sym2); }

    void encode(const Item& item) {
        const int s = item.statement;
        // A .tail item skips the check, so several .tail lines may follow each other.
        if (item.kind != ItemKind::Tail) afterTailCheck(s);
        Outcome failed;
        switch (item.kind) {
            case ItemKind::Operation: {
                const Tokens t = tokens(s);
                failed = operation(item, t[0], splitOperands(s, t, 1, false));
                break;
            }
            case ItemKind::Pseudo: {
                const Tokens t = tokens(s);
                // Set before lowering so that everything the lowering emits or reports is tied to
                // this statement.
                lowering_ = s;
                failed = lowerPseudo(item.pseudo, t[0].column, splitOperands(s, t, 1, false), *this);
                break;
            }
            case ItemKind::Condition: {
                const Tokens t = tokens(s);
                lowering_ = s;
                failed = lowerCondition(Tokens(t.begin() + 1, t.end()), item.label, *this);
                break;
            }
            // Goto and Label items carry their label symbol from parsing; they need no operands
            // and cannot fail.
            case ItemKind::Goto: return emit(OP_GOTO, s, false, 0, item.label, 0, -1);
            case ItemKind::Label: return emit(OP_LABEL, s, false, 0, item.label, 0, -1);
            case ItemKind::Tail: failed = tail(item); break;
        }
        // Each failure the encoding returns is reported against the item's statement; failures
        // already reported come back empty as nullopt.
        if (failed) report(s, *failed);
    }

    void afterTailCheck(int s) {
        // Reported once for every statement that follows a .tail.
        if (tailStatement_ >= 0) error(s, headColumn(s), "instruction after .tail");
    }

    Outcome operation(const Item& item, const Token& head, const std::vector<Tokens>& operands) {
        const int s = item.statement;
        const OpcodeInfo& info = OPCODES[static_cast<std::size_t>(item.opcode)];
        const int given = static_cast<int>(operands.size());
        const int needed = operandCount(info.operands);
        // Up to two operands are read; fewer than the opcode needs is an error. Example: needed 0
        // gives "takes 0 to 2 operands, not 3".
        if (given < needed || given > 2) {
            const std::string expected = needed == 2 ? "2" : std::to_string(needed) + " to 2";
            return Failure{head.column, std::string(info.name) + " takes " + expected + " operands, not " + std::to_string(given)};
        }
        int args[2] = {0, 0}, symbols[2] = {-1, -1};
        bool ok = true;
        // Every operand is checked even after one fails, so each bad operand gets its own error.
        for (int i = 0; i < given; ++i) {
            const Tokens& expr = operands[static_cast<std::size_t>(i)];
            const OperandKind kind = operandKind(item.opcode, i);
            if (kind == OperandKind::LabelKey) {
                const Result<std::pair<int, int>> key = keyOperand(expr);
                if (key.ok()) std::tie(args[i], symbols[i]) = *key;
                else ok = false, report(s, key.failure());
            } else {
                const Result<int> byte = byteOperand(expr, kind == OperandKind::Cell ? Use::Cell : Use::Value);
                if (byte.ok()) args[i] = *byte;
                else ok = false, report(s, byte.failure());
            }
        }
        if (!ok) return std::nullopt;
        // Extra operands are still evaluated and checked above; the warning points at the first
        // one not needed.
        if (given > needed) {
            warning(s, operands[static_cast<std::size_t>(needed)][0].column,
                    std::string(info.name) + " ignores its " + (needed == 0 ? "operands" : "second operand"));
        }
        // The count is a byte: 0 stores nothing, and 128-255 are negative counts, since -1 was
        // written as 255.
        if (item.opcode == OP_INPUT && (args[1] == 0 || args[1] >= 128)) {
            warning(s, operands[1][0].column,
                    "INPUT with a count of " + exprText(operands[1]) + " stores nothing" +
                        (args[1] >= 128 ? " (counts 128-255 are negative)" : ""));
        }
        // Only instructions written as operations are emitted with written set to true.
        emit(item.opcode, s, true, args[0], symbols[0], args[1], symbols[1]);
        return std::nullopt;
    }

    Outcome tail(const Item& item) {
        const int s = item.statement;
        const Tokens t = tokens(s);
        std::string digits;
        for (std::size_t k = 1; k < t.size(); ++k) {
            // A non-number token, or a token glued to the previous one, puts an 'x' into the
            // digits, so the 0-and-1 check below rejects the statement.
            if (t[k].kind != Tok::Number || (k > 1 && !t[k].spaceBefore)) digits = "x";
            digits += t[k].text;
        }
        if (t.size() != 2 || digits.size() > 20 || digits.find_first_not_of("01") != std::string::npos) {
            return Failure{t[0].column, ".tail takes 1 to 20 digits 0 and 1"};
        }
        // All .tail lines together stay under 21 digits, the width of one instruction.
        if (tail_.size() + digits.size() > 20) return Failure{t[0].column, ".tail digits add up to more than 20"};
        tail_ += digits;
        tailStatement_ = s;
        return std::nullopt;
    }

    // -- keys -------------------------------------------------------------------

    // Label symbols take the lowest keys no numeric key uses, in order of first use.
    void assignKeys() {
        // Keys 0-255 are shared with numeric keys; on exhaustion the helper names the symbol that
        // would need a 257th.
        const std::optional<KeysExhausted> exhausted = listing::assignKeys(code_, labels_);
        if (!exhausted) return;
        const LabelSymbol& l = labels_[static_cast<std::size_t>(exhausted->symbol)];
        // The error is placed at the first instruction that uses the symbol.
        const auto first = std::find_if(code_.begin(), code_.end(), [&](const Instr& in) {
            return in.symbol[0] == exhausted->symbol || in.symbol[1] == exhausted->symbol;
        });
        const std::string what = l.kind == LabelKind::Named ? "'@" + l.name + "'"
                                 : l.kind == LabelKind::Local ? "'@@" + l.name + "'"
                                 : l.kind == LabelKind::End  ? "HALT"
                                                             : "this " + upper(tokens(first->statement)[0].text);
        const std::array<int, 4>& total = exhausted->symbolsByKind;
        error(first->statement, headColumn(first->statement),
              "too many label keys: " + what + " would need a 257th (numeric keys " + std::to_string(exhausted->numericKeys) +
                  ", @names " + std::to_string(total[0]) + ", @@names " + std::to_string(total[1]) +
                  ", structured control " + std::to_string(total[2]) + ", HALT " + std::to_string(total[3]) + ")");
    }

    void checkLabels() {
        // Linting runs only on a program with no errors, since labels may be missing or unkeyed
        // otherwise.
        if (diagnostics_.hasErrors()) return;
        for (Finding& f : lintLabels(code_, labels_)) {
            std::vector<AsmNote> notes;
            if (f.noteStatement >= 0) notes.push_back(noteAt(f.noteStatement, headColumn(f.noteStatement), std::move(f.note)));
            warning(f.statement, headColumn(f.statement), std::move(f.message), std::move(notes));
        }
    }

    void checkNames() {
        for (auto& [name, n] : names_) {
            if (n.state == 0) {  // never evaluated: check it all the same
                // Evaluating marks the name used; resetting it keeps a name that only this check
                // touched eligible for the unused warning.
                nameValue(Token{Tok::Ident, name, n.column, false});
                n.used = false;
            }
        }
        if (scratchStatement_ >= 0 && !scratchEvaluated_) {
            // Evaluates a .scratch no form needed, so errors in its operands are still reported.
            scratch(1, ".scratch");
        }
        for (const auto& [name, n] : names_) {
            // A library of names, included or made by a macro, need not use them all.
            if (!n.used && n.state == 2 && statement(n.statement).context < 0) {
                warning(n.statement, n.column, std::string(n.cell ? "cell" : "constant") + " '" + name + "' is never used");
            }
        }
    }

    void finish() {
        // Diagnostics move out first so that symbols can be filled even when errors leave no
        // program.
        diagnostics_.moveInto(result_.errors, result_.warnings);
        if (options_.symbols) symbols();
        if (!result_.errors.empty()) return;
        // Each instruction writes 21 digits, and the tail follows them.
        result_.bits.reserve(code_.size() * 21 + tail_.size());
        for (const Instr& in : code_) {
            // keyOrArg puts a label's key in place of its placeholder argument.
            appendInstruction(result_.bits, in.opcode, keyOrArg(in, 0), keyOrArg(in, 1));
        }
        result_.bits += tail_;
        if (options_.debugInfo) debugInfo();
        for (const LabelSymbol& l : labels_) {
            // Only named and local labels that received a key get a debug name; structured and end
            // labels have none.
            if ((l.kind == LabelKind::Named || l.kind == LabelKind::Local) && l.key >= 0) result_.debug.labels[l.key] = l.name;
        }
        for (const auto& [name, n] : names_) {
            if (n.cell) result_.debug.cells.emplace_back(name, static_cast<int>(n.value));
        }
    }

    // Each symbol with its definition and uses, in the order of definition.
    void symbols() {
        std::vector<std::pair<int, Symbol>> found;  // by the statement that defines it
        // The key maps Constant to Cell, so a reference of kind Cell also finds constants: cells
        // and constants share one set of names.
        std::map<std::pair<SymbolKind, std::string>, std::size_t> index;
        auto add = [&](int statement, Symbol symbol) {
            index[{symbol.kind == SymbolKind::Constant ? SymbolKind::Cell : symbol.kind, symbol.name}] = found.size();
            found.emplace_back(statement, std::move(symbol));
        };
        for (const auto& [name, n] : names_) {
            add(n.statement, {n.cell ? SymbolKind::Cell : SymbolKind::Constant, name, n.state == 2, n.value, rangeAt(n.statement, n.column, name.size()), {}});
        }
        for (const Macro& m : macros_) {
            add(m.statement, {SymbolKind::Macro, m.name, false, 0, rangeAt(m.statement, m.defined.column, m.name.size()), {}});
        }
        for (const auto& [name, id] : namedLabels_) {
            const LabelSymbol& l = labels_[static_cast<std::size_t>(id)];
            if (l.definedAt < 0) continue;
            // The range covers the '@' as well, hence name.size() + 1.
            add(l.definedAt, {SymbolKind::Label, "@" + name, l.key >= 0, l.key, rangeAt(l.definedAt, l.definedColumn, name.size() + 1), {}});
        }
        // A line of a macro's body is read once per expansion: each place once.
        std::set<std::tuple<int, int, int, std::size_t>> seen;
        for (const Reference& r : references_) {
            const auto at = index.find({r.kind, r.kind == SymbolKind::Label ? r.name : r.name});
            if (at == index.end()) continue;
            const Statement& place = statement(r.statement);
            // Deduplication is on the file, line and column of the written text plus the symbol,
            // so a macro body line expanded many times is listed once.
            if (!seen.emplace(place.file, place.line, r.column, at->second).second) continue;
            found[at->second].second.uses.push_back(rangeAt(r.statement, r.column, r.name.size()));
        }
        // Stable, so symbols defined by the same statement keep the order they were added in.
        std::stable_sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        for (auto& [statement, symbol] : found) result_.symbols.push_back(std::move(symbol));
    }

    // Each file once, each expansion once, and for each instruction its place.
    void debugInfo() {
        DebugInfo& debug = result_.debug;
        for (std::unique_ptr<File>& f : files_) {
            // An included file's own text moves over, unless a byte-order mark is to go.
            const bool whole = !f->owned.empty() && f->text.size() == f->owned.size();
            // This moves names and line starts out of files_, so nothing may read files_
            // afterwards.
            SourceText text{std::move(f->name), whole ? std::move(f->owned) : std::string(f->text), std::move(f->starts)};
            debug.files.push_back(std::move(text));
        }
        debug.expansions.reserve(contexts_.size());
        for (const Context& context : contexts_) {
            const Statement& at = statement(context.statement);
            debug.expansions.push_back({at.file, at.line, context.parent});
        }
        debug.instructions.reserve(code_.size());
        for (const Instr& in : code_) {
            const Statement& at = statement(in.statement);
            debug.instructions.push_back({at.file, at.line, at.context});
        }
    }

    // Returns the label's key when the operand holds a symbol, else the byte argument.
    int keyOrArg(const Instr& in, int i) const { return listing::keyOrArg(in, i, labels_); }
};

}  // namespace

Assembled assemble(std::string_view source, const std::string& fileName, const AssembleOptions& options) {
    // A fresh Assembler for each call, since run moves its result out.
    return Assembler(fileName, options).run(source);
}

ListingWords listingWords() {
    // The words are views into the static tables, so they stay valid for the whole program.
    return {{std::begin(DIRECTIVES), std::end(DIRECTIVES)},
            {std::begin(PSEUDOS), std::end(PSEUDOS)},
            {std::begin(STRUCTURED), std::end(STRUCTURED)}};
}

std::vector<AsmError> diagnosticsInOrder(const Assembled& assembled) {
    // Errors come first, so at the same order and column the stable sort keeps an error ahead of a
    // warning.
    std::vector<AsmError> all = assembled.errors;
    all.insert(all.end(), assembled.warnings.begin(), assembled.warnings.end());
    std::stable_sort(all.begin(), all.end(), [](const AsmError& x, const AsmError& y) {
        return std::tie(x.order, x.column) < std::tie(y.order, y.column);
    });
    return all;
}

std::string formatDiagnostic(const AsmError& d, const std::string& unnamed) {
    auto place = [&](const std::string& file, int line, int column) {
        return (file.empty() ? unnamed : file) + ":" + std::to_string(line) + ":" + std::to_string(column) + ": ";
    };
    std::string out = place(d.file, d.line, d.column) + (d.severity == Severity::Error ? "error: " : "warning: ") + d.message + "\n";
    for (const AsmNote& n : d.notes) out += place(n.file, n.line, n.column) + "note: " + n.message + "\n";
    return out;
}

// Only '0', '1' and line ends may appear, and there must be at least 21 digits. Empty text gives
// false, as does "0101\nx" or a run of 20 digits.
bool looksLikeProgramFile(std::string_view text) {
    std::size_t digits = 0;
    for (const char c : text) {
        if (c == '0' || c == '1') ++digits;
        else if (c != '\n' && c != '\r') return false;
    }
    return digits >= 21;
}

bool looksLikeListing(std::string_view text) {
    text = withoutByteOrderMark(text);
    std::size_t i = 0;
    // Skips blank space and whole comment lines starting with ';' or '#' until the first real
    // word.
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i < text.size() && (text[i] == ';' || text[i] == '#')) {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        break;
    }
    std::size_t end = i;
    while (end < text.size() && (isWordChar(text[end]) || text[end] == '.')) ++end;
    const std::string word(text.substr(i, end - i));
    // A word starting with a digit is a number, not a mnemonic, so digit-only program text is
    // rejected here.
    if (word.empty() || std::isdigit(static_cast<unsigned char>(word[0]))) return false;
    return opcodeNamed(word) || isPseudo(word) || isStructured(word) || isDirective(word);
}

std::string_view SourceText::line(int number) const {
    if (number < 1 || number > lineCount()) return {};
    const std::size_t i = static_cast<std::size_t>(number - 1);
    // The next line's start minus 1 drops the '\n' before it; the last line runs to the end of the
    // text.
    const std::size_t end = i + 1 < lineStarts.size() ? lineStarts[i + 1] - 1 : text.size();
    return std::string_view(text).substr(lineStarts[i], end - lineStarts[i]);
}

std::string_view DebugInfo::text(std::size_t instruction) const {
    const SourceLocation& at = instructions[instruction];
    const std::string_view line = files[static_cast<std::size_t>(at.file)].line(at.line);
    std::optional<LexError> error;
    std::size_t end = 0;
    // The line is lexed again so that the leading blanks and the comment are dropped; `end` is
    // where lexing stopped.
    const Tokens tokens = lex(line, error, end);
    if (tokens.empty()) return {};
    // Columns are 1-based; the max keeps the length from going negative if end falls before the
    // first token.
    const std::size_t from = static_cast<std::size_t>(tokens.front().column - 1);
    return line.substr(from, std::max(end, from) - from);
}

SymbolNames symbolNames(const DebugInfo& debug) {
    SymbolNames names;
    for (const auto& [name, number] : debug.cells) {
        // The first name in `cells` order keeps the cell; numbers outside 0-255 are ignored.
        if (number >= 0 && number < 256 && names.cells[number].empty()) names.cells[number] = name;
    }
    for (const auto& [key, name] : debug.labels) {
        // Keys outside 0-255 are skipped.
        if (key >= 0 && key < 256) names.labels[key] = name;
    }
    return names;
}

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


// A file read once: the listing (the caller's text) or an included file
// (its own), with where each line begins. A statement is read again from
// here whenever it is needed, so that nothing but its place is kept.
struct File {
    std::string name;
    std::string owned;
    std::string_view text;
    std::vector<std::size_t> starts;

    int lines() const { return static_cast<int>(starts.size()); }
    std::string_view line(int number) const {
        const std::size_t i = static_cast<std::size_t>(number - 1);
        const std::size_t end = i + 1 < starts.size() ? starts[i + 1] - 1 : text.size();
        return text.substr(starts[i], end - starts[i]);
    }
};

std::vector<std::size_t> lineStarts(std::string_view text) {
    std::vector<std::size_t> starts;
    starts.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    std::size_t at = 0;
    for (;;) {
        starts.push_back(at);
        const std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return starts;
}

// Where the words of a line begin (1-based), 0 for a blank line.
int firstColumn(std::string_view line) {
    const std::size_t i = line.find_first_not_of(" \t\r\v\f");
    return i == std::string_view::npos ? 0 : static_cast<int>(i) + 1;
}

// One statement as the assembler meets it: the place its text is written,
// and the include or macro expansion it came through.
struct Statement {
    int32_t file;
    int32_t line;
    int32_t context;  // -1: read from the listing itself
};

// An include or a macro expansion, made by one statement.
struct Context {
    int32_t statement;  // the .include or the macro call
    int32_t parent;     // the context that statement came through, or -1
    int32_t macro;      // the macro expanded, or -1 for an include
    int32_t expansion;  // which expansion, for its local labels
    int32_t depth;      // macro expansions in its chain, itself included
};

struct Macro {
    std::string name;
    int statement;  // its .macro line
    std::vector<std::string> params;
    int file;
    int first, last;  // body lines [first, last)
    AsmNote defined;
};

enum class ItemKind : uint8_t { Operation, Pseudo, Condition, Goto, Label, Tail };
enum Pseudo : uint8_t { MOV, HALT, PRINTS, JNZ, JZ };

// What the reading pass leaves for the encoding pass; the operands are read
// again from the statement.
struct Item {
    ItemKind kind;
    uint8_t pseudo = 0;  // Pseudo, an index into PSEUDOS
    int16_t opcode = -1;  // Operation
    int32_t statement;
    int32_t label = -1;   // Condition (jump to it when false), Goto, Label: a label symbol
};

// A word of a statement that may name a cell, a constant, a label or a
// macro, kept to list the uses of each symbol.
struct Reference {
    int32_t statement;
    int32_t column;
    SymbolKind kind;  // Label, Macro, or Cell for a cell or a constant
    std::string name;
};

// A name of a cell or a constant.
struct Name {
    bool cell;
    Tokens expr;
    int statement;
    int column;
    int state = 0;  // 0 not yet evaluated, 1 being evaluated, 2 done, 3 failed
    int64_t value = 0;
    bool used = false;
};

struct Frame {
    std::string kind;  // IF, ELSE, WHILE, LOOP
    int statement;
    int column;
    int elseLabel = -1, endLabel = -1, topLabel = -1;
    bool broken = false;
};


constexpr int MAX_NESTING = 64;

std::optional<std::string> readFromDisk(const std::string& path, std::string& reason) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        reason = "No such file or directory";
        return std::nullopt;
    }
    if (fs::is_directory(status)) {
        reason = "Is a directory";
        return std::nullopt;
    }
    if (!fs::is_regular_file(status)) {
        reason = "not a regular file";
        return std::nullopt;
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        reason = std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    const bool failed = std::ferror(f);
    std::fclose(f);
    if (failed) {
        reason = "read error";
        return std::nullopt;
    }
    return text;
}

// The UTF-8 byte-order mark some editors begin a file with.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

std::string_view withoutByteOrderMark(std::string_view text) {
    if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
    return text;
}

class Assembler : public NameValues, public LoweringTarget {
public:
    Assembler(std::string fileName, const AssembleOptions& options) : fileName_(std::move(fileName)), options_(options) {
        if (!options_.loader) options_.loader = readFromDisk;
    }

    Assembled run(std::string_view source) {
        const int file = addFile(fileName_, "", source);
        includeStack_.push_back(fs::path(fileName_).lexically_normal().string());
        readLines(file, 1, files_[0]->lines() + 1, -1);
        closeFrames();
        defineLabels();
        // Past the cap on expansions there is no program to make: what was read is not encoded.
        if (tooLarge_) items_.clear();
        code_.reserve(items_.size());
        for (std::size_t i = 0; i < items_.size(); ++i) encode(items_[i]);
        items_ = {};
        if (endLabel_ >= 0) emit(OP_LABEL, endLabelStatement_, false, 0, endLabel_, 0, -1);
        assignKeys();
        checkLabels();
        checkNames();
        finish();
        return std::move(result_);
    }

private:
    std::string fileName_;
    AssembleOptions options_;
    Assembled result_;
    std::vector<std::unique_ptr<File>> files_;
    // Deques: they grow without copying what they hold, which would need
    // twice the memory for a moment.
    std::deque<Statement> statements_;
    std::vector<Context> contexts_;
    std::deque<Item> items_;
    std::vector<Instr> code_;
    DiagnosticSink diagnostics_;

    std::map<std::string, Name> names_;
    std::vector<Macro> macros_;
    std::map<std::string, int> macroNamed_;
    std::vector<int> macroStack_;
    std::vector<std::string> includeStack_;
    int expansions_ = 0;
    std::size_t expanded_ = 0;
    std::vector<Frame> frames_;
    bool tooLarge_ = false;
    // The arguments of the expansion last read at each depth of nesting.
    std::vector<std::pair<int, std::map<std::string, Tokens>>> arguments_ = std::vector<std::pair<int, std::map<std::string, Tokens>>>(MAX_NESTING + 1, {-1, {}});

    std::vector<LabelSymbol> labels_;
    std::map<std::string, int> namedLabels_;
    std::map<std::pair<std::string, int>, int> localLabels_;
    int endLabel_ = -1;
    int endLabelStatement_ = -1;

    std::vector<Tokens> scratchOperands_;
    int scratchStatement_ = -1;
    std::vector<int> scratch_;  // evaluated, once
    bool scratchEvaluated_ = false;

    std::string tail_;
    int tailStatement_ = -1;

    std::vector<Reference> references_;
    int lowering_ = -1;  // the statement being lowered

    // -- files and statements -------------------------------------------------

    int addFile(std::string name, std::string owned, std::string_view text) {
        auto file = std::make_unique<File>();
        file->name = std::move(name);
        file->owned = std::move(owned);
        file->text = withoutByteOrderMark(file->owned.empty() ? text : std::string_view(file->owned));
        file->starts = lineStarts(file->text);
        files_.push_back(std::move(file));
        return static_cast<int>(files_.size()) - 1;
    }

    const Statement& statement(int i) const { return statements_[static_cast<std::size_t>(i)]; }
    const std::string& fileOf(int s) const { return files_[static_cast<std::size_t>(statement(s).file)]->name; }
    std::string_view lineOf(int s) const { return files_[static_cast<std::size_t>(statement(s).file)]->line(statement(s).line); }
    int headColumn(int s) const { return firstColumn(lineOf(s)); }

    const Context* macroContext(int s) const {
        const int c = statement(s).context;
        return c >= 0 && contexts_[static_cast<std::size_t>(c)].macro >= 0 ? &contexts_[static_cast<std::size_t>(c)] : nullptr;
    }

    // A statement's words, with the arguments of the expansion it came through.
    Tokens tokens(int s) {
        std::optional<LexError> error;
        std::size_t end = 0;
        Tokens raw = lex(lineOf(s), error, end);
        if (const Context* c = macroContext(s)) return substitute(std::move(raw), arguments(statement(s).context), c->expansion);
        return raw;
    }

    // The arguments of a macro expansion by parameter, read again from its call.
    const std::map<std::string, Tokens>& arguments(int context) {
        static const std::map<std::string, Tokens> none;
        const Context& c = contexts_[static_cast<std::size_t>(context)];
        if (macros_[static_cast<std::size_t>(c.macro)].params.empty()) return none;
        auto& [cached, args] = arguments_[static_cast<std::size_t>(c.depth)];
        if (cached == context) return args;
        const Tokens call = tokens(c.statement);
        const std::vector<Tokens> operands = splitOperands(c.statement, call, 1, false);
        const Macro& m = macros_[static_cast<std::size_t>(c.macro)];
        args.clear();
        for (std::size_t k = 0; k < operands.size() && k < m.params.size(); ++k) args[m.params[k]] = operands[k];
        cached = context;
        return args;
    }

    // -- diagnostics --------------------------------------------------------

    std::vector<AsmNote> contextNotes(const Statement& s) const {
        std::vector<AsmNote> notes;
        for (int c = s.context; c >= 0; c = contexts_[static_cast<std::size_t>(c)].parent) {
            const Context& context = contexts_[static_cast<std::size_t>(c)];
            notes.push_back(noteAt(context.statement, headColumn(context.statement),
                                   context.macro >= 0 ? "in expansion of macro '" + macros_[static_cast<std::size_t>(context.macro)].name + "'"
                                                      : "in file included from here"));
        }
        return notes;
    }

    void report(Severity severity, int statement, int column, std::string message, std::vector<AsmNote> extra = {}) {
        AsmError d{0, column, std::move(message)};
        if (statement >= 0) {
            const Statement& s = statements_[static_cast<std::size_t>(statement)];
            d.line = s.line;
            d.file = fileOf(statement);
            d.notes = contextNotes(s);
        } else {
            d.file = fileName_;
        }
        d.severity = severity;
        d.order = statement;
        d.notes.insert(d.notes.begin(), extra.begin(), extra.end());
        diagnostics_.report(std::move(d));
    }
    // A failure of a statement, unless its cause was reported already.
    void report(int statement, const Failure& failure) {
        if (!failure.reported) error(statement, failure.column, failure.message);
    }
    void error(int statement, int column, std::string message, std::vector<AsmNote> extra = {}) {
        report(Severity::Error, statement, column, std::move(message), std::move(extra));
    }
    void warning(int statement, int column, std::string message, std::vector<AsmNote> extra = {}) {
        report(Severity::Warning, statement, column, std::move(message), std::move(extra));
    }

    AsmNote noteAt(int statement, int column, std::string message) const {
        return {fileOf(statement), this->statement(statement).line, column, std::move(message)};
    }

    // -- reading: includes, macros, structured control -----------------------

    // Reads lines [first, last) of a file, each statement in the context given.
    void readLines(int file, int first, int last, int context) {
        const Context* expansion = context >= 0 && contexts_[static_cast<std::size_t>(context)].macro >= 0
                                       ? &contexts_[static_cast<std::size_t>(context)] : nullptr;
        const int expansionNumber = expansion ? expansion->expansion : -1;
        for (int n = first; n < last; ++n) {
            std::optional<LexError> lexError;
            std::size_t end = 0;
            Tokens raw = lex(files_[static_cast<std::size_t>(file)]->line(n), lexError, end);
            if (raw.empty() && !lexError) continue;
            if (context >= 0 && ++expanded_ > options_.maxExpanded) {
                if (!tooLarge_) {
                    tooLarge_ = true;
                    error(static_cast<int>(statements_.size()) - 1, 1,
                          "macro expansions and included files make more than " + std::to_string(options_.maxExpanded) + " statements");
                }
                return;
            }
            statements_.push_back({file, n, context});
            const int s = static_cast<int>(statements_.size()) - 1;
            if (lexError) {
                error(s, lexError->column, lexError->message);
                continue;
            }
            const Tokens t = expansion ? substitute(std::move(raw), arguments(context), expansionNumber) : std::move(raw);
            const Token& head = t[0];
            const bool dotted = head.kind == Tok::Ident && head.text[0] == '.';
            if (dotted && upper(head.text) == ".MACRO") {
                n = defineMacro(file, n, last, s, t);
                continue;
            }
            if (dotted && upper(head.text) == ".ENDMACRO") {
                error(s, head.column, ".endmacro without .macro");
                continue;
            }
            if (options_.symbols) noteReferences(s, t);
            readStatement(s, t);
        }
    }

    // The words of a statement that may be uses of symbols: names and
    // labels written in it, and the macro it calls.
    void noteReferences(int s, const Tokens& t) {
        const std::string head = t[0].kind == Tok::Ident ? upper(t[0].text) : "";
        if (t[0].kind == Tok::Ident && macroNamed_.count(t[0].text)) references_.push_back({s, t[0].column, SymbolKind::Macro, t[0].text});
        for (std::size_t k = 1; k < t.size(); ++k) {
            const Token& w = t[k];
            if (w.substituted) continue;
            if (k == 1 && (head == ".CELL" || head == ".CONST" || (head == "LABEL" && w.kind == Tok::Label))) continue;  // definitions
            if (w.kind == Tok::Ident && isName(w.text)) references_.push_back({s, w.column, SymbolKind::Cell, w.text});
            if (w.kind == Tok::Label) references_.push_back({s, w.column, SymbolKind::Label, w.text});
        }
    }

    // Tokens of a macro body line with each parameter replaced by its
    // argument, as if in parentheses, and local labels tied to this expansion.
    static Tokens substitute(Tokens body, const std::map<std::string, Tokens>& args, int expansion) {
        if (args.empty()) {  // the tokens as they are, local labels tied to this expansion
            for (Token& t : body) {
                if (t.kind == Tok::LocalLabel && t.local < 0) t.local = expansion;
            }
            return body;
        }
        Tokens out;
        for (const Token& t : body) {
            if (t.kind == Tok::Ident) {
                const auto found = args.find(t.text);
                if (found != args.end()) {
                    const Tokens& arg = found->second;
                    const bool wrap = arg.size() > 1;
                    if (wrap) out.push_back({Tok::Op, "(", t.column, t.spaceBefore});
                    for (std::size_t k = 0; k < arg.size(); ++k) {
                        Token a = arg[k];
                        a.column = t.column;
                        a.spaceBefore = !wrap && k == 0 && t.spaceBefore;
                        a.substituted = true;
                        out.push_back(a);
                    }
                    if (wrap) out.push_back({Tok::Op, ")", t.column, false});
                    continue;
                }
            }
            out.push_back(t);
            if (t.kind == Tok::LocalLabel && out.back().local < 0) out.back().local = expansion;
        }
        return out;
    }

    // Reads `.macro NAME [PARAM, ...]` up to its `.endmacro`; gives the number of that line.
    int defineMacro(int file, int at, int last, int s, const Tokens& t) {
        int end = at + 1;
        bool closed = false;
        for (; end < last; ++end) {
            std::optional<LexError> lexError;
            std::size_t stop = 0;
            const Tokens lt = lex(files_[static_cast<std::size_t>(file)]->line(end), lexError, stop);
            if (!lt.empty() && lt[0].kind == Tok::Ident) {
                const std::string word = upper(lt[0].text);
                if (word == ".ENDMACRO") {
                    closed = true;
                    break;
                }
                if (word == ".MACRO") break;
            }
        }
        if (!closed) {
            error(s, t[0].column, ".macro without .endmacro");
            return end == last ? last : end - 1;
        }
        if (!macroStack_.empty()) {
            error(s, t[0].column, ".macro inside a macro");
            return end;
        }
        if (t.size() < 2 || t[1].kind != Tok::Ident || !isName(t[1].text)) {
            error(s, t[0].column, ".macro takes a name, then its parameters");
            return end;
        }
        const std::string& name = t[1].text;
        if (opcodeNamed(name) || isPseudo(name) || isStructured(name)) {
            error(s, t[1].column, "macro '" + name + "' has the name of an instruction");
            return end;
        }
        Macro m{name, s, {}, file, at + 1, end, noteAt(s, t[1].column, "'" + name + "' is defined here")};
        bool expectName = true;
        for (std::size_t k = 2; k < t.size(); ++k) {
            if (expectName && t[k].kind == Tok::Ident && isName(t[k].text)) {
                if (std::find(m.params.begin(), m.params.end(), t[k].text) != m.params.end()) {
                    error(s, t[k].column, "duplicate parameter '" + t[k].text + "'");
                    return end;
                }
                m.params.push_back(t[k].text);
                expectName = false;
            } else if (t[k].kind == Tok::Comma && !expectName) {
                expectName = true;
            } else if (!expectName && t[k].spaceBefore && t[k].kind == Tok::Ident && isName(t[k].text)) {
                m.params.push_back(t[k].text);  // parameters separated by spaces
            } else {
                error(s, t[k].column, "invalid macro parameter '" + t[k].text + "'");
                return end;
            }
        }
        if (const auto found = macroNamed_.find(name); found != macroNamed_.end()) {
            error(s, t[1].column, "duplicate macro '" + name + "'", {macros_[static_cast<std::size_t>(found->second)].defined});
            return end;
        }
        macroNamed_.emplace(name, static_cast<int>(macros_.size()));
        macros_.push_back(std::move(m));
        return end;
    }

    // The operands of a statement from token `from`: separated by commas when
    // there is one, otherwise by spaces (outside parentheses). `report`:
    // whether to report a missing operand (false when read again).
    std::vector<Tokens> splitOperands(int s, const Tokens& t, std::size_t from, bool report, bool* ok = nullptr) {
        std::vector<Tokens> operands;
        if (ok) *ok = true;
        auto missing = [&](int column, const char* message) {
            if (report) error(s, column, message);
            if (ok) *ok = false;
        };
        const bool commas = std::any_of(t.begin() + static_cast<std::ptrdiff_t>(std::min(from, t.size())), t.end(),
                                        [](const Token& x) { return x.kind == Tok::Comma; });
        if (commas) {
            operands.emplace_back();
            for (std::size_t k = from; k < t.size(); ++k) {
                if (t[k].kind == Tok::Comma) {
                    if (operands.back().empty()) missing(t[k].column, "missing operand before ','");
                    operands.emplace_back();
                } else {
                    operands.back().push_back(t[k]);
                }
            }
            if (operands.back().empty()) missing(t.back().column, "missing operand after ','");
            return operands;
        }
        int depth = 0;
        for (std::size_t k = from; k < t.size(); ++k) {
            if ((t[k].spaceBefore && depth == 0) || operands.empty()) operands.emplace_back();
            operands.back().push_back(t[k]);
            if (t[k].kind == Tok::Op && t[k].text == "(") ++depth;
            if (t[k].kind == Tok::Op && t[k].text == ")" && depth > 0) --depth;
        }
        return operands;
    }

    // Whether no operand is missing between commas (each one missing is
    // reported), as splitOperands would find, without making the operands.
    bool operandsComplete(int s, const Tokens& t, std::size_t from) {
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

    std::vector<std::string> mnemonicCandidates() const {
        std::vector<std::string> all;
        for (const OpcodeInfo& info : OPCODES) all.emplace_back(info.name);
        for (const char* p : PSEUDOS) all.emplace_back(p);
        for (const char* p : STRUCTURED) all.emplace_back(p);
        for (const auto& [name, m] : macroNamed_) all.push_back(name);
        return all;
    }

    void readStatement(int s, const Tokens& t) {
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
        contexts_.push_back({s, parent, macro, expansions_++, depth});
        macroStack_.push_back(macro);
        const std::size_t frames = frames_.size();
        readLines(m.file, m.first, m.last, static_cast<int>(contexts_.size()) - 1);
        macroStack_.pop_back();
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
        void (Assembler::*handle)(int s, const Tokens& t);
    };
    void directive(int s, const std::string& word, const Tokens& t) {
        static constexpr DirectiveEntry DIRECTIVE_TABLE[] = {
            {".CELL", &Assembler::cellDirective},  {".CONST", &Assembler::constDirective}, {".SCRATCH", &Assembler::scratchDirective},
            {".INCLUDE", &Assembler::include},     {".TAIL", &Assembler::tailDirective},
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
        if (!ok) scratchOperands_.clear();
    }

    void tailDirective(int s, const Tokens&) { items_.push_back({ItemKind::Tail, 0, -1, s}); }

    void include(int s, const Tokens& t) {
        if (t.size() != 2 || t[1].kind != Tok::String || t[1].bytes.empty()) {
            error(s, t[0].column, ".include takes a path in double quotes");
            return;
        }
        if (!macroStack_.empty()) {
            error(s, t[0].column, ".include inside a macro");
            return;
        }
        const std::string& path = t[1].bytes;
        const std::string& from = fileOf(s);
        std::vector<fs::path> candidates;
        if (fs::path(path).is_absolute()) {
            candidates.emplace_back(path);
        } else {
            const bool named = !from.empty() && from != "-" && from != "<stdin>";
            candidates.push_back(named ? fs::path(from).parent_path() / path : fs::path(path));
            for (const std::string& dir : options_.includeDirs) candidates.push_back(fs::path(dir) / path);
        }
        std::string firstReason;
        for (const fs::path& candidate : candidates) {
            const std::string name = candidate.lexically_normal().string();
            // A file already read is read from memory: it is held once.
            int file = -1;
            for (std::size_t f = 1; f < files_.size() && file < 0; ++f) {
                if (files_[f]->name == name) file = static_cast<int>(f);
            }
            std::optional<std::string> text;
            if (file < 0) {
                std::string reason;
                text = options_.loader(name, reason);
                if (!text) {
                    if (firstReason.empty()) firstReason = reason.empty() ? "cannot be read" : reason;
                    continue;
                }
            }
            if (std::find(includeStack_.begin(), includeStack_.end(), name) != includeStack_.end()) {
                error(s, t[1].column, "'" + name + "' includes itself");
                return;
            }
            if (includeStack_.size() > MAX_NESTING) {
                error(s, t[1].column, "includes nested more than " + std::to_string(MAX_NESTING) + " deep");
                return;
            }
            if (file < 0) {
                file = addFile(name, std::move(*text), {});
                result_.included.push_back(name);
            }
            contexts_.push_back({s, statement(s).context, -1, -1, 0});
            includeStack_.push_back(name);
            readLines(file, 1, files_[static_cast<std::size_t>(file)]->lines() + 1, static_cast<int>(contexts_.size()) - 1);
            includeStack_.pop_back();
            return;
        }
        error(s, t[1].column, "cannot include '" + path + "': " + firstReason);
    }

    int newLabel(LabelKind kind, std::string name = "") {
        labels_.push_back({kind, std::move(name)});
        return static_cast<int>(labels_.size()) - 1;
    }

    Frame* innermostLoop() {
        for (auto f = frames_.rbegin(); f != frames_.rend(); ++f) {
            if (f->kind == "WHILE" || f->kind == "LOOP") return &*f;
        }
        return nullptr;
    }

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
        } else if (word == "WHILE") {
            Frame f{"WHILE", s, column};
            f.topLabel = newLabel(LabelKind::Structured);
            f.endLabel = newLabel(LabelKind::Structured);
            item(ItemKind::Label, f.topLabel);
            item(ItemKind::Condition, f.endLabel);
            frames_.push_back(f);
        } else if (word == "LOOP") {
            Frame f{"LOOP", s, column};
            f.topLabel = newLabel(LabelKind::Structured);
            f.endLabel = newLabel(LabelKind::Structured);
            item(ItemKind::Label, f.topLabel);
            frames_.push_back(f);
        } else if (word == "ELSE") {
            if (frames_.empty() || frames_.back().kind != "IF") {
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
        for (const Frame& f : frames_) error(f.statement, f.column, (f.kind == "ELSE" ? "IF" : f.kind) + " without END");
        frames_.clear();
    }

    // -- names and expressions ----------------------------------------------

    std::vector<std::string> nameCandidates() const {
        std::vector<std::string> all;
        for (const auto& [name, n] : names_) all.push_back(name);
        return all;
    }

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
        struct Pending {
            Name* name;
            std::size_t next;  // the first token of its expression not yet looked at
        };
        std::vector<Pending> pending = {{&root, 0}};
        root.state = 1;
        while (!pending.empty()) {
            Pending& top = pending.back();
            const Tokens& expr = top.name->expr;
            Name* needed = nullptr;
            for (; top.next < expr.size() && !needed; ++top.next) {
                if (expr[top.next].kind != Tok::Ident) continue;
                const auto found = names_.find(expr[top.next].text);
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
        const bool name = expr.size() == 1 && expr[0].kind == Tok::Ident && isName(expr[0].text);
        const Result<int64_t> r = single ? Result<int64_t>(expr[0].value) : name ? nameValue(expr[0]) : listing::evaluate(expr, *this);
        if (!r.ok()) return r.failure();
        const int64_t v = *r;
        if (use == Use::Value ? v < -128 || v > 255 : v < 0 || v > 255) {
            const std::string what = use == Use::Cell ? "cell" : use == Use::Key ? "label key" : "value";
            const std::string range = use == Use::Value ? "-128-255" : "0-255";
            return Failure{expr[0].column, what + " " + std::to_string(v) + " out of range " + range};
        }
        return static_cast<int>(v & 255);
    }

    // -- encoding ---------------------------------------------------------------

    void emit(int opcode, int s, bool written, int a1, int sym1, int a2, int sym2) {
        code_.push_back({{sym1, sym2}, s, static_cast<uint8_t>(opcode), {static_cast<uint8_t>(a1), static_cast<uint8_t>(a2)}, written});
    }

    // Named and local labels get their symbols where a LABEL carries them.
    void defineLabels() {
        for (const Item& item : items_) {
            if (item.kind != ItemKind::Operation || item.opcode != OP_LABEL) continue;
            const std::vector<Tokens> operands = splitOperands(item.statement, tokens(item.statement), 1, false);
            if (operands.size() != 1 || operands[0].size() != 1) continue;
            const Token& t = operands[0][0];
            if (t.kind != Tok::Label && t.kind != Tok::LocalLabel) continue;
            const int symbol = labelSymbol(t);
            if (symbol < 0) continue;
            LabelSymbol& l = labels_[static_cast<std::size_t>(symbol)];
            if (l.definedAt >= 0) {
                error(item.statement, t.column, "duplicate label '" + t.text + "'",
                      {noteAt(l.definedAt, t.column, "'" + t.text + "' is first defined here")});
            } else {
                l.definedAt = item.statement;
                l.definedColumn = t.column;
            }
        }
    }

    int labelSymbol(const Token& t) {
        if (t.kind == Tok::Label) {
            const std::string name = t.text.substr(1);
            auto [it, added] = namedLabels_.emplace(name, -1);
            if (added) it->second = newLabel(LabelKind::Named, name);
            return it->second;
        }
        if (t.local < 0) return -1;
        const std::string name = t.text.substr(2);
        auto [it, added] = localLabels_.emplace(std::make_pair(name, t.local), -1);
        if (added) it->second = newLabel(LabelKind::Local, name);
        return it->second;
    }

    // A key operand: a label name (its symbol), or an expression that
    // reserves its number (no symbol: -1).
    Result<std::pair<int, int>> keyOperand(const Tokens& expr) {
        if (expr.size() == 1 && (expr[0].kind == Tok::Label || expr[0].kind == Tok::LocalLabel)) {
            if (expr[0].kind == Tok::LocalLabel && expr[0].local < 0) {
                return Failure{expr[0].column, "local label '" + expr[0].text + "' outside a macro"};
            }
            const int symbol = labelSymbol(expr[0]);
            if (labels_[static_cast<std::size_t>(symbol)].definedAt < 0) {
                std::vector<std::string> known;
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
            if (scratch_.size() == 2 && scratch_[0] == scratch_[1]) scratch_.pop_back();
        }
        if (scratchStatement_ < 0) return Failure{column, form + " needs a scratch cell: name one with .scratch"};
        if (scratch_.size() < count) {
            if (scratch_.empty()) return Failure{column, "", true};
            return Failure{column, form + " needs a second scratch cell: name two with .scratch"};
        }
        return scratch_[count - 1];
    }

    // What lowering asks of the statement being lowered.
    Result<int> operand(const Tokens& expr, Use use) override { return byteOperand(expr, use); }
    Result<std::pair<int, int>> key(const Tokens& expr) override { return keyOperand(expr); }
    int endLabel() override {
        if (endLabel_ < 0) {
            endLabel_ = newLabel(LabelKind::End);
            endLabelStatement_ = lowering_;
        }
        return endLabel_;
    }
    void emit(int opcode, int a1, int sym1, int a2, int sym2) override { emit(opcode, lowering_, false, a1, sym1, a2, sym2); }

    void encode(const Item& item) {
        const int s = item.statement;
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
            case ItemKind::Goto: return emit(OP_GOTO, s, false, 0, item.label, 0, -1);
            case ItemKind::Label: return emit(OP_LABEL, s, false, 0, item.label, 0, -1);
            case ItemKind::Tail: failed = tail(item); break;
        }
        if (failed) report(s, *failed);
    }

    void afterTailCheck(int s) {
        if (tailStatement_ >= 0) error(s, headColumn(s), "instruction after .tail");
    }

    Outcome operation(const Item& item, const Token& head, const std::vector<Tokens>& operands) {
        const int s = item.statement;
        const OpcodeInfo& info = OPCODES[static_cast<std::size_t>(item.opcode)];
        const int given = static_cast<int>(operands.size());
        const int needed = operandCount(info.operands);
        if (given < needed || given > 2) {
            const std::string expected = needed == 2 ? "2" : std::to_string(needed) + " to 2";
            return Failure{head.column, std::string(info.name) + " takes " + expected + " operands, not " + std::to_string(given)};
        }
        int args[2] = {0, 0}, symbols[2] = {-1, -1};
        bool ok = true;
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
        if (given > needed) {
            warning(s, operands[static_cast<std::size_t>(needed)][0].column,
                    std::string(info.name) + " ignores its " + (needed == 0 ? "operands" : "second operand"));
        }
        if (item.opcode == OP_INPUT && (args[1] == 0 || args[1] >= 128)) {
            warning(s, operands[1][0].column,
                    "INPUT with a count of " + exprText(operands[1]) + " stores nothing" +
                        (args[1] >= 128 ? " (counts 128-255 are negative)" : ""));
        }
        emit(item.opcode, s, true, args[0], symbols[0], args[1], symbols[1]);
        return std::nullopt;
    }

    Outcome tail(const Item& item) {
        const int s = item.statement;
        const Tokens t = tokens(s);
        std::string digits;
        for (std::size_t k = 1; k < t.size(); ++k) {
            if (t[k].kind != Tok::Number || (k > 1 && !t[k].spaceBefore)) digits = "x";
            digits += t[k].text;
        }
        if (t.size() != 2 || digits.size() > 20 || digits.find_first_not_of("01") != std::string::npos) {
            return Failure{t[0].column, ".tail takes 1 to 20 digits 0 and 1"};
        }
        if (tail_.size() + digits.size() > 20) return Failure{t[0].column, ".tail digits add up to more than 20"};
        tail_ += digits;
        tailStatement_ = s;
        return std::nullopt;
    }

    // -- keys -------------------------------------------------------------------

    // Label symbols take the lowest keys no numeric key uses, in order of first use.
    void assignKeys() {
        const std::optional<KeysExhausted> exhausted = listing::assignKeys(code_, labels_);
        if (!exhausted) return;
        const LabelSymbol& l = labels_[static_cast<std::size_t>(exhausted->symbol)];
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
                nameValue(Token{Tok::Ident, name, n.column, false});
                n.used = false;
            }
        }
        if (scratchStatement_ >= 0 && !scratchEvaluated_) {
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
        diagnostics_.moveInto(result_.errors, result_.warnings);
        if (options_.symbols) symbols();
        if (!result_.errors.empty()) return;
        result_.bits.reserve(code_.size() * 21 + tail_.size());
        for (const Instr& in : code_) {
            appendInstruction(result_.bits, in.opcode, keyOrArg(in, 0), keyOrArg(in, 1));
        }
        result_.bits += tail_;
        if (options_.debugInfo) debugInfo();
        for (const LabelSymbol& l : labels_) {
            if ((l.kind == LabelKind::Named || l.kind == LabelKind::Local) && l.key >= 0) result_.debug.labels[l.key] = l.name;
        }
        for (const auto& [name, n] : names_) {
            if (n.cell) result_.debug.cells.emplace_back(name, static_cast<int>(n.value));
        }
    }

    SourceRange rangeAt(int statement, int column, std::size_t length) const {
        return {fileOf(statement), this->statement(statement).line, column, column + static_cast<int>(length)};
    }

    // Each symbol with its definition and uses, in the order of definition.
    void symbols() {
        std::vector<std::pair<int, Symbol>> found;  // by the statement that defines it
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
            add(l.definedAt, {SymbolKind::Label, "@" + name, l.key >= 0, l.key, rangeAt(l.definedAt, l.definedColumn, name.size() + 1), {}});
        }
        // A line of a macro's body is read once per expansion: each place once.
        std::set<std::tuple<int, int, int, std::size_t>> seen;
        for (const Reference& r : references_) {
            const auto at = index.find({r.kind, r.kind == SymbolKind::Label ? r.name : r.name});
            if (at == index.end()) continue;
            const Statement& place = statement(r.statement);
            if (!seen.emplace(place.file, place.line, r.column, at->second).second) continue;
            found[at->second].second.uses.push_back(rangeAt(r.statement, r.column, r.name.size()));
        }
        std::stable_sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        for (auto& [statement, symbol] : found) result_.symbols.push_back(std::move(symbol));
    }

    // Each file once, each expansion once, and for each instruction its place.
    void debugInfo() {
        DebugInfo& debug = result_.debug;
        for (std::unique_ptr<File>& f : files_) {
            // An included file's own text moves over, unless a byte-order mark is to go.
            const bool whole = !f->owned.empty() && f->text.size() == f->owned.size();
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

    int keyOrArg(const Instr& in, int i) const { return listing::keyOrArg(in, i, labels_); }
};

}  // namespace

Assembled assemble(std::string_view source, const std::string& fileName, const AssembleOptions& options) {
    return Assembler(fileName, options).run(source);
}

ListingWords listingWords() {
    return {{std::begin(DIRECTIVES), std::end(DIRECTIVES)},
            {std::begin(PSEUDOS), std::end(PSEUDOS)},
            {std::begin(STRUCTURED), std::end(STRUCTURED)}};
}

std::vector<AsmError> diagnosticsInOrder(const Assembled& assembled) {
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
    if (word.empty() || std::isdigit(static_cast<unsigned char>(word[0]))) return false;
    return opcodeNamed(word) || isPseudo(word) || isStructured(word) || isDirective(word);
}

std::string_view SourceText::line(int number) const {
    if (number < 1 || number > lineCount()) return {};
    const std::size_t i = static_cast<std::size_t>(number - 1);
    const std::size_t end = i + 1 < lineStarts.size() ? lineStarts[i + 1] - 1 : text.size();
    return std::string_view(text).substr(lineStarts[i], end - lineStarts[i]);
}

std::string_view DebugInfo::text(std::size_t instruction) const {
    const SourceLocation& at = instructions[instruction];
    const std::string_view line = files[static_cast<std::size_t>(at.file)].line(at.line);
    std::optional<LexError> error;
    std::size_t end = 0;
    const Tokens tokens = lex(line, error, end);
    if (tokens.empty()) return {};
    const std::size_t from = static_cast<std::size_t>(tokens.front().column - 1);
    return line.substr(from, std::max(end, from) - from);
}

SymbolNames symbolNames(const DebugInfo& debug) {
    SymbolNames names;
    for (const auto& [name, number] : debug.cells) {
        if (number >= 0 && number < 256 && names.cells[number].empty()) names.cells[number] = name;
    }
    for (const auto& [key, name] : debug.labels) {
        if (key >= 0 && key < 256) names.labels[key] = name;
    }
    return names;
}

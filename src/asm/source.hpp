// The text of an assembly: the files read (the listing and each included
// file), each statement's place, the includes and macro expansions
// statements came through, and diagnostics placed on statements.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asm/assembler.hpp"
#include "asm/diagnostics.hpp"
#include "asm/lexer.hpp"
#include "asm/result.hpp"
#include "asm/words.hpp"
#include "isa/format.hpp"

namespace listing {

namespace fs = std::filesystem;

// How deep macro expansions, and includes, may nest.
constexpr int MAX_NESTING = 64;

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

// Where each line of a text begins.
std::vector<std::size_t> lineStarts(std::string_view text);

// Where the words of a line begin (1-based), 0 for a blank line.
int firstColumn(std::string_view line);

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

// Reads a file from disk: the loader when the caller gives none.
std::optional<std::string> readFromDisk(const std::string& path, std::string& reason);

// The text without the UTF-8 byte-order mark some editors begin a file with.
std::string_view withoutByteOrderMark(std::string_view text);

class Source {
public:
    Source(std::string fileName, const AssembleOptions& options) : fileName_(std::move(fileName)), options_(options) {
        if (!options_.loader) options_.loader = readFromDisk;
    }

protected:
    std::string fileName_;
    AssembleOptions options_;
    Assembled result_;
    std::vector<std::unique_ptr<File>> files_;
    // Deques: they grow without copying what they hold, which would need
    // twice the memory for a moment.
    std::deque<Statement> statements_;
    std::vector<Context> contexts_;
    DiagnosticSink diagnostics_;

    std::vector<Macro> macros_;
    std::map<std::string, int> macroNamed_;
    // The arguments of the expansion last read at each depth of nesting.
    const std::map<std::string, Tokens> noArguments_;
    std::vector<std::pair<int, std::map<std::string, Tokens>>> arguments_ = std::vector<std::pair<int, std::map<std::string, Tokens>>>(MAX_NESTING + 1, {-1, {}});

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
        const Context& c = contexts_[static_cast<std::size_t>(context)];
        if (macros_[static_cast<std::size_t>(c.macro)].params.empty()) return noArguments_;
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

    SourceRange rangeAt(int statement, int column, std::size_t length) const {
        return {fileOf(statement), this->statement(statement).line, column, column + static_cast<int>(length)};
    }
};

}  // namespace listing

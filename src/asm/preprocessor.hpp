// The preprocessor: reads the lines of the listing, of each included file
// and of each macro expansion as statements, and keeps macro definitions.
// What a statement means is the parser's business (readStatement).
#pragma once

#include <string>
#include <vector>

#include "asm/source.hpp"

namespace listing {

// A word of a statement that may name a cell, a constant, a label or a
// macro, kept to list the uses of each symbol.
struct Reference {
    int32_t statement;
    int32_t column;
    // Cell covers any word that passes isName, whether it names a cell, a constant or nothing
    // defined.
    SymbolKind kind;  // Label, Macro, or Cell for a cell or a constant
    std::string name;
};

class Preprocessor : public Source {
public:
    using Source::Source;
    virtual ~Preprocessor() = default;

protected:
    // One statement read, not a macro definition, with its words (macro
    // arguments in place).
    virtual void readStatement(int s, const Tokens& t) = 0;

    // Besides catching recursion, a non-empty stack makes .macro and .include inside an expansion
    // errors.
    std::vector<int> macroStack_;
    // Normalized names of the files being included, innermost last, for the self-include and depth
    // checks.
    std::vector<std::string> includeStack_;
    int expansions_ = 0;
    // Counts statements read in any include or expansion across the whole run, against
    // options_.maxExpanded.
    std::size_t expanded_ = 0;
    // Makes the size limit's error appear once.
    bool tooLarge_ = false;
    std::vector<Reference> references_;
    // Reads lines [first, last) of a file, each statement in the context given.
    void readLines(int file, int first, int last, int context) {
        // Only a macro context (macro >= 0) gets argument substitution; include contexts have
        // macro -1.
        const Context* expansion = context >= 0 && contexts_[static_cast<std::size_t>(context)].macro >= 0
                                       ? &contexts_[static_cast<std::size_t>(context)] : nullptr;
        const int expansionNumber = expansion ? expansion->expansion : -1;
        for (int n = first; n < last; ++n) {
            std::optional<LexError> lexError;
            std::size_t end = 0;
            Tokens raw = lex(files_[static_cast<std::size_t>(file)]->line(n), lexError, end);
            // Blank lines make no statement and do not count toward the limit.
            if (raw.empty() && !lexError) continue;
            // Lines read with context -1 are not counted. Once over the limit, this range stops.
            // Every later line in an include or expansion stops too, because expanded_ only grows.
            // The single error is placed on the last statement already recorded.
            if (context >= 0 && ++expanded_ > options_.maxExpanded) {
                if (!tooLarge_) {
                    tooLarge_ = true;
                    error(static_cast<int>(statements_.size()) - 1, 1,
                          "macro expansions and included files make more than " + std::to_string(options_.maxExpanded) + " statements");
                }
                return;
            }
            // The statement is recorded before its lex error is reported, so the error has a
            // statement to point at.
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
                // The body is skipped, not read as statements. defineMacro returns the line to
                // resume after, and the loop's ++n steps past it.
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
            // The name of .cell and .const and the label of LABEL are definitions, not uses.
            if (k == 1 && (head == ".CELL" || head == ".CONST" || (head == "LABEL" && w.kind == Tok::Label))) continue;  // definitions
            if (w.kind == Tok::Ident && isName(w.text)) references_.push_back({s, w.column, SymbolKind::Cell, w.text});
            if (w.kind == Tok::Label) references_.push_back({s, w.column, SymbolKind::Label, w.text});
        }
    }

    // Reads `.macro NAME [PARAM, ...]` up to its `.endmacro`; gives the number of that line.
    int defineMacro(int file, int at, int last, int s, const Tokens& t) {
        int end = at + 1;
        bool closed = false;
        // The search stops at the first .endmacro, or at another .macro, which leaves this one
        // unclosed.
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
            // If another .macro stopped the search, returning the line before it makes readLines
            // read that .macro next as a definition of its own. Reaching last ends the caller's
            // loop.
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
        // Parameters may be separated by commas or by spaces: 'M a, b' and 'M a b' both give a and
        // b. 'M a,,b' is an invalid parameter.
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
        // An absolute path is the only candidate. A relative path is tried first beside the
        // including file, or as given when that file is unnamed or standard input, and then under
        // each include directory in order. The first candidate that is held or loads wins.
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
            // files_[0] is skipped in this search. A match reuses the text already held, so
            // including a file twice reads its lines again from memory.
            for (std::size_t f = 1; f < files_.size() && file < 0; ++f) {
                if (files_[f]->name == name) file = static_cast<int>(f);
            }
            std::optional<std::string> text;
            if (file < 0) {
                std::string reason;
                text = options_.loader(name, reason);
                if (!text) {
                    // The message reports the reason of the first candidate that failed, not the
                    // last.
                    if (firstReason.empty()) firstReason = reason.empty() ? "cannot be read" : reason;
                    continue;
                }
            }
            // These checks run only once a candidate is found. They end the include with an error
            // rather than trying the next candidate.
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
            // Lines are numbered from 1, so the range [1, lines() + 1) covers the whole file.
            readLines(file, 1, files_[static_cast<std::size_t>(file)]->lines() + 1, static_cast<int>(contexts_.size()) - 1);
            includeStack_.pop_back();
            return;
        }
        error(s, t[1].column, "cannot include '" + path + "': " + firstReason);
    }
};

}  // namespace listing

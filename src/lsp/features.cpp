// Hover, definition, references, rename, symbols, completion, signature
// help, semantic tokens, folding and formatting, from a document's analysis.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "asm/expression.hpp"
#include "asm/lexer.hpp"
#include "asm/words.hpp"
#include "isa/facts.hpp"
#include "lsp/words.hpp"
#include "lsp/workspace.hpp"

namespace lsp {

using listing::Tok;
using listing::Token;
using listing::Tokens;

namespace {

// A place in the document as the assembler counts: 1-based line and byte column.
struct Place {
    int line;
    int column;
};

// Reads `key` from a JSON object as an int in 0 to 2^30 inclusive and throws invalid_argument for
// a non-object, a missing or non-integer value, or anything outside that range. The bound leaves
// room for the +1 and column arithmetic that callers do without overflowing int.
int integer(const json& object, const char* key) {
    if (!object.is_object()) throw std::invalid_argument("expected an object holding '" + std::string(key) + "'");
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) throw std::invalid_argument("'" + std::string(key) + "' must be an integer");
    const int64_t v = found->get<int64_t>();
    if (v < 0 || v > (int64_t{1} << 30)) throw std::invalid_argument("'" + std::string(key) + "' out of range");
    return static_cast<int>(v);
}

// Turns an LSP position (0-based line and character) into the assembler's Place. The line is
// shifted to 1-based, and the character goes through byteColumn on that line's text before the 1
// is added. A missing position or a bad field throws rather than guessing.
Place placeOf(const Document& doc, const json& params) {
    if (!params.is_object() || !params.contains("position")) throw std::invalid_argument("missing position");
    const json& p = params["position"];
    const int line = integer(p, "line");
    const int character = integer(p, "character");
    const Lines lines(doc.text);
    return {line + 1, static_cast<int>(byteColumn(lines.line(line), character)) + 1};
}

// Lexes one line and discards the lexer's error and end offset. A line the lexer rejects still
// yields whatever tokens lex returned.
Tokens lexLine(std::string_view line) {
    std::optional<listing::LexError> error;
    std::size_t end = 0;
    return listing::lex(line, error, end);
}

// Takes a 1-based line, as Place holds, and lets Lines index it 0-based.
std::string_view docLine(const Document& doc, int line) { return Lines(doc.text).line(line - 1); }

// The token under a column (its end counts as in it), or -1.
int tokenAt(const Tokens& t, int column) {
    // Both ends of a token count: a 3-character token at column 1 covers columns 1 through 4. The
    // first token that matches wins unless the next rule skips it.
    for (std::size_t k = 0; k < t.size(); ++k) {
        if (column >= t[k].column && column <= t[k].column + static_cast<int>(t[k].text.size())) {
            // Between two touching words, the one that begins here.
            if (column == t[k].column + static_cast<int>(t[k].text.size()) && k + 1 < t.size() && t[k + 1].column == column) continue;
            // Reached for the token that holds the column; when the column is a token's end and
            // the next token begins at that same column, the loop has already moved on to that
            // next token.
            return static_cast<int>(k);
        }
    }
    return -1;
}

bool contains(const SourceRange& r, const std::string& file, Place p) {
    // Only ranges in the same file and on the same line match, with both column ends inclusive, as
    // in tokenAt.
    return r.file == file && r.line == p.line && p.column >= r.column && p.column <= r.endColumn;
}

// `range` points either at the symbol's definition or at one of its uses. Both pointers are null
// when nothing is under the place.
struct Found {
    const Symbol* symbol = nullptr;
    const SourceRange* range = nullptr;
};

// Returns the first symbol, in the analysis's order, whose definition or any use covers the place;
// definitions are checked before uses within each symbol.
Found symbolAt(const Document& doc, Place p) {
    for (const Symbol& s : doc.assembled.symbols) {
        if (contains(s.definition, doc.path, p)) return {&s, &s.definition};
        for (const SourceRange& u : s.uses) {
            if (contains(u, doc.path, p)) return {&s, &u};
        }
    }
    return {};
}

json location(const Workspace& ws, const Document& doc, const SourceRange& r) {
    // Fetches the line's text from whichever file the range is in, so rangeOf can turn the byte
    // columns into the client's positions.
    const std::string_view text = Lines(ws.textOf(doc, r.file)).line(r.line - 1);
    return {{"uri", ws.uriOf(doc, r.file)}, {"range", rangeOf(text, r.line, r.column, r.endColumn)}};
}

std::string kindName(SymbolKind k) {
    switch (k) {
        case SymbolKind::Label: return "label";
        case SymbolKind::Cell: return "cell";
        case SymbolKind::Constant: return "constant";
        case SymbolKind::Macro: return "macro";
    }
    // Reached only for a SymbolKind value outside the four named ones.
    return "";
}

std::string placeText(const SourceRange& r) {
    // An empty file name stands for the text being assembled itself.
    return (r.file.empty() ? std::string("this listing") : r.file) + ":" + std::to_string(r.line) + ":" + std::to_string(r.column);
}

// Non-negative values get a hex form and, if printable ASCII (32 to 126), the character. For
// example, 65 gives "65 (0x41, 'A')" and 200 gives "200 (0xC8)". A negative value such as -3 gives
// just "-3".
std::string numberText(int64_t v) {
    std::string s = std::to_string(v);
    if (v >= 0) {
        char hex[32];
        std::snprintf(hex, sizeof hex, " (0x%llX", static_cast<unsigned long long>(v));
        s += hex;
        if (v >= 32 && v < 127) s += std::string(", '") + static_cast<char>(v) + "'";
        s += ")";
    }
    return s;
}

// The macro a symbol names: its parameters and body lines, read from its definition.
struct MacroText {
    std::vector<std::string> params;
    std::vector<std::string> body;
};

// Rereads the definition from the file's text rather than from the analysis. Parameters are the
// identifiers from the third token on, so commas between them are skipped.
MacroText macroText(const Workspace& ws, const Document& doc, const Symbol& s) {
    MacroText m;
    const Lines lines(ws.textOf(doc, s.definition.file));
    const Tokens head = lexLine(lines.line(s.definition.line - 1));
    for (std::size_t k = 2; k < head.size(); ++k) {
        if (head[k].kind == Tok::Ident) m.params.push_back(head[k].text);
    }
    // Line index s.definition.line is the 0-based index of the line after the .MACRO line. The
    // body runs until a .ENDMACRO or a nested .MACRO, the end of the text, or 200 lines, whichever
    // comes first; the closing line is not part of the body.
    for (int n = s.definition.line; n < lines.count() && m.body.size() < 200; ++n) {
        const std::string_view line = lines.line(n);
        const Tokens t = lexLine(line);
        if (!t.empty() && t[0].kind == Tok::Ident && (listing::upper(t[0].text) == ".ENDMACRO" || listing::upper(t[0].text) == ".MACRO")) break;
        m.body.emplace_back(line);
    }
    return m;
}

// The operands of a statement after its first word: split at commas when
// there is one, otherwise at spaces outside parentheses.
std::vector<Tokens> operandsOf(const Tokens& t, std::size_t from = 1) {
    // A single comma anywhere switches to comma splitting. With commas, "MOV a, b+1" gives [a] and
    // [b+1], and a trailing comma leaves an empty last operand. Without commas, "ADD (x + 1) y"
    // gives [(x + 1)] and [y], because blanks inside parentheses don't split. If `from` is past
    // the end, the result is empty.
    std::vector<Tokens> out;
    const bool commas = std::any_of(t.begin() + static_cast<std::ptrdiff_t>(std::min(from, t.size())), t.end(), [](const Token& x) { return x.kind == Tok::Comma; });
    int depth = 0;
    for (std::size_t k = from; k < t.size(); ++k) {
        if (commas) {
            if (out.empty()) out.emplace_back();
            if (t[k].kind == Tok::Comma) out.emplace_back();
            else out.back().push_back(t[k]);
            continue;
        }
        if ((t[k].spaceBefore && depth == 0) || out.empty()) out.emplace_back();
        out.back().push_back(t[k]);
        if (t[k].kind == Tok::Op && t[k].text == "(") ++depth;
        if (t[k].kind == Tok::Op && t[k].text == ")" && depth > 0) --depth;
    }
    return out;
}

std::string joinedText(const Tokens& t) {
    // Rebuilds operand text with one blank wherever a token had space before it, never a leading
    // one.
    std::string s;
    for (const Token& x : t) s += (s.empty() || !x.spaceBefore ? "" : " ") + x.text;
    return s;
}

// The body of a macro with each parameter replaced by the argument of a call.
std::string expansion(const MacroText& m, const Tokens& call) {
    const std::vector<Tokens> args = operandsOf(call);
    std::map<std::string, std::string> by;
    for (std::size_t k = 0; k < m.params.size() && k < args.size(); ++k) by[m.params[k]] = joinedText(args[k]);
    std::string out;
    for (const std::string& line : m.body) {
        std::string replaced;
        for (std::size_t i = 0; i < line.size();) {
            // From a ';' or a '"' on, the rest of the line is copied as it stands, so comments and
            // string text are never substituted.
            if (line[i] == ';' || line[i] == '"') {
                replaced += line.substr(i);
                break;
            }
            // A word is taken only where it starts, not in the middle of another word. So
            // parameter n does not touch the n inside "cnt", and each whole word is looked up
            // once.
            if (listing::isWordChar(line[i]) && (i == 0 || !listing::isWordChar(line[i - 1]))) {
                std::size_t j = i;
                while (j < line.size() && listing::isWordChar(line[j])) ++j;
                const std::string word = line.substr(i, j - i);
                const auto found = by.find(word);
                replaced += found == by.end() ? word : found->second;
                i = j;
                continue;
            }
            replaced += line[i++];
        }
        out += replaced + "\n";
    }
    return out;
}

// The names evaluate may use in hover: cells and constants that have values. Labels and macros are
// absent, so an expression that names one fails and shows nothing.
class SymbolValues : public listing::NameValues {
public:
    explicit SymbolValues(const Document& doc) {
        for (const Symbol& s : doc.assembled.symbols) {
            if ((s.kind == SymbolKind::Cell || s.kind == SymbolKind::Constant) && s.hasValue) values_[s.name] = s.value;
        }
    }
    listing::Result<int64_t> nameValue(const Token& name) override {
        const auto found = values_.find(name.text);
        // The failure carries the token's column, as evaluate's other failures do.
        if (found == values_.end()) return listing::Failure{name.column, "unknown name '" + name.text + "'"};
        return found->second;
    }

private:
    std::map<std::string, int64_t> values_;
};

// The hover's range is the hovered word's own columns on its line, so the client highlights just
// that word.
json markdown(const std::string& text, std::string_view line, const Token* word, int lineNumber) {
    json h = {{"contents", {{"kind", "markdown"}, {"value", text}}}};
    if (word) h["range"] = rangeOf(line, lineNumber, word->column, word->column + static_cast<int>(word->text.size()));
    return h;
}

}  // namespace

// Tries each source of hover text in turn: a symbol under the place, then an opcode or listing
// word at the statement's head, then a macro parameter inside its macro, then the value of a
// literal or an expression. It returns null when none applies, including when no token is under
// the place.
json hover(const Workspace& ws, const Document& doc, const json& params) {
    const Place p = placeOf(doc, params);
    const std::string_view line = docLine(doc, p.line);
    const Tokens t = lexLine(line);
    const int at = tokenAt(t, p.column);
    if (at < 0) return nullptr;
    const Token& word = t[static_cast<std::size_t>(at)];
    if (const Found f = symbolAt(doc, p); f.symbol) {
        const Symbol& s = *f.symbol;
        std::string text = "```b21\n(" + kindName(s.kind) + ") " + s.name + "\n```\n";
        if (s.hasValue) {
            // A label's value is shown as its key, a cell's as its number, and any other kind's
            // through numberText.
            text += s.kind == SymbolKind::Label ? "Label key " + std::to_string(s.value)
                    : s.kind == SymbolKind::Cell ? "Cell " + std::to_string(s.value)
                                                 : "Value " + numberText(s.value);
            text += "\n\n";
        }
        if (s.kind == SymbolKind::Macro) {
            const MacroText m = macroText(ws, doc, s);
            std::string params;
            for (const std::string& x : m.params) params += (params.empty() ? "" : ", ") + x;
            text += "Parameters: " + (params.empty() ? std::string("none") : params) + "\n\n";
            // The expansion is shown only on a use of the macro that heads its statement. The
            // line's tokens are then the call, and their operands fill the parameters.
            if (f.range != &s.definition && at == 0) text += "Expands here to:\n```b21\n" + expansion(m, t) + "```\n\n";
        }
        text += "Defined at " + placeText(s.definition) + "; used " + std::to_string(s.uses.size()) + (s.uses.size() == 1 ? " time." : " times.");
        return markdown(text, line, &word, p.line);
    }
    // Only the first word of a line is looked up as an opcode or a listing word, so the same name
    // as an operand falls through to the later cases.
    if (at == 0 && word.kind == Tok::Ident) {
        if (const auto opcode = listing::opcodeNamed(word.text)) return markdown(describeOperation(*opcode), line, &word, p.line);
        const WordHelp help = wordHelp(word.text);
        if (!help.form.empty()) {
            return markdown("```b21\n" + std::string(help.form) + (help.parameters.empty() ? "" : " " + std::string(help.parameters)) + "\n```\n" + std::string(help.text),
                            line, &word, p.line);
        }
    }
    // A macro parameter, in the macro's body.
    if (word.kind == Tok::Ident) {
        for (const Symbol& s : doc.assembled.symbols) {
            // Only macros defined in this document, at or above the hovered line, can hold it.
            if (s.kind != SymbolKind::Macro || s.definition.file != doc.path || s.definition.line > p.line) continue;
            const MacroText m = macroText(ws, doc, s);
            const bool inside = p.line == s.definition.line || p.line <= s.definition.line + static_cast<int>(m.body.size());
            if (inside && std::find(m.params.begin(), m.params.end(), word.text) != m.params.end()) {
                return markdown("```b21\n(parameter) " + word.text + "\n```\nA parameter of macro `" + s.name + "`.", line, &word, p.line);
            }
        }
    }
    // A number, or the expression it is part of.
    if (at > 0) {
        Tokens expr;
        std::size_t from = 1;
        for (std::size_t k = 1; k < t.size(); ++k) {
            // The expression starts after the last '#' or comparison token on the line, if the
            // line has one.
            if (t[k].kind == Tok::Hash || listing::isComparison(t[k])) from = k + 1;
        }
        const bool directive = t[0].kind == Tok::Ident && (listing::upper(t[0].text) == ".CELL" || listing::upper(t[0].text) == ".CONST");
        // For .CELL and .CONST, the expression starts after the name and its optional comma. For
        // example, ".CONST N, 4*8" gives "4*8", and hovering the 4 shows "= 32 (0x20, ' ')".
        if (directive) from = t.size() > 2 && t[2].kind == Tok::Comma ? 3 : 2;
        if (static_cast<std::size_t>(at) >= from) {
            if (directive || from > 1) {
                expr.assign(t.begin() + static_cast<std::ptrdiff_t>(from), t.end());
            } else {
                // Otherwise the expression is just the operand that holds the hovered token, found
                // by matching its column.
                for (const Tokens& operand : operandsOf(t)) {
                    for (const Token& x : operand) {
                        if (x.column == word.column) expr = operand;
                    }
                }
            }
        }
        const bool literal = word.kind == Tok::Number || word.kind == Tok::Char;
        // A lone name is not evaluated as an expression of its own. A bare literal is, as is any
        // longer expression around the hovered token.
        if (!expr.empty() && (literal || expr.size() > 1)) {
            SymbolValues values(doc);
            const listing::Result<int64_t> v = listing::evaluate(expr, values);
            if (v.ok()) return markdown("```b21\n" + listing::exprText(expr) + "\n```\n= " + numberText(*v), line, &word, p.line);
        }
    }
    return nullptr;
}

// Jumps to a symbol's definition. Failing that, if the line is exactly .INCLUDE and a string, and
// the place is on that string, it jumps to the start of the first included file whose path ends
// with the string's bytes. Otherwise it returns an empty array.
json definition(const Workspace& ws, const Document& doc, const json& params) {
    const Place p = placeOf(doc, params);
    if (const Found f = symbolAt(doc, p); f.symbol) return json::array({location(ws, doc, f.symbol->definition)});
    // An .include's path: the file it reads.
    const Tokens t = lexLine(docLine(doc, p.line));
    if (t.size() == 2 && t[0].kind == Tok::Ident && listing::upper(t[0].text) == ".INCLUDE" && t[1].kind == Tok::String && tokenAt(t, p.column) == 1) {
        for (const std::string& file : doc.assembled.included) {
            const std::string& path = t[1].bytes;
            if (file.size() >= path.size() && file.compare(file.size() - path.size(), path.size(), path) == 0) {
                return json::array({{{"uri", ws.uriOf(doc, file)}, {"range", rangeOf("", 1, 1, 1)}}});
            }
        }
    }
    return json::array();
}

// Lists the uses of the symbol under the place. Its definition comes first, only when the
// request's context sets includeDeclaration; a missing context counts as false.
json references(const Workspace& ws, const Document& doc, const json& params) {
    const Place p = placeOf(doc, params);
    const Found f = symbolAt(doc, p);
    json out = json::array();
    if (!f.symbol) return out;
    const bool declaration = params.contains("context") && params["context"].is_object() && params["context"].value("includeDeclaration", false);
    if (declaration) out.push_back(location(ws, doc, f.symbol->definition));
    for (const SourceRange& u : f.symbol->uses) out.push_back(location(ws, doc, u));
    return out;
}

// The range offered for renaming is the exact definition or use under the place, not the whole
// line.
json prepareRename(const Workspace& ws, const Document& doc, const json& params) {
    const Place p = placeOf(doc, params);
    const Found f = symbolAt(doc, p);
    if (!f.symbol) return nullptr;
    return {{"range", location(ws, doc, *f.range)["range"]}, {"placeholder", f.symbol->name}};
}

// Renames a symbol at its definition and at every use, as one workspace edit grouped by each
// file's URI.
json rename(const Workspace& ws, const Document& doc, const json& params) {
    const Place p = placeOf(doc, params);
    if (!params.contains("newName") || !params["newName"].is_string()) throw std::invalid_argument("missing newName");
    std::string name = params["newName"].get<std::string>();
    const Found f = symbolAt(doc, p);
    if (!f.symbol) throw std::invalid_argument("nothing to rename here");
    const bool label = f.symbol->kind == SymbolKind::Label;
    // A new label name may be typed with or without its '@'. The '@' is removed for the word
    // checks and put back before the edits.
    if (label && !name.empty() && name[0] == '@') name.erase(0, 1);
    // Names that are opcodes, pseudo-instructions or structured words are refused, as is anything
    // the listing language would not take as a name.
    const bool word = listing::isName(name) && !listing::opcodeNamed(name) && !listing::isPseudo(name) && !listing::isStructured(name);
    if (!word) throw std::invalid_argument("'" + name + "' is not a name the listing language accepts");
    if (label) name = "@" + name;
    for (const Symbol& s : doc.assembled.symbols) {
        // Clashes are checked within one name space: labels against labels and macros against
        // macros, while cells and constants share one. Renaming a symbol to its own name passes.
        const bool sameSpace = label == (s.kind == SymbolKind::Label) && (s.kind == SymbolKind::Macro) == (f.symbol->kind == SymbolKind::Macro);
        if (&s != f.symbol && sameSpace && s.name == name) throw std::invalid_argument("'" + name + "' is already defined at " + placeText(s.definition));
    }
    json changes = json::object();
    auto edit = [&](const SourceRange& r) {
        json l = location(ws, doc, r);
        changes[l["uri"].get<std::string>()].push_back({{"range", l["range"]}, {"newText", name}});
    };
    edit(f.symbol->definition);
    for (const SourceRange& u : f.symbol->uses) edit(u);
    return {{"changes", changes}};
}

// Lists the symbols defined in this document. The kind numbers are LSP SymbolKind values: Function
// for labels, Variable for cells, Constant for constants, and Module for macros.
json documentSymbols(const Workspace& ws, const Document& doc) {
    json out = json::array();
    const Lines lines(doc.text);
    for (const Symbol& s : doc.assembled.symbols) {
        if (s.definition.file != doc.path) continue;
        const int kind = s.kind == SymbolKind::Label ? 12 : s.kind == SymbolKind::Cell ? 13 : s.kind == SymbolKind::Constant ? 14 : 2;
        const std::string_view text = lines.line(s.definition.line - 1);
        json selection = rangeOf(text, s.definition.line, s.definition.column, s.definition.endColumn);
        // A non-macro symbol's whole range is its entire definition line.
        json whole = rangeOf(text, s.definition.line, 1, static_cast<int>(text.size()) + 1);
        if (s.kind == SymbolKind::Macro) {
            const MacroText m = macroText(ws, doc, s);
            const int last = s.definition.line + static_cast<int>(m.body.size()) + 1;
            whole["end"] = {{"line", last - 1}, {"character", utf16Column(lines.line(last - 1), lines.line(last - 1).size())}};
        }
        std::string detail = kindName(s.kind);
        if (s.hasValue) detail += " " + std::to_string(s.value);
        out.push_back({{"name", s.name}, {"detail", detail}, {"kind", kind}, {"range", whole}, {"selectionRange", selection}});
    }
    return out;
}

namespace {

// The macro whose body holds a line of the document, if any.
const Symbol* macroAround(const Workspace& ws, const Document& doc, int line) {
    // Unlike hover's check, the .MACRO line itself is not inside, only the body lines. The first
    // matching macro in the analysis's order is returned.
    for (const Symbol& s : doc.assembled.symbols) {
        if (s.kind != SymbolKind::Macro || s.definition.file != doc.path || s.definition.line >= line) continue;
        if (line <= s.definition.line + static_cast<int>(macroText(ws, doc, s).body.size())) return &s;
    }
    return nullptr;
}

// sortText is set only when given, so the client orders the other items by their labels.
json item(const std::string& label, int kind, const std::string& detail, const std::string& sortText = "") {
    json i = {{"label", label}, {"kind", kind}, {"detail", detail}};
    if (!sortText.empty()) i["sortText"] = sortText;
    return i;
}

}  // namespace

// Offers completions from the text before the place. At the head of a statement it offers opcodes,
// listing words, macros and directives. Elsewhere it offers labels, cells, constants and the
// parameters of the enclosing macro, ranked by what the operand wants.
json completion(const Workspace& ws, const Document& doc, const json& params) {
    const Place p = placeOf(doc, params);
    const std::string_view line = docLine(doc, p.line);
    const std::string_view prefix = line.substr(0, std::min(line.size(), static_cast<std::size_t>(p.column - 1)));
    // Any ';' before the place, even one inside a string, means no completions.
    if (prefix.find(';') != std::string_view::npos) return json::array();
    const Tokens t = lexLine(prefix);
    // The word at the place is still being typed unless the last character is a blank, a tab or a
    // comma.
    const bool atEnd = !prefix.empty() && prefix.back() != ' ' && prefix.back() != '\t' && prefix.back() != ',';
    const bool head = t.empty() || (t.size() == 1 && atEnd);
    json items = json::array();
    // These numbers are LSP CompletionItemKind values.
    enum { KEYWORD = 14, FUNCTION = 3, VARIABLE = 6, CONSTANT = 21, REFERENCE = 18, PARAMETER = 25, SNIPPET = 15 };
    if (head) {
        // A first word that begins with '.' can only be a directive, so opcodes, listing words and
        // macros are left out.
        const bool dotted = !t.empty() && !t[0].text.empty() && t[0].text[0] == '.';
        if (!dotted) {
            for (std::size_t op = 0; op < OPCODE_COUNT; ++op) {
                std::string form;
                for (const std::string& n : operandNames(static_cast<int>(op))) form += (form.empty() ? "" : ", ") + n;
                json i = item(std::string(OPCODES[op].name), KEYWORD, form);
                i["documentation"] = {{"kind", "markdown"}, {"value", describeOperation(static_cast<int>(op))}};
                items.push_back(i);
            }
            for (const char* w : listing::PSEUDOS) items.push_back(item(w, KEYWORD, std::string(wordHelp(w).parameters)));
            for (const char* w : listing::STRUCTURED) items.push_back(item(w, KEYWORD, std::string(wordHelp(w).parameters)));
            for (const Symbol& s : doc.assembled.symbols) {
                if (s.kind == SymbolKind::Macro) items.push_back(item(s.name, FUNCTION, "macro"));
            }
        }
        for (const char* d : listing::DIRECTIVES) {
            json i = item(d, KEYWORD, std::string(wordHelp(d).parameters));
            // Typed after its dot, the directive replaces the dot too.
            if (dotted) i["filterText"] = d;
            items.push_back(i);
        }
        return items;
    }
    const std::string headWord = t[0].kind == Tok::Ident ? listing::upper(t[0].text) : "";
    if (headWord == ".MACRO" || headWord == ".CELL" || headWord == ".CONST") {
        // Right after .MACRO, .CELL or .CONST a new name is being typed, so nothing is offered.
        if (t.size() == 1 || (t.size() == 2 && atEnd)) return items;  // a new name: nothing to offer
    }
    // Which operand the word being typed is: a label key wants labels first.
    std::size_t commas = 0;
    for (const Token& x : t) commas += x.kind == Tok::Comma;
    bool wantsLabel = false;
    if (const auto opcode = listing::opcodeNamed(t[0].text)) {
        // Only the first two operands are told apart: any operand after the first comma counts as
        // the second.
        const std::size_t index = std::min<std::size_t>(commas, 1);
        wantsLabel = operandKind(*opcode, static_cast<int>(index)) == OperandKind::LabelKey;
    } else if (headWord == "JNZ" || headWord == "JZ") {
        wantsLabel = commas >= 1;
    }
    const bool typingLabel = atEnd && !t.empty() && (t.back().kind == Tok::Label || t.back().kind == Tok::LocalLabel || t.back().text == "@");
    for (const Symbol& s : doc.assembled.symbols) {
        if (s.kind == SymbolKind::Label) {
            // sortText prefixes rank the items. A label is "0" when the operand wants a label key
            // and "2" otherwise, while cells and constants take "1", or "3" when a label is
            // wanted.
            json i = item(s.name, REFERENCE, s.hasValue ? "label, key " + std::to_string(s.value) : "label", wantsLabel ? "0" + s.name : "2" + s.name);
            // When a label is being typed, only labels are offered. filterText is the full name,
            // so the client matches what was typed against it.
            if (typingLabel) i["filterText"] = s.name;
            items.push_back(i);
        } else if (!typingLabel && (s.kind == SymbolKind::Cell || s.kind == SymbolKind::Constant)) {
            const std::string detail = kindName(s.kind) + (s.hasValue ? " " + std::to_string(s.value) : "");
            items.push_back(item(s.name, s.kind == SymbolKind::Cell ? VARIABLE : CONSTANT, detail, (wantsLabel ? "3" : "1") + s.name));
        }
    }
    if (!typingLabel) {
        // Macro parameters are offered, ranked first, only while the place is in a macro's body.
        if (const Symbol* m = macroAround(ws, doc, p.line)) {
            for (const std::string& param : macroText(ws, doc, *m).params) items.push_back(item(param, PARAMETER, "parameter of " + m->name, "0" + param));
        }
    }
    return items;
}

// Shows one signature for the statement's first word: an opcode's operand names, a listing word's
// parameters, or a macro's parameters. The active parameter is the count of commas typed so far,
// clamped to the last one.
json signatureHelp(const Workspace& ws, const Document& doc, const json& params) {
    const Place p = placeOf(doc, params);
    const std::string_view line = docLine(doc, p.line);
    const std::string_view prefix = line.substr(0, std::min(line.size(), static_cast<std::size_t>(p.column - 1)));
    const Tokens t = lexLine(prefix);
    if (t.empty() || t[0].kind != Tok::Ident) return nullptr;
    // The signature appears only once something follows the first word. "MOV" alone gives null,
    // while "MOV " does, because its 4 characters pass the word's end at 3.
    const bool pastHead = t.size() > 1 || prefix.size() > t[0].text.size() + static_cast<std::size_t>(t[0].column - 1);
    if (!pastHead) return nullptr;
    std::vector<std::string> parameters;
    std::string name = t[0].text;
    std::string documentation;
    if (const auto opcode = listing::opcodeNamed(name)) {
        parameters = operandNames(*opcode);
        name = std::string(OPCODES[static_cast<std::size_t>(*opcode)].name);
        documentation = describeOperation(*opcode);
    } else if (const WordHelp help = wordHelp(name); !help.form.empty()) {
        name = help.form;
        std::string_view rest = help.parameters;
        // The listing word's parameter text is split at each ", " into separate parameters.
        while (!rest.empty()) {
            const std::size_t comma = rest.find(", ");
            parameters.emplace_back(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
        }
        documentation = help.text;
    } else {
        const Symbol* macro = nullptr;
        for (const Symbol& s : doc.assembled.symbols) {
            // If several macros share the name, the last one in the analysis's order is used.
            if (s.kind == SymbolKind::Macro && s.name == name) macro = &s;
        }
        if (!macro) return nullptr;
        parameters = macroText(ws, doc, *macro).params;
        documentation = "Macro defined at " + placeText(macro->definition);
    }
    std::size_t commas = 0;
    for (const Token& x : t) commas += x.kind == Tok::Comma;
    std::string label = name;
    json labels = json::array();
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        label += i ? ", " : " ";
        const int from = static_cast<int>(label.size());
        label += parameters[i];
        // Each parameter is marked by its start and end offsets in the label. For "MOV a, b", a
        // spans 4 to 5 and b spans 7 to 8.
        labels.push_back({{"label", json::array({from, static_cast<int>(label.size())})}});
    }
    json signature = {{"label", label}, {"parameters", labels}, {"documentation", {{"kind", "markdown"}, {"value", documentation}}}};
    const std::size_t active = parameters.empty() ? 0 : std::min(commas, parameters.size() - 1);
    return {{"signatures", json::array({signature})}, {"activeSignature", 0}, {"activeParameter", active}};
}

// The order of these names gives the type numbers that semanticTokens's enum uses, so the two
// lists must change together. Modifier bit 1 is declaration and bit 2 is readonly.
json semanticTokensLegend() {
    return {{"tokenTypes", {"keyword", "macro", "variable", "number", "string", "comment", "function", "parameter", "operator", "enumMember"}},
            {"tokenModifiers", {"declaration", "readonly"}}};
}

// Walks every line and encodes each classified token, then any trailing comment, as five integers.
// These are the line delta, the start (a delta only when on the same line as the previous token),
// the length in UTF-16 units, the type and the modifiers.
json semanticTokens(const Workspace& ws, const Document& doc) {
    enum { KEYWORD, MACRO, VARIABLE, NUMBER, STRING, COMMENT, FUNCTION, PARAMETER, OPERATOR, ENUM_MEMBER };
    std::map<std::string, SymbolKind> kinds;
    for (const Symbol& s : doc.assembled.symbols) {
        // Labels are left out because the lexer already marks them as Label tokens. emplace keeps
        // the first symbol of a given name.
        if (s.kind != SymbolKind::Label) kinds.emplace(s.name, s.kind);
    }
    // Holds (1-based line, byte column) pairs of this document's definitions, matched against each
    // token to set the declaration modifier.
    std::set<std::pair<int, int>> definitions;
    for (const Symbol& s : doc.assembled.symbols) {
        if (s.definition.file == doc.path) definitions.emplace(s.definition.line, s.definition.column);
    }
    const Lines lines(doc.text);
    std::vector<int> data;
    int lastLine = 0, lastStart = 0;
    auto add = [&](int line, int start, int length, int type, int modifiers) {
        // Empty tokens are skipped without moving lastLine or lastStart, so the next delta stays
        // relative to the last token actually sent.
        if (length <= 0) return;
        data.insert(data.end(), {line - lastLine, line == lastLine ? start - lastStart : start, length, type, modifiers});
        lastLine = line;
        lastStart = start;
    };
    std::vector<std::string> params;  // of the macro being defined
    // macroEnd is 0 from a .MACRO line through its .ENDMACRO and -1 elsewhere. It only marks
    // whether `params` applies.
    int macroEnd = -1;
    for (int n = 0; n < lines.count(); ++n) {
        const std::string_view line = lines.line(n);
        std::optional<listing::LexError> error;
        std::size_t end = 0;
        const Tokens t = listing::lex(line, error, end);
        if (!t.empty() && t[0].kind == Tok::Ident && listing::upper(t[0].text) == ".MACRO") {
            params.clear();
            for (std::size_t k = 2; k < t.size(); ++k) {
                if (t[k].kind == Tok::Ident) params.push_back(t[k].text);
            }
            macroEnd = 0;
        }
        if (!t.empty() && t[0].kind == Tok::Ident && listing::upper(t[0].text) == ".ENDMACRO") macroEnd = -1;
        for (std::size_t k = 0; k < t.size(); ++k) {
            const Token& x = t[k];
            const int start = utf16Column(line, static_cast<std::size_t>(x.column - 1));
            const int length = utf16Column(line, static_cast<std::size_t>(x.column - 1) + x.text.size()) - start;
            const int declared = definitions.count({n + 1, x.column}) ? 1 : 0;
            int type = -1, modifiers = declared;
            switch (x.kind) {
                case Tok::Number:
                case Tok::Char: type = NUMBER; break;
                case Tok::String: type = STRING; break;
                case Tok::Label:
                case Tok::LocalLabel: type = FUNCTION; break;
                case Tok::Op:
                case Tok::Hash: type = OPERATOR; break;
                case Tok::Comma: break;
                case Tok::Ident: {
                    const auto found = kinds.find(x.text);
                    // A first word that is no symbol's name counts as a keyword, which covers
                    // opcodes and directives.
                    if (k == 0 && found == kinds.end()) {
                        type = KEYWORD;
                    } else if (macroEnd >= 0 && k > 1 && std::find(params.begin(), params.end(), x.text) != params.end()) {
                        type = PARAMETER;
                        if (t[0].kind == Tok::Ident && listing::upper(t[0].text) == ".MACRO") modifiers = 1;
                    } else if (found != kinds.end()) {
                        type = found->second == SymbolKind::Macro ? MACRO : found->second == SymbolKind::Cell ? VARIABLE : ENUM_MEMBER;
                        // Constants also get the readonly bit (2) on top of any declaration bit.
                        if (found->second == SymbolKind::Constant) modifiers |= 2;
                    }
                    break;
                }
            }
            if (type >= 0) add(n, start, length, type, modifiers);
        }
        // The comment: from the first ';' or '#' after the last word.
        if (!error) {
            // The comment is taken only on lines that lexed without error, starting from where
            // lexing stopped, and it runs to the line's end.
            const std::size_t from = line.find_first_of(";#", end);
            if (from != std::string_view::npos) {
                const int start = utf16Column(line, from);
                add(n, start, utf16Column(line, line.size()) - start, COMMENT, 0);
            }
        }
    }
    (void)ws;
    return {{"data", data}};
}

json foldingRanges(const Document& doc) {
    const Lines lines(doc.text);
    json out = json::array();
    struct Open {
        int line;
        std::string word;
    };
    std::vector<Open> open;
    auto close = [&](int from, int to) {
        if (to > from) out.push_back({{"startLine", from}, {"endLine", to}});
    };
    for (int n = 0; n < lines.count(); ++n) {
        const Tokens t = lexLine(lines.line(n));
        if (t.empty() || t[0].kind != Tok::Ident) continue;
        const std::string w = listing::upper(t[0].text);
        if (w == "IF" || w == "WHILE" || w == "LOOP" || w == ".MACRO") {
            open.push_back({n, w});
        } else if (w == "ELSE" && !open.empty() && open.back().word == "IF") {
            close(open.back().line, n - 1);
            open.back() = {n, "ELSE"};
        } else if (w == "END" && !open.empty() && open.back().word != ".MACRO") {
            close(open.back().line, n - 1);
            open.pop_back();
        } else if (w == ".ENDMACRO") {
            while (!open.empty() && open.back().word != ".MACRO") open.pop_back();
            if (!open.empty()) {
                close(open.back().line, n - 1);
                open.pop_back();
            }
        }
    }
    return out;
}

namespace {

// A statement's words as the examples write them: one blank after the
// first word, ", " between operands, other blanks as written (one each).
std::string statementText(const Tokens& t) {
    std::string s;
    for (std::size_t k = 0; k < t.size(); ++k) {
        if (t[k].kind == Tok::Comma) {
            s += ",";
            continue;
        }
        if (k == 1 || (k > 1 && (t[k - 1].kind == Tok::Comma || t[k].spaceBefore))) s += " ";
        s += t[k].text;
    }
    return s;
}

}  // namespace

// Reformats the whole document in two passes, replacing each line whose text would change. The
// first pass lexes every line and counts where trailing comments start. The second indents blocks
// by 2 under their opener, rebuilds statements with statementText, and aligns trailing comments on
// one column.
json formatting(const Document& doc, const json& params) {
    (void)params;
    const Lines lines(doc.text);
    // Trailing comments go to the column most of them use already, when
    // two or more share one; else to column 29.
    std::map<std::size_t, int> columns;
    std::vector<std::optional<Tokens>> statements(static_cast<std::size_t>(lines.count()));
    std::vector<std::size_t> ends(static_cast<std::size_t>(lines.count()));
    for (int n = 0; n < lines.count(); ++n) {
        std::optional<listing::LexError> error;
        std::size_t end = 0;
        Tokens t = listing::lex(lines.line(n), error, end);
        if (error) continue;
        const std::size_t comment = lines.line(n).find_first_of(";#", end);
        // Only comments that follow a statement count toward the shared column, keyed by byte
        // offset.
        if (!t.empty() && comment != std::string_view::npos) ++columns[comment];
        statements[static_cast<std::size_t>(n)] = std::move(t);
        ends[static_cast<std::size_t>(n)] = end;
    }
    std::size_t commentColumn = 28;
    int most = 1;
    for (const auto& [column, count] : columns) {
        // A column needs at least 2 comments to win, because `most` starts at 1 and must be
        // exceeded. Among tied columns the smallest wins, since the map runs in ascending order.
        // Otherwise offset 28, the 29th column, is kept.
        if (count > most) most = count, commentColumn = column;
    }
    json edits = json::array();
    std::vector<std::pair<std::string, std::size_t>> open;  // word, indentation
    for (int n = 0; n < lines.count(); ++n) {
        const std::string_view line = lines.line(n);
        const std::size_t own = line.find_first_not_of(" \t");
        std::string wanted;
        if (!statements[static_cast<std::size_t>(n)]) {
            // A line the lexer refuses keeps its words; only trailing blanks go.
            wanted = std::string(line.substr(0, line.find_last_not_of(" \t\r\v\f") + 1));
            if (own == std::string_view::npos) wanted.clear();
        } else {
            const Tokens& t = *statements[static_cast<std::size_t>(n)];
            const std::string w = !t.empty() && t[0].kind == Tok::Ident ? listing::upper(t[0].text) : "";
            std::size_t indent = own == std::string_view::npos ? 0 : own;
            const bool closes = w == "END" || w == "ELSE" || w == ".ENDMACRO";
            // A closer sits at its opener's indentation and anything inside a block sits 2 deeper.
            // A line outside every block keeps its own indentation.
            if (closes && !open.empty()) indent = open.back().second;
            else if (!open.empty()) indent = open.back().second + 2;
            // ELSE pops only an IF, then opens its own block at the same indentation for the END
            // that follows.
            if (closes && !open.empty() && (w != "ELSE" || open.back().first == "IF")) open.pop_back();
            if (w == "IF" || w == "WHILE" || w == "LOOP" || w == ".MACRO" || w == "ELSE") open.emplace_back(w == "ELSE" ? "ELSE" : w, indent);
            // On a comment-only line the search starts at the first non-blank; after a statement
            // it starts where lexing ended.
            const std::size_t comment = own == std::string_view::npos ? std::string_view::npos : line.find_first_of(";#", t.empty() ? own : ends[static_cast<std::size_t>(n)]);
            std::string commentText;
            if (comment != std::string_view::npos) {
                commentText = std::string(line.substr(comment));
                commentText.erase(commentText.find_last_not_of(" \t\r\v\f") + 1);
            }
            if (t.empty()) {
                wanted = commentText.empty() ? "" : std::string(indent, ' ') + commentText;
                // Outside any block, a comment-only line keeps its original indentation.
                if (!commentText.empty() && open.empty()) wanted = std::string(line.substr(0, own)) + commentText;
            } else {
                wanted = std::string(indent, ' ') + statementText(t);
                // The comment is padded so it starts at commentColumn, or gets just 2 blanks if
                // the statement comes within 2 of that column. With column 28, "MOV a, b" (8
                // characters) gets 20 blanks, while a 27-character statement gets 2.
                if (!commentText.empty()) wanted += std::string(wanted.size() + 2 <= commentColumn ? commentColumn - wanted.size() : 2, ' ') + commentText;
            }
        }
        if (wanted != line) {
            // The edit replaces the line from character 0 to its end in UTF-16 units, leaving the
            // line break alone.
            edits.push_back({{"range", {{"start", {{"line", n}, {"character", 0}}}, {"end", {{"line", n}, {"character", utf16Column(line, line.size())}}}}},
                             {"newText", wanted}});
        }
    }
    return edits;
}

// Turns each diagnostic in the requested line span whose message holds "; did you mean '" into a
// preferred quick fix. The fix replaces the diagnostic's range with the suggested text.
json codeActions(Workspace& ws, Document& doc, const json& params) {
    json out = json::array();
    if (!params.contains("range") || !params["range"].is_object()) throw std::invalid_argument("missing range");
    const int from = integer(params["range"]["start"], "line");
    const int to = integer(params["range"]["end"], "line");
    const json all = ws.diagnostics(doc)[doc.uri];
    for (const json& d : all) {
        const int line = d["range"]["start"]["line"].get<int>();
        if (line < from || line > to) continue;
        const std::string message = d["message"].get<std::string>();
        const std::string marker = "; did you mean '";
        const std::size_t at = message.find(marker);
        // At least two characters must follow the marker, because the suggestion is taken as what
        // lies between the marker and the message's last two characters. For example, "...; did
        // you mean 'count'?" gives "count".
        if (at == std::string::npos || message.size() < at + marker.size() + 2) continue;
        const std::string replacement = message.substr(at + marker.size(), message.size() - at - marker.size() - 2);
        json edit = {{"changes", {{doc.uri, json::array({{{"range", d["range"]}, {"newText", replacement}}})}}}};
        out.push_back({{"title", "Change to '" + replacement + "'"}, {"kind", "quickfix"}, {"diagnostics", json::array({d})}, {"isPreferred", true}, {"edit", edit}});
    }
    return out;
}

}  // namespace lsp

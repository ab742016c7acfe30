// The listings an editor has open, each with what the assembler made of it,
// and the conversions between the editor's places and the assembler's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "asm/assembler.hpp"

namespace lsp {

using json = nlohmann::json;

// A file path for a file: URI (percent escapes decoded), "" for any other.
std::string pathOfUri(const std::string& uri);
// The file: URI of a path (made absolute).
std::string uriOfPath(const std::string& path);

// The lines of a text: where each begins. A line excludes its "\n" and a "\r" before it.
struct Lines {
    explicit Lines(std::string_view text);
    std::string_view text;
    std::vector<std::size_t> starts;
    int count() const { return static_cast<int>(starts.size()); }
    // Line `n` (0-based), "" past the end.
    std::string_view line(int n) const;
};

// Columns of a line: the editor counts UTF-16 code units, the assembler bytes.
int utf16Column(std::string_view line, std::size_t byte);
std::size_t byteColumn(std::string_view line, int utf16);

struct Document {
    std::string uri;
    std::string path;  // as given to the assembler ("" when not a file)
    std::string text;
    int64_t version = 0;
    Assembled assembled;
    // The text of each file the assembly read, by the name the assembler gave it.
    std::map<std::string, std::string> texts;
    std::vector<std::string> published;  // URIs of included files given diagnostics from here
};

class Workspace {
public:
    Document* find(const std::string& uri);
    Document& open(const std::string& uri, std::string text, int64_t version);
    void close(const std::string& uri);
    // Assembles a document again, its includes read from open documents first.
    void analyse(Document& doc);
    // Open documents that include the file at `path`.
    std::vector<Document*> includers(const std::string& path);

    // The URI of a file the assembler named while assembling `doc`.
    std::string uriOf(const Document& doc, const std::string& file) const;
    // The text of a file an assembly read.
    std::string_view textOf(const Document& doc, const std::string& file) const;

    // Diagnostics to publish for `doc`: URI -> diagnostics.
    std::map<std::string, json> diagnostics(Document& doc);

    const std::map<std::string, std::unique_ptr<Document>>& documents() const { return documents_; }

    // The most statements macro expansions and includes may make in one
    // assembly (the assembler's own cap by default; a fuzzer sets it lower).
    std::size_t maxExpanded = AssembleOptions{}.maxExpanded;

private:
    std::map<std::string, std::unique_ptr<Document>> documents_;
};

// A place of the assembler (1-based line, 1-based byte columns) as an LSP range.
json rangeOf(std::string_view lineText, int line, int column, int endColumn);
// The end (1-based, exclusive) of the word an assembler column points at.
int wordEnd(std::string_view line, int column);

// The requests answered from a document's analysis; each gives the
// "result" of its reply.
json hover(const Workspace& ws, const Document& doc, const json& params);
json definition(const Workspace& ws, const Document& doc, const json& params);
json references(const Workspace& ws, const Document& doc, const json& params);
json prepareRename(const Workspace& ws, const Document& doc, const json& params);
// Throws std::invalid_argument for a new name the language refuses.
json rename(const Workspace& ws, const Document& doc, const json& params);
json documentSymbols(const Workspace& ws, const Document& doc);
json completion(const Workspace& ws, const Document& doc, const json& params);
json signatureHelp(const Workspace& ws, const Document& doc, const json& params);
json semanticTokens(const Workspace& ws, const Document& doc);
json foldingRanges(const Document& doc);
json formatting(const Document& doc, const json& params);
json codeActions(Workspace& ws, Document& doc, const json& params);

// The legend semanticTokens answers in.
json semanticTokensLegend();

}  // namespace lsp

/*
 * Keeps the editor's open listings by URI and turns each assembly into what the protocol needs.
 * open stores a text, analyse assembles it with includes taken from open documents before the disk
 * and records each text read, and diagnostics groups the assembler's messages by file URI, each
 * placed on the word its column names. Between the two sides stand the conversions of file URIs to
 * normalized paths and back, and of 1-based byte columns to 0-based UTF-16 positions.
 */
#include "lsp/workspace.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "asm/lexer.hpp"
#include "asm/source.hpp"

namespace lsp {

namespace fs = std::filesystem;

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string pathOfUri(const std::string& uri) {
    if (uri.rfind("file://", 0) != 0) return "";
    std::string_view rest = std::string_view(uri).substr(7);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return "";
    rest.remove_prefix(slash);  // an authority (host) is dropped
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && hexDigit(rest[i + 1]) >= 0 && hexDigit(rest[i + 2]) >= 0) {
            path += static_cast<char>(hexDigit(rest[i + 1]) * 16 + hexDigit(rest[i + 2]));
            i += 2;
        } else {
            path += rest[i];
        }
    }
    // A decoded %00 would put a NUL in the path, so such a URI gives "".
    if (path.find('\0') != std::string::npos) return "";
    // Normalizing makes a path with "." or ".." segments compare equal to the paths that the
    // loader, includers and uriOf match.
    return fs::path(path).lexically_normal().string();
}

// A relative path is made absolute against the current directory, or rooted at "/" when that
// fails. Each byte outside letters, digits and "/-._~" becomes %XX in uppercase hex: a space
// becomes %20.
std::string uriOfPath(const std::string& path) {
    std::error_code error;
    fs::path absolute = fs::path(path).is_absolute() ? fs::path(path) : fs::absolute(path, error);
    if (error) absolute = fs::path("/") / path;
    const std::string p = absolute.lexically_normal().string();
    std::string uri = "file://";
    for (const char c : p) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", u);
            uri += escaped;
        }
    }
    return uri;
}

// starts[0] is 0 and each '\n' adds the next position, so "a\nb\n" gives {0, 2, 4}: three lines,
// the last one empty. Only a view of the text is kept, so the text must outlive this object.
Lines::Lines(std::string_view t) : text(t) {
    starts.push_back(0);
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\n') starts.push_back(i + 1);
    }
}

std::string_view Lines::line(int n) const {
    if (n < 0 || n >= count()) return {};
    const std::size_t i = static_cast<std::size_t>(n);
    std::size_t end = i + 1 < starts.size() ? starts[i + 1] - 1 : text.size();
    if (end > starts[i] && text[end - 1] == '\r') --end;
    return text.substr(starts[i], end - starts[i]);
}

// Walks UTF-8 by lead byte: a character of one to three bytes is one UTF-16 unit, and one of four
// bytes is two. "é=" up to byte 2 is 1 unit. Bytes past the line's end count one each.
int utf16Column(std::string_view line, std::size_t byte) {
    int units = 0;
    for (std::size_t i = 0; i < line.size() && i < byte;) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        units += length == 4 ? 2 : 1;
        i += length;
    }
    if (byte > line.size()) units += static_cast<int>(byte - line.size());
    return units;
}

// Stops at the first character boundary where the count reaches utf16, so a count inside a
// surrogate pair lands after the whole character.
std::size_t byteColumn(std::string_view line, int utf16) {
    std::size_t i = 0;
    int units = 0;
    while (i < line.size() && units < utf16) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        const std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        units += length == 4 ? 2 : 1;
        i = std::min(line.size(), i + length);
    }
    return i;
}

json rangeOf(std::string_view lineText, int line, int column, int endColumn) {
    const int l = std::max(0, line - 1);
    const std::size_t from = static_cast<std::size_t>(std::max(0, column - 1));
    const std::size_t to = static_cast<std::size_t>(std::max(column, endColumn) - 1);
    return {{"start", {{"line", l}, {"character", utf16Column(lineText, from)}}},
            {"end", {{"line", l}, {"character", utf16Column(lineText, to)}}}};
}

// A quote starts a string that ends just past its closing quote, skipping the character after each
// backslash: in `PRINTS "hi"`, column 8 gives 12. A '.' may only start a word. A column past the
// line gives itself, which makes an empty range.
int wordEnd(std::string_view line, int column) {
    std::size_t i = static_cast<std::size_t>(std::max(1, column) - 1);
    if (i >= line.size()) return column;
    const char c = line[i];
    if (c == '"' || c == '\'') {
        for (std::size_t k = i + 1; k < line.size(); ++k) {
            if (line[k] == '\\') ++k;
            else if (line[k] == c) return static_cast<int>(k) + 2;
        }
        return static_cast<int>(line.size()) + 1;
    }
    if (listing::isWordChar(c) || c == '@' || c == '.') {
        std::size_t k = i + 1;
        while (k < line.size() && (listing::isWordChar(line[k]) || line[k] == '@')) ++k;
        return static_cast<int>(k) + 1;
    }
    return column + 1;
}

Document* Workspace::find(const std::string& uri) {
    const auto found = documents_.find(uri);
    return found == documents_.end() ? nullptr : found->second.get();
}

// An already open URI keeps its Document object, so references to it stay good; its assembly and
// published list stay as they were until analyse and diagnostics run again.
Document& Workspace::open(const std::string& uri, std::string text, int64_t version) {
    auto& slot = documents_[uri];
    if (!slot) slot = std::make_unique<Document>();
    slot->uri = uri;
    slot->path = pathOfUri(uri);
    slot->text = std::move(text);
    slot->version = version;
    return *slot;
}

void Workspace::close(const std::string& uri) { documents_.erase(uri); }

void Workspace::analyse(Document& doc) {
    // texts is rebuilt from scratch on each run, so files that only an earlier assembly read are
    // forgotten.
    doc.texts.clear();
    doc.texts[doc.path] = doc.text;
    AssembleOptions options;
    options.debugInfo = false;
    options.symbols = true;
    options.maxExpanded = maxExpanded;
    // An open document with the asked path supplies its unsaved text, else the disk is read;
    // either way the text is stored in doc.texts for textOf. A failed read returns nullopt with
    // the reason readFromDisk gave.
    options.loader = [this, &doc](const std::string& path, std::string& reason) -> std::optional<std::string> {
        for (const auto& [uri, other] : documents_) {
            if (!other->path.empty() && other->path == path) return doc.texts[path] = other->text;
        }
        std::optional<std::string> text = listing::readFromDisk(path, reason);
        if (text) doc.texts[path] = *text;
        return text;
    };
    doc.assembled = assemble(doc.text, doc.path, options);
}

std::vector<Document*> Workspace::includers(const std::string& path) {
    std::vector<Document*> out;
    if (path.empty()) return out;
    for (auto& [uri, doc] : documents_) {
        const auto& included = doc->assembled.included;
        if (doc->path != path && std::find(included.begin(), included.end(), path) != included.end()) out.push_back(doc.get());
    }
    return out;
}

// An open document's own URI is preferred to one built from the path, so diagnostics reach the
// buffer the editor holds.
std::string Workspace::uriOf(const Document& doc, const std::string& file) const {
    if (file == doc.path) return doc.uri;
    for (const auto& [uri, other] : documents_) {
        if (!other->path.empty() && other->path == file) return uri;
    }
    return uriOfPath(file);
}

std::string_view Workspace::textOf(const Document& doc, const std::string& file) const {
    const auto found = doc.texts.find(file);
    // The view points into doc.texts and stays good until the next analyse.
    return found == doc.texts.end() ? std::string_view{} : std::string_view(found->second);
}

std::map<std::string, json> Workspace::diagnostics(Document& doc) {
    std::map<std::string, json> out;
    // Each URI published to by the last call that is no longer open starts with an empty list, so
    // the editor clears those diagnostics.
    out[doc.uri] = json::array();
    for (const std::string& uri : doc.published) {
        if (!find(uri)) out[uri] = json::array();
    }
    // Each file is split into lines once per call; for a file the assembly did not read, columns
    // still map one unit per byte.
    std::map<std::string, Lines> lines;
    auto lineOf = [&](const std::string& file, int line) {
        auto found = lines.find(file);
        if (found == lines.end()) found = lines.emplace(file, Lines(textOf(doc, file))).first;
        return found->second.line(line - 1);
    };
    auto place = [&](const std::string& file, int line, int column) {
        const std::string_view text = lineOf(file, line);
        return rangeOf(text, line, column, wordEnd(text, column));
    };
    for (const AsmError& d : diagnosticsInOrder(doc.assembled)) {
        std::string message = d.message;
        json related = json::array();
        for (const AsmNote& n : d.notes) {
            related.push_back({{"location", {{"uri", uriOf(doc, n.file)}, {"range", place(n.file, n.line, n.column)}}}, {"message", n.message}});
        }
        const int severity = d.severity == Severity::Error ? 1 : 2;
        json diagnostic = {{"range", place(d.file, d.line, d.column)}, {"severity", severity}, {"source", "b21asm"}, {"message", message}};
        if (!related.empty()) diagnostic["relatedInformation"] = related;
        const std::string uri = uriOf(doc, d.file);
        // An open included file has diagnostics of its own: only those made here reach closed ones.
        const Document* other = uri == doc.uri ? nullptr : find(uri);
        if (!other) out[uri].push_back(diagnostic);
        if (d.file != doc.path) {
            // Said in the listing too, on the outermost line that led there.
            for (auto n = d.notes.rbegin(); n != d.notes.rend(); ++n) {
                // Scanning from the last note, the first note in the listing itself is used; with
                // no such note, the listing gets no extra diagnostic.
                if (n->file != doc.path) continue;
                json here = {{"range", place(n->file, n->line, n->column)}, {"severity", severity}, {"source", "b21asm"},
                             {"message", d.message + " (in " + (d.file.empty() ? "<stdin>" : d.file) + ":" + std::to_string(d.line) + ")"},
                             {"relatedInformation", json::array({{{"location", {{"uri", uri}, {"range", place(d.file, d.line, d.column)}}}, {"message", d.message}}})}};
                out[doc.uri].push_back(here);
                break;
            }
        }
    }
    // Only other URIs that received diagnostics are kept: after an error in a closed lib.b21 the
    // list holds that URI, and once the error is fixed the next call sends it an empty list and
    // drops it.
    doc.published.clear();
    for (const auto& [uri, list] : out) {
        if (uri != doc.uri && !list.empty()) doc.published.push_back(uri);
    }
    return out;
}

}  // namespace lsp

/*
 * Turns each JSON-RPC message body into the messages to send back. handle parses and checks a
 * message, then routes a request to request, whose result or thrown error becomes the reply. It
 * routes a notification to notification, which never gets a reply. Both may append diagnostics
 * notifications to out, and a reply is inserted ahead of them. initialized_ and shutdown_ gate the
 * work: initialize must come first, requests after shutdown are refused, and exit only sets
 * exited_.
 */
#include "lsp/server.hpp"

#include <stdexcept>

namespace lsp {

namespace {

// JSON-RPC's error codes, and the protocol's own.
constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int INVALID_PARAMS = -32602;
constexpr int INTERNAL_ERROR = -32603;
constexpr int SERVER_NOT_INITIALIZED = -32002;
constexpr int REQUEST_FAILED = -32803;

// Thrown while handling a message and caught in handle, which turns it into an error reply with
// this code; when thrown for a notification it produces no output.
struct RpcError {
    int code;
    std::string message;
};

// The replace handler makes dump substitute invalid UTF-8, such as in an echoed uri or method
// name, instead of throwing.
std::string errorReply(const json& id, int code, const std::string& message) {
    return json({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}}).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Returns a reference into object, valid only as long as object is; a non-object, a missing key or
// a non-string value throws INVALID_PARAMS.
const std::string& textOf(const json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) throw RpcError{INVALID_PARAMS, "'" + std::string(key) + "' must be a string"};
    return object[key].get_ref<const std::string&>();
}

// A change kind of 1 is full sync, the only kind didChange applies.
json capabilities() {
    return {
        {"textDocumentSync", {{"openClose", true}, {"change", 1}}},
        {"hoverProvider", true},
        {"definitionProvider", true},
        {"referencesProvider", true},
        {"renameProvider", {{"prepareProvider", true}}},
        {"documentSymbolProvider", true},
        {"completionProvider", {{"triggerCharacters", {"@", "."}}}},
        {"signatureHelpProvider", {{"triggerCharacters", {" ", ","}}}},
        {"semanticTokensProvider", {{"legend", semanticTokensLegend()}, {"full", true}}},
        {"foldingRangeProvider", true},
        {"documentFormattingProvider", true},
        {"codeActionProvider", {{"codeActionKinds", {"quickfix"}}}},
    };
}

}  // namespace

// Reports a framing error; the id is null because no request could be read.
std::string Server::transportError(const std::string& reason) const { return errorReply(nullptr, PARSE_ERROR, reason); }

std::vector<std::string> Server::handle(std::string_view body) {
    std::vector<std::string> out;
    // With exceptions turned off, bad JSON yields a discarded value instead of throwing.
    const json message = json::parse(body, nullptr, false);
    if (message.is_discarded()) {
        out.push_back(errorReply(nullptr, PARSE_ERROR, "the message is not JSON"));
        return out;
    }
    if (message.is_array()) {  // a batch: not part of the protocol
        out.push_back(errorReply(nullptr, INVALID_REQUEST, "batches are not supported"));
        return out;
    }
    const bool hasId = message.is_object() && message.contains("id");
    // An id that is neither an integer nor a string, an explicit null included, becomes null; with
    // hasId set, the check below then refuses the message.
    const json id = hasId && (message["id"].is_number_integer() || message["id"].is_string()) ? message["id"] : json(nullptr);
    if (!message.is_object() || !message.contains("method") || !message["method"].is_string() || (hasId && id.is_null())) {
        // A reply to something the server never asked is dropped; anything else is refused.
        if (message.is_object() && hasId && !message.contains("method") && (message.contains("result") || message.contains("error"))) return out;
        out.push_back(errorReply(id, INVALID_REQUEST, "not a JSON-RPC request or notification"));
        return out;
    }
    const std::string& method = message["method"].get_ref<const std::string&>();
    // Missing params default to an empty object so handlers can test for keys.
    const json params = message.contains("params") ? message["params"] : json::object();
    try {
        // A message without an id is a notification; whatever it throws is caught below but
        // produces nothing, as each catch tests hasId.
        if (!hasId) {
            notification(method, params, out);
            return out;
        }
        json result = request(method, params, out);
        // The reply goes first, ahead of any notifications the request added to out.
        out.insert(out.begin(), dump({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}));
    } catch (const RpcError& e) {
        if (hasId) out.insert(out.begin(), errorReply(id, e.code, e.message));
    } catch (const std::invalid_argument& e) {
        // A std::invalid_argument from a handler becomes REQUEST_FAILED for rename and
        // INVALID_PARAMS for any other method.
        if (hasId) out.insert(out.begin(), errorReply(id, method == "textDocument/rename" ? REQUEST_FAILED : INVALID_PARAMS, e.what()));
    } catch (const std::exception& e) {
        if (hasId) out.insert(out.begin(), errorReply(id, INTERNAL_ERROR, e.what()));
    }
    return out;
}

// Finds the open document named by params.textDocument.uri; a missing field or a document that is
// not open throws INVALID_PARAMS.
Document& Server::document(const json& params) {
    if (!params.is_object() || !params.contains("textDocument")) throw RpcError{INVALID_PARAMS, "missing textDocument"};
    const std::string& uri = textOf(params["textDocument"], "uri");
    Document* doc = workspace_.find(uri);
    if (!doc) throw RpcError{INVALID_PARAMS, "document not open: " + uri};
    return *doc;
}

json Server::request(const std::string& method, const json& params, std::vector<std::string>& out) {
    if (method == "initialize") {
        // Accepted only once; a second initialize is refused, even after shutdown.
        if (initialized_) throw RpcError{INVALID_REQUEST, "initialize was sent twice"};
        initialized_ = true;
        return {{"capabilities", capabilities()}, {"serverInfo", {{"name", "b21lsp"}, {"version", "1.0.0"}}}};
    }
    // Because of this order, every request before initialize gets SERVER_NOT_INITIALIZED, and
    // every request after shutdown gets INVALID_REQUEST, a second shutdown included.
    if (!initialized_) throw RpcError{SERVER_NOT_INITIALIZED, "initialize first"};
    if (shutdown_) throw RpcError{INVALID_REQUEST, "the server is shut down"};
    if (method == "shutdown") {
        shutdown_ = true;
        return nullptr;
    }
    if (method == "textDocument/hover") return hover(workspace_, document(params), params);
    if (method == "textDocument/definition") return definition(workspace_, document(params), params);
    if (method == "textDocument/references") return references(workspace_, document(params), params);
    if (method == "textDocument/prepareRename") return prepareRename(workspace_, document(params), params);
    if (method == "textDocument/rename") return rename(workspace_, document(params), params);
    if (method == "textDocument/documentSymbol") return documentSymbols(workspace_, document(params));
    if (method == "textDocument/completion") return completion(workspace_, document(params), params);
    if (method == "textDocument/signatureHelp") return signatureHelp(workspace_, document(params), params);
    if (method == "textDocument/semanticTokens/full") return semanticTokens(workspace_, document(params));
    if (method == "textDocument/foldingRange") return foldingRanges(document(params));
    if (method == "textDocument/formatting") return formatting(document(params), params);
    if (method == "textDocument/codeAction") return codeActions(workspace_, document(params), params);
    (void)out;
    throw RpcError{METHOD_NOT_FOUND, "unknown method: " + method};
}

void Server::notification(const std::string& method, const json& params, std::vector<std::string>& out) {
    // exit is honoured in any state, before initialize or after shutdown.
    if (method == "exit") {
        exited_ = true;
        return;
    }
    if (!initialized_ || shutdown_) return;  // notifications before initialize are dropped
    if (method == "textDocument/didOpen") {
        if (!params.is_object() || !params.contains("textDocument")) return;
        const json& item = params["textDocument"];
        const std::string& uri = textOf(item, "uri");
        const std::string& text = textOf(item, "text");
        // A missing or non-integer version is stored as 0.
        const int64_t version = item.contains("version") && item["version"].is_number_integer() ? item["version"].get<int64_t>() : 0;
        changed(workspace_.open(uri, text, version), out);
    } else if (method == "textDocument/didChange") {
        // Looked up before contentChanges is checked, so a change to a document that is not open
        // throws and, being a notification, yields nothing.
        Document& doc = document(params);
        if (!params.contains("contentChanges") || !params["contentChanges"].is_array()) return;
        bool any = false;
        for (const json& change : params["contentChanges"]) {
            // Full sync: each change holds the whole text; the last one counts.
            if (change.is_object() && change.contains("text") && change["text"].is_string() && !change.contains("range")) {
                doc.text = change["text"].get<std::string>();
                any = true;
            }
        }
        const json& item = params["textDocument"];
        // The version is taken even when no change carried text, but diagnostics are republished
        // only when text was replaced.
        if (item.contains("version") && item["version"].is_number_integer()) doc.version = item["version"].get<int64_t>();
        if (any) changed(doc, out);
    } else if (method == "textDocument/didClose") {
        Document& doc = document(params);
        // uri, path and the published list are copied before close, so nothing below reads doc
        // after it.
        const std::string uri = doc.uri;
        const std::string path = doc.path;
        std::vector<std::string> cleared = doc.published;
        cleared.push_back(uri);
        workspace_.close(uri);
        // Each uri the document had published diagnostics for, plus its own, gets an empty list,
        // unless that uri still names an open document.
        for (const std::string& u : cleared) {
            if (!workspace_.find(u)) out.push_back(dump({{"jsonrpc", "2.0"}, {"method", "textDocument/publishDiagnostics"}, {"params", {{"uri", u}, {"diagnostics", json::array()}}}}));
        }
        // Those that include it now read it from disk.
        for (Document* other : workspace_.includers(path)) {
            workspace_.analyse(*other);
            publish(*other, out);
        }
    }
}

// Reanalyses doc, then each document workspace_.includers returns for its path, publishing the
// diagnostics of each right after analysing it.
void Server::changed(Document& doc, std::vector<std::string>& out) {
    workspace_.analyse(doc);
    publish(doc, out);
    for (Document* other : workspace_.includers(doc.path)) {
        workspace_.analyse(*other);
        publish(*other, out);
    }
}

// Sends one publishDiagnostics per uri that workspace_.diagnostics returns for doc; only doc's own
// uri carries its version.
void Server::publish(Document& doc, std::vector<std::string>& out) {
    for (auto& [uri, list] : workspace_.diagnostics(doc)) {
        json params = {{"uri", uri}, {"diagnostics", list}};
        if (uri == doc.uri) params["version"] = doc.version;
        out.push_back(dump({{"jsonrpc", "2.0"}, {"method", "textDocument/publishDiagnostics"}, {"params", params}}));
    }
}

}  // namespace lsp

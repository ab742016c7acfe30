// libFuzzer target: the bytes are an editor's session with the language
// server: two listings (one may include the other) opened, edited at random
// places with random text, and every request asked at random positions,
// mixed with raw messages and raw transport bytes. The server must never
// crash, leak or hang; every message it sends is JSON, and each request
// gets exactly one reply, with its id.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "lsp/framing.hpp"
#include "lsp/server.hpp"

namespace {

using json = nlohmann::json;

void expect(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

const char* const URIS[] = {"file:///b21lsp-fuzz/main.asm", "file:///b21lsp-fuzz/lib.asm"};

const char* const REQUESTS[] = {
    "textDocument/hover",        "textDocument/definition",     "textDocument/references",         "textDocument/prepareRename",
    "textDocument/rename",       "textDocument/documentSymbol", "textDocument/completion",         "textDocument/signatureHelp",
    "textDocument/semanticTokens/full", "textDocument/foldingRange", "textDocument/formatting", "textDocument/codeAction",
};

// Sends one message; checks what comes back.
void send(lsp::Server& server, const json& message) {
    const std::string body = message.dump(-1, ' ', false, json::error_handler_t::replace);
    int replies = 0;
    for (const std::string& out : server.handle(body)) {
        const json reply = json::parse(out, nullptr, false);
        expect(!reply.is_discarded(), "the server sent something that is not JSON");
        if (reply.contains("id")) {
            ++replies;
            expect(reply["id"] == message["id"], "a reply with another id");
        }
    }
    expect(replies == (message.contains("id") ? 1 : 0), "not exactly one reply per request");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    lsp::Server server;
    server.workspace().maxExpanded = 1 << 14;
    send(server, {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", json::object()}});
    std::string texts[2] = {".include \"lib.asm\"\n" + input.ConsumeRandomLengthString(2000), input.ConsumeRandomLengthString(500)};
    for (int d = 0; d < 2; ++d) {
        send(server, {{"jsonrpc", "2.0"}, {"method", "textDocument/didOpen"},
                      {"params", {{"textDocument", {{"uri", URIS[d]}, {"languageId", "b21"}, {"version", 1}, {"text", texts[d]}}}}}});
    }
    lsp::FrameReader reader;
    int id = 1;
    for (int step = 0; step < 64 && input.remaining_bytes() > 0; ++step) {
        const int d = input.ConsumeIntegralInRange(0, 1);
        std::string& text = texts[d];
        const json doc = {{"uri", URIS[d]}};
        const json position = {{"line", input.ConsumeIntegralInRange(-1, 40)}, {"character", input.ConsumeIntegralInRange(-1, 120)}};
        switch (input.ConsumeIntegralInRange(0, 5)) {
            case 0: {  // an edit somewhere: a few bytes out, a few in
                const std::size_t at = input.ConsumeIntegralInRange<std::size_t>(0, text.size());
                const std::size_t cut = input.ConsumeIntegralInRange<std::size_t>(0, text.size() - at);
                text.replace(at, cut, input.ConsumeRandomLengthString(40));
                send(server, {{"jsonrpc", "2.0"}, {"method", "textDocument/didChange"},
                              {"params", {{"textDocument", {{"uri", URIS[d]}, {"version", step + 2}}}, {"contentChanges", {{{"text", text}}}}}}});
                break;
            }
            case 1:
            case 2:
            case 3: {  // a request, with the parameters it expects
                const char* method = REQUESTS[input.ConsumeIntegralInRange<std::size_t>(0, std::size(REQUESTS) - 1)];
                json params = {{"textDocument", doc}, {"position", position}, {"newName", input.ConsumeRandomLengthString(12)},
                               {"context", {{"includeDeclaration", input.ConsumeBool()}, {"diagnostics", json::array()}}},
                               {"range", {{"start", position}, {"end", {{"line", input.ConsumeIntegralInRange(-1, 40)}, {"character", 0}}}}},
                               {"options", {{"tabSize", 2}, {"insertSpaces", true}}}};
                if (input.ConsumeBool()) params.erase(input.ConsumeBool() ? "position" : "textDocument");
                send(server, {{"jsonrpc", "2.0"}, {"id", id++}, {"method", method}, {"params", params}});
                break;
            }
            case 4: {  // a raw message, whatever it holds
                const std::string body = input.ConsumeRandomLengthString(200);
                for (const std::string& out : server.handle(body)) expect(!json::parse(out, nullptr, false).is_discarded(), "not JSON after a raw message");
                break;
            }
            case 5: {  // raw transport bytes
                reader.feed(input.ConsumeRandomLengthString(200));
                while (std::optional<lsp::Frame> frame = reader.next()) {
                    for (const std::string& out : frame->error.empty() ? server.handle(frame->body) : std::vector<std::string>{server.transportError(frame->error)}) {
                        expect(!json::parse(out, nullptr, false).is_discarded(), "not JSON after transport bytes");
                    }
                }
                break;
            }
        }
        if (server.exited()) break;
    }
    return 0;
}

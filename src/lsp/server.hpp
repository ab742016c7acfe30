// A language server for listings: answers each JSON-RPC message of the
// Language Server Protocol with the messages to send back. It reads and
// writes nothing itself; b21lsp's main moves the bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lsp/workspace.hpp"

namespace lsp {

class Server {
public:
    // The messages (JSON bodies, unframed) that one message asks to send:
    // its reply, and diagnostics published after an edit.
    std::vector<std::string> handle(std::string_view body);
    // The reply to a header block the transport refused.
    std::string transportError(const std::string& reason) const;

    // After the "exit" notification: the server is done, with this status
    // (0 when "shutdown" came first, as the protocol asks).
    bool exited() const { return exited_; }
    int exitStatus() const { return shutdown_ ? 0 : 1; }

    Workspace& workspace() { return workspace_; }

private:
    Workspace workspace_;
    bool initialized_ = false;
    bool shutdown_ = false;
    bool exited_ = false;

    json request(const std::string& method, const json& params, std::vector<std::string>& out);
    void notification(const std::string& method, const json& params, std::vector<std::string>& out);
    void publish(Document& doc, std::vector<std::string>& out);
    void changed(Document& doc, std::vector<std::string>& out);
    Document& document(const json& params);
};

}  // namespace lsp

// The transport of the Language Server Protocol: messages framed by a
// "Content-Length: N" header block and N bytes of JSON.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lsp {

// One message read from the stream, or why a header block was refused.
struct Frame {
    std::string body;
    std::string error;  // non-empty: no body; the reader has skipped what it refused
};

// Cuts a byte stream into message bodies, whatever pieces it comes in.
class FrameReader {
public:
    // The largest body accepted; a larger one is skipped and reported.
    static constexpr std::size_t MAX_BODY = std::size_t{64} << 20;
    // The longest header block accepted.
    static constexpr std::size_t MAX_HEADER = 8192;

    void feed(std::string_view bytes);
    // The next whole message, if the bytes fed so far hold one.
    std::optional<Frame> next();

private:
    std::string buffer_;
    std::size_t skip_ = 0;  // bytes of a refused body still to drop
};

// A body with its header block, ready to write.
std::string frame(std::string_view body);

}  // namespace lsp

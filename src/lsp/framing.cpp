/*
 * Cuts an incoming byte stream into message bodies and frames outgoing ones. feed adds bytes to a
 * buffer, first discarding any bytes still owed to a refused body. next is then called until it
 * returns nothing, each time removing one header block and its body from the front of the buffer.
 * A refused header block comes back as a Frame carrying an error, and reading resumes after it.
 */
#include "lsp/framing.hpp"

#include <algorithm>
#include <cctype>

namespace lsp {

namespace {

// Lowercases so header names match in any case; the unsigned char cast keeps tolower defined for
// bytes above 127.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The Content-Length of a header block, if it gives exactly one valid length.
std::optional<std::size_t> contentLength(std::string_view headers) {
    // Stays empty until a Content-Length line is seen, so a block without one, or an empty block,
    // yields nothing.
    std::optional<std::size_t> length;
    while (!headers.empty()) {
        const std::size_t end = headers.find("\r\n");
        const std::string_view line = headers.substr(0, end);
        headers = end == std::string_view::npos ? std::string_view{} : headers.substr(end + 2);
        const std::size_t colon = line.find(':');
        // A single line without a colon refuses the whole block.
        if (colon == std::string_view::npos) return std::nullopt;
        if (lower(line.substr(0, colon)) != "content-length") continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        // Refuses an empty value, a second Content-Length and more than 18 digits; that limit
        // keeps the sum below the maximum of a 64-bit size_t.
        if (value.empty() || value.size() > 18 || length) return std::nullopt;
        std::size_t n = 0;
        for (const char c : value) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<std::size_t>(c - '0');
        }
        length = n;
    }
    return length;
}

}  // namespace

void FrameReader::feed(std::string_view bytes) {
    if (skip_ > 0) {
        const std::size_t dropped = std::min(skip_, bytes.size());
        skip_ -= dropped;
        bytes.remove_prefix(dropped);
    }
    buffer_.append(bytes);
}

std::optional<Frame> FrameReader::next() {
    if (skip_ > 0) return std::nullopt;
    const std::size_t end = buffer_.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (buffer_.size() <= MAX_HEADER) return std::nullopt;
        // No header block ends within the limit: drop all but a tail that may begin one.
        buffer_.erase(0, buffer_.size() - 3);
        return Frame{"", "header block too long"};
    }
    const std::optional<std::size_t> length = contentLength(std::string_view(buffer_).substr(0, end));
    if (!length) {
        buffer_.erase(0, end + 4);
        return Frame{"", "header block without a valid Content-Length"};
    }
    if (*length > MAX_BODY) {
        buffer_.erase(0, end + 4);
        // For a 100 MB length with 1 MB of body buffered, 1 MB is dropped now and skip_ becomes 99
        // MB for feed to discard.
        const std::size_t dropped = std::min(*length, buffer_.size());
        buffer_.erase(0, dropped);
        skip_ = *length - dropped;
        return Frame{"", "message of " + std::to_string(*length) + " bytes is too large"};
    }
    // Waits for more bytes until the whole body is buffered.
    if (buffer_.size() - (end + 4) < *length) return std::nullopt;
    Frame f{buffer_.substr(end + 4, *length), ""};
    buffer_.erase(0, end + 4 + *length);
    return f;
}

std::string frame(std::string_view body) {
    std::string out = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out.append(body);
    return out;
}

}  // namespace lsp

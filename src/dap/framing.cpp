/*
 * Splits a byte stream into Debug Adapter Protocol message bodies and frames outgoing ones.
 * MessageReader::feed only appends to the buffer. next() looks for the blank line that ends a
 * header block and reads Content-Length with contentLength(). It removes a header and its body
 * from the buffer only once the whole body has arrived, so a message split over several feeds
 * comes out of the first next() after its last byte.
 */
#include "dap/framing.hpp"

#include <cctype>

#include "support/text.hpp"

namespace {

// The largest Content-Length accepted, 2^26 bytes; it is passed to parseDecimal as the upper
// bound.
constexpr std::size_t MOST = std::size_t{1} << 26;  // no editor sends a message of 64 MiB

// Content-Length's value in a header block, or nothing.
std::optional<uint64_t> contentLength(std::string_view headers) {
    // Header lines are split on CRLF, and a line without a colon is skipped. Names are compared
    // ignoring case and surrounding blanks, so ' content-LENGTH : 12' counts. The first such
    // header decides, even if its value does not parse.
    std::size_t at = 0;
    while (at < headers.size()) {
        std::size_t end = headers.find("\r\n", at);
        if (end == std::string_view::npos) end = headers.size();
        const std::string_view line = headers.substr(at, end - at);
        at = end + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(trim(line.substr(0, colon)));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "content-length") return parseDecimal(trim(line.substr(colon + 1)), MOST);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> MessageReader::next(std::string& error) {
    for (;;) {
        // Headers end at the first CRLF CRLF, and `blank` is where that starts, so the body starts
        // at blank + 4.
        const std::size_t blank = buffer_.find("\r\n\r\n");
        if (blank == std::string::npos) {
            // Without that end, a buffer over 64 KiB is dropped whole. `error` is set while
            // nullopt is returned, so a caller must check `error` as well as the result.
            if (buffer_.size() > 65536) {  // headers never run this long
                error = "a header block without its end";
                buffer_.clear();
            }
            return std::nullopt;
        }
        const std::optional<uint64_t> length = contentLength(std::string_view(buffer_).substr(0, blank));
        if (!length) {
            error = "a message without a Content-Length of at most " + std::to_string(MOST) + " bytes";
            buffer_.erase(0, blank + 4);
            continue;
        }
        // An incomplete body leaves the buffer as it is until the next feed.
        if (buffer_.size() - blank - 4 < *length) return std::nullopt;
        std::string body = buffer_.substr(blank + 4, *length);
        buffer_.erase(0, blank + 4 + *length);
        return body;
    }
}

std::string framed(std::string_view json) {
    return "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + std::string(json);
}

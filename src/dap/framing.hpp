// The Debug Adapter Protocol's framing: each message a header block
// ("Content-Length: N", a blank line) and N bytes of JSON.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class MessageReader {
public:
    // Takes bytes as they arrive.
    void feed(std::string_view bytes) { buffer_.append(bytes); }
    // The next whole message, if one has arrived. A header block without a
    // usable Content-Length is dropped, with `error` saying why.
    std::optional<std::string> next(std::string& error);

private:
    std::string buffer_;
};

// A message framed for sending.
std::string framed(std::string_view json);

/*
 * Helpers that read source text: the offset where each line starts, the first non-blank column of
 * a line, loading a file from disk with a readable reason when that fails, and dropping a leading
 * UTF-8 byte-order mark.
 */
#include "asm/source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace listing {

// One start per line, the first always 0; a text ending in a newline gets a last, empty line
// starting at its size, so "a\nb" and "a\n" both give {0, 2} and an empty text gives {0}.
std::vector<std::size_t> lineStarts(std::string_view text) {
    std::vector<std::size_t> starts;
    starts.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    std::size_t at = 0;
    for (;;) {
        starts.push_back(at);
        const std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return starts;
}

// Where the words of a line begin (1-based), 0 for a blank line.
int firstColumn(std::string_view line) {
    const std::size_t i = line.find_first_not_of(" \t\r\v\f");
    return i == std::string_view::npos ? 0 : static_cast<int>(i) + 1;
}

// The file's kind is checked before opening, so a missing path, a directory or a special file each
// gets its own reason instead of whatever fopen would set.
std::optional<std::string> readFromDisk(const std::string& path, std::string& reason) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        reason = "No such file or directory";
        return std::nullopt;
    }
    if (fs::is_directory(status)) {
        reason = "Is a directory";
        return std::nullopt;
    }
    if (!fs::is_regular_file(status)) {
        reason = "not a regular file";
        return std::nullopt;
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        reason = std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    const bool failed = std::ferror(f);
    std::fclose(f);
    if (failed) {
        reason = "read error";
        return std::nullopt;
    }
    return text;
}

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

std::string_view withoutByteOrderMark(std::string_view text) {
    if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
    return text;
}

}  // namespace listing

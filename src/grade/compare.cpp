#include "grade/compare.hpp"

#include <regex.h>

#include <algorithm>
#include <vector>

#include "support/text.hpp"

namespace grade {

std::string trimmed(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::size_t keep = end;
        while (keep > start && (text[keep - 1] == ' ' || text[keep - 1] == '\t' || text[keep - 1] == '\r')) --keep;
        out.append(text.substr(start, keep - start));
        if (last) break;
        out.push_back('\n');
        start = end + 1;
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

bool outputMatches(Match match, const std::string& expected, std::string_view actual) {
    switch (match) {
    case Match::None:
        return true;
    case Match::Exact:
        return expected == actual;
    case Match::Trimmed:
        return trimmed(expected) == trimmed(actual);
    case Match::Regex: {
        // POSIX matching (glibc) works without recursion, so that a long
        // output cannot exhaust the stack; REG_STARTEND lets it hold NULs.
        regex_t compiled;
        if (::regcomp(&compiled, ("^(" + expected + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
#ifdef REG_STARTEND
        regmatch_t whole[1];
        whole[0].rm_so = 0;
        whole[0].rm_eo = static_cast<regoff_t>(actual.size());
        const int found = ::regexec(&compiled, actual.data(), 1, whole, REG_STARTEND);
#else
        // (a C library without REG_STARTEND, as in WebAssembly: an output
        // holding a NUL byte matches nothing)
        const std::string text(actual);
        const int found = text.find('\0') != std::string::npos ? REG_NOMATCH : ::regexec(&compiled, text.c_str(), 0, nullptr, 0);
#endif
        ::regfree(&compiled);
        return found == 0;
    }
    }
    return false;
}

int64_t firstDifference(std::string_view expected, std::string_view actual) {
    const auto [e, a] = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
    if (e == expected.end() && a == actual.end()) return -1;
    return e - expected.begin();
}

std::string visible(std::string_view bytes) { return escaped(bytes, Escape::Visible); }

namespace {

struct Line {
    std::string_view text;  // without its line end
    bool ended;             // a line feed followed it
    bool operator==(const Line&) const = default;
};

std::vector<Line> splitLines(std::string_view s) {
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < s.size()) {
        const std::size_t end = s.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back({s.substr(start), false});
            break;
        }
        lines.push_back({s.substr(start, end - start), true});
        start = end + 1;
    }
    return lines;
}

enum class Op : char { Same = ' ', Gone = '-', Added = '+' };

// The edit script between the middle parts a[lo..] and b[lo..] (their common
// ends already taken off): a longest common subsequence while the table is
// of reasonable size, else every line of one replaced by every line of the other.
std::vector<std::pair<Op, const Line*>> editScript(const std::vector<Line>& a, const std::vector<Line>& b) {
    std::size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
    std::size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
    std::vector<std::pair<Op, const Line*>> script;
    for (std::size_t i = 0; i < head; ++i) script.push_back({Op::Same, &a[i]});
    const std::size_t n = a.size() - head - tail, m = b.size() - head - tail;
    constexpr std::size_t MOST_CELLS = 4'000'000;
    if (n > 0 && m > 0 && (n + 1) * (m + 1) <= MOST_CELLS) {
        std::vector<uint32_t> lcs((n + 1) * (m + 1), 0);
        const auto at = [&](std::size_t i, std::size_t j) -> uint32_t& { return lcs[i * (m + 1) + j]; };
        for (std::size_t i = n; i-- > 0;)
            for (std::size_t j = m; j-- > 0;)
                at(i, j) = a[head + i] == b[head + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
        std::size_t i = 0, j = 0;
        while (i < n || j < m) {
            if (i < n && j < m && a[head + i] == b[head + j]) {
                script.push_back({Op::Same, &a[head + i]});
                ++i, ++j;
            } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
                script.push_back({Op::Gone, &a[head + i++]});  // removals first, as diff writes them
            } else {
                script.push_back({Op::Added, &b[head + j++]});
            }
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) script.push_back({Op::Gone, &a[head + i]});
        for (std::size_t j = 0; j < m; ++j) script.push_back({Op::Added, &b[head + j]});
    }
    for (std::size_t i = a.size() - tail; i < a.size(); ++i) script.push_back({Op::Same, &a[i]});
    return script;
}

std::string range(std::size_t start, std::size_t count) {
    // As diff -u writes it: a hunk of no lines names the line before it.
    if (count == 1) return std::to_string(start + 1);
    return std::to_string(count == 0 ? start : start + 1) + "," + std::to_string(count);
}

}  // namespace

std::string unifiedDiff(std::string_view expected, std::string_view actual) {
    if (expected == actual) return "";
    const std::vector<Line> a = splitLines(expected), b = splitLines(actual);
    const auto script = editScript(a, b);
    constexpr std::size_t CONTEXT = 3;
    std::string out = "--- expected\n+++ actual\n";
    std::size_t k = 0;
    // Positions in a and b of each entry of the script.
    std::vector<std::size_t> inA(script.size() + 1), inB(script.size() + 1);
    for (std::size_t i = 0; i < script.size(); ++i) {
        inA[i + 1] = inA[i] + (script[i].first != Op::Added);
        inB[i + 1] = inB[i] + (script[i].first != Op::Gone);
    }
    while (k < script.size()) {
        if (script[k].first == Op::Same) {
            ++k;
            continue;
        }
        // A hunk: from CONTEXT lines before this change to CONTEXT lines
        // after the last change that lies within 2 * CONTEXT of the next.
        const std::size_t begin = k >= CONTEXT ? k - CONTEXT : 0;
        std::size_t end = k;
        std::size_t same = 0;
        for (std::size_t i = k; i < script.size(); ++i) {
            if (script[i].first == Op::Same) {
                if (++same > 2 * CONTEXT) break;
            } else {
                same = 0;
                end = i + 1;
            }
        }
        end = std::min(script.size(), end + CONTEXT);
        out += "@@ -" + range(inA[begin], inA[end] - inA[begin]) + " +" + range(inB[begin], inB[end] - inB[begin]) + " @@\n";
        for (std::size_t i = begin; i < end; ++i) {
            out.push_back(static_cast<char>(script[i].first));
            out.append(script[i].second->text);
            out.push_back('\n');
            if (!script[i].second->ended) out += "\\ No newline at end of file\n";
        }
        k = end;
    }
    return out;
}

}  // namespace grade

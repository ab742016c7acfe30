#include "asm/diagnostics.hpp"

#include <algorithm>

#include "asm/lexer.hpp"

namespace listing {

namespace {

std::size_t distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

// "; did you mean 'X'?" for the nearest candidate, when one is near enough.
std::string suggestion(const std::string& word, const std::vector<std::string>& candidates) {
    if (word.size() > 64) return "";
    std::string best;
    std::size_t bestDistance = std::max<std::size_t>(1, std::min<std::size_t>(2, word.size() / 3));
    for (const std::string& c : candidates) {
        const std::size_t d = distance(upper(word), upper(c));
        if (d <= bestDistance && (best.empty() || d < bestDistance)) best = c, bestDistance = d;
    }
    return best.empty() ? "" : "; did you mean '" + best + "'?";
}

void DiagnosticSink::report(AsmError diagnostic) {
    (diagnostic.severity == Severity::Error ? errors_ : warnings_).push_back(std::move(diagnostic));
}

namespace {

// In the order of the statements they concern, then of their columns;
// those at one place keep the order they were found in.
void sortByPlace(std::vector<AsmError>& list) {
    std::stable_sort(list.begin(), list.end(), [](const AsmError& x, const AsmError& y) {
        return x.order != y.order ? x.order < y.order : x.column < y.column;
    });
}

}  // namespace

void DiagnosticSink::moveInto(std::vector<AsmError>& errors, std::vector<AsmError>& warnings) {
    sortByPlace(errors_);
    sortByPlace(warnings_);
    errors = std::move(errors_);
    warnings = std::move(warnings_);
    errors_.clear();
    warnings_.clear();
}

}  // namespace listing

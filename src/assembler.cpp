/*
 * Turns a listing into a string of 0/1 digits plus debug information, in passes that share the
 * Assembler's maps. readLines tokenizes each non-blank line. collectNames reads every .cell and
 * then gathers label names and the numeric keys in use. assignKeys gives each label the lowest
 * free key, and encode appends 21 digits per instruction. Any error empties the digits and the
 * debug information.
 */
#include "assembler.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "loader.hpp"
#include "machine.hpp"

namespace {

struct Token {
    std::string text;
    int column;
};

// Only lines with at least one word are kept, so tokens[0] always exists for collectNames and
// encode.
struct Line {
    int number;
    std::vector<Token> tokens;
    std::string text;  // without its comment, trimmed
};

// Splits a line into words at spaces, tabs and commas, dropping any comment.
std::vector<Token> tokenize(std::string_view line) {
    // Commas count as spaces, and ';' or '#' ends the line even inside a word: "  ADD 3, x ; c"
    // gives ADD at column 3, 3 at 7 and x at 10.
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < line.size() && line[i] != ';' && line[i] != '#') {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == ',' || c == '\r') {
            ++i;
            continue;
        }
        const std::size_t start = i;
        // Every other byte, a NUL too, belongs to the word.
        while (i < line.size() && std::string_view(" \t,\r;#").find(line[i]) == std::string_view::npos) ++i;
        tokens.push_back({std::string(line.substr(start, i - start)), static_cast<int>(start) + 1});
    }
    return tokens;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::optional<int> opcodeNamed(const std::string& word) {
    const std::string name = upper(word);
    for (std::size_t i = 0; i < OPCODES.size(); ++i) {
        if (OPCODES[i].name == name) return static_cast<int>(i);
    }
    return std::nullopt;
}

bool isName(std::string_view s) {
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

bool isNumber(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number that fits a byte, 0 to 255; leading zeros are allowed.
std::optional<int> byteNumber(const std::string& s) {
    if (!isNumber(s)) return std::nullopt;
    // Leading zeros are stripped but one digit is kept: "0042" becomes "42" and "000" becomes "0".
    // The length test runs before stoi, so a long run of digits is refused instead of overflowing
    // int.
    const std::size_t first = std::min(s.find_first_not_of('0'), s.size() - 1);
    const std::string digits = s.substr(first);
    if (digits.size() > 3 || std::stoi(digits) > 255) return std::nullopt;
    return std::stoi(digits);
}

// Which of an operation's two positions holds a label key.
bool isKeyPosition(Operands shape, int position) {
    return (shape == Operands::K && position == 0) || (shape == Operands::AK && position == 1);
}

// The low `width` bits of value, most significant first; higher bits are dropped, so field(5, 5)
// is "00101" and field(33, 5) is "00001".
std::string field(int value, int width) {
    std::string s(static_cast<std::size_t>(width), '0');
    for (int bit = 0; bit < width; ++bit) {
        if (value >> bit & 1) s[static_cast<std::size_t>(width - 1 - bit)] = '1';
    }
    return s;
}

class Assembler {
public:
    explicit Assembler(std::string fileName) : fileName_(std::move(fileName)) {}

    // The passes must run in this order: keys are assigned only once every label and numeric key
    // is known, and encode needs those keys.
    Assembled run(std::string_view source) {
        readLines(source);
        collectNames();
        assignKeys();
        for (const Line& line : lines_) encode(line);
        std::stable_sort(result_.errors.begin(), result_.errors.end(),
                         [](const AsmError& x, const AsmError& y) { return std::tie(x.line, x.column) < std::tie(y.line, y.column); });
        // Any error leaves no program: the digits and debug information built so far are dropped.
        if (!result_.errors.empty()) {
            result_.bits.clear();
            result_.debug = {};
        } else {
            // Reached only without errors, so every label here got a key of 0 to 255 in
            // assignKeys.
            for (const auto& [name, key] : labelKeys_) result_.debug.labels[key] = name;
            for (const auto& [name, number] : cells_) result_.debug.cells.emplace_back(name, number);
        }
        return result_;
    }

private:
    std::vector<Line> lines_;
    std::map<std::string, int> cells_;
    std::map<std::string, int> labelKeys_;        // @name -> key
    std::set<std::string> labelsDefined_;
    struct NameUse {
        std::string name;
        int line;
        int column;
    };
    // Uses count, not only definitions, so a label used before the line defining it is ordered by
    // that use.
    std::vector<NameUse> labelOrder_;  // label names in order of first use
    std::set<int> numericKeys_;
    Assembled result_;
    bool tailSeen_ = false;
    std::size_t tailDigits_ = 0;
    std::string fileName_;

    void error(const Line& line, int column, std::string message) {
        result_.errors.push_back({line.number, column, std::move(message)});
    }

    void readLines(std::string_view source) {
        int number = 0;
        std::size_t start = 0;
        // `<=` lets a final empty line after a trailing newline be counted; number also counts
        // blank and comment-only lines, so errors name the real line.
        while (start <= source.size()) {
            std::size_t end = source.find('\n', start);
            if (end == std::string_view::npos) end = source.size();
            ++number;
            const std::string_view raw = source.substr(start, end - start);
            auto tokens = tokenize(raw);
            if (!tokens.empty()) {
                // The kept text runs from the first word's start to the last word's end, dropping
                // indentation, the comment and trailing separators but keeping those between
                // words.
                const std::size_t from = static_cast<std::size_t>(tokens.front().column - 1);
                const std::size_t to = static_cast<std::size_t>(tokens.back().column - 1) + tokens.back().text.size();
                lines_.push_back({number, std::move(tokens), std::string(raw.substr(from, to - from))});
            }
            if (end == source.size()) break;
            start = end + 1;
        }
    }

    void collectNames() {
        for (const Line& line : lines_) {
            // Every .cell is read before any key, so a cell name in a key position counts as a
            // numeric key even when its .cell comes later.
            if (upper(line.tokens[0].text) == ".CELL") cellDirective(line);
        }
        for (const Line& line : lines_) {
            const auto& t = line.tokens;
            const auto opcode = opcodeNamed(t[0].text);
            if (!opcode) continue;
            const Operands shape = OPCODES[static_cast<std::size_t>(*opcode)].operands;
            // Only the first two operands can hold a key; extra ones are reported by encode.
            for (std::size_t i = 1; i < t.size() && i <= 2; ++i) {
                const std::string& word = t[i].text;
                if (!isKeyPosition(shape, static_cast<int>(i - 1))) continue;
                if (word.size() > 1 && word[0] == '@') {
                    const std::string name = word.substr(1);
                    // Only a LABEL operation defines a name, so a second definition is an error
                    // while any number of uses is not.
                    if (*opcode == OP_LABEL && !labelsDefined_.insert(name).second) {
                        error(line, t[i].column, "duplicate label '" + word + "'");
                    }
                    if (!labelKeys_.count(name)) {
                        labelKeys_[name] = -1;
                        labelOrder_.push_back({name, line.number, t[i].column});
                    }
                } else if (const auto key = byteNumber(word)) {
                    numericKeys_.insert(*key);
                } else if (const auto cell = cells_.find(word); cell != cells_.end()) {
                    numericKeys_.insert(cell->second);  // a cell name in a key position is its number
                }
            }
        }
    }

    // Names take the lowest keys that no numeric key in the listing uses.
    void assignKeys() {
        int next = 0;
        for (const NameUse& use : labelOrder_) {
            while (next < 256 && numericKeys_.count(next)) ++next;
            if (next < 256) {
                labelKeys_[use.name] = next++;
            } else {
                // The label keeps -1, which value turns into a failed operand without a second
                // report.
                result_.errors.push_back({use.line, use.column, "too many label keys: '@" + use.name + "' would need a 257th"});
            }
        }
    }

    // Tries a number, then @label, then a cell name; every failure except a label left without a
    // key is reported here.
    std::optional<int> value(const Line& line, const Token& token, bool keyPosition) {
        const std::string& word = token.text;
        if (isNumber(word)) {
            if (const auto number = byteNumber(word)) return number;
            error(line, token.column, "value " + word + " out of range 0-255");
            return std::nullopt;
        }
        if (word.size() > 1 && word[0] == '@' && isName(word.substr(1))) {
            if (!keyPosition) {
                error(line, token.column, "label name '" + word + "' where a cell or a number is expected");
                return std::nullopt;
            }
            const std::string name = word.substr(1);
            if (!labelsDefined_.count(name)) {
                error(line, token.column, "unknown label '" + word + "'");
                return std::nullopt;
            }
            const int key = labelKeys_[name];
            return key >= 0 ? std::optional<int>(key) : std::nullopt;
        }
        if (isName(word)) {
            const auto found = cells_.find(word);
            if (found == cells_.end()) {
                error(line, token.column, "unknown name '" + word + "'");
                return std::nullopt;
            }
            return found->second;
        }
        error(line, token.column, "invalid operand '" + word + "'");
        return std::nullopt;
    }

    // Needs exactly a name and a number; for a duplicate name an error is reported and the first
    // definition stays.
    void cellDirective(const Line& line) {
        const auto& t = line.tokens;
        if (t.size() != 3) {
            error(line, t[0].column, ".cell takes a name and a number");
            return;
        }
        if (!isName(t[1].text)) {
            error(line, t[1].column, "invalid cell name '" + t[1].text + "'");
            return;
        }
        const auto number = byteNumber(t[2].text);
        if (!number) {
            error(line, t[2].column, "cell number '" + t[2].text + "' out of range 0-255");
            return;
        }
        if (!cells_.emplace(t[1].text, *number).second) {
            error(line, t[1].column, "duplicate cell name '" + t[1].text + "'");
        }
    }

    // Each line gives 1 to 20 digits, all lines together at most 20. The total grows even when
    // refused: after 15 digits a line of 6 makes 21, and it and every later .tail are refused.
    void tailDirective(const Line& line) {
        const auto& t = line.tokens;
        const bool digits = t.size() == 2 && t[1].text.size() <= 20 &&
                            t[1].text.find_first_not_of("01") == std::string::npos;
        if (!digits) {
            error(line, t[0].column, ".tail takes 1 to 20 digits 0 and 1");
            return;
        }
        tailDigits_ += t[1].text.size();
        if (tailDigits_ > 20) {
            error(line, t[0].column, ".tail digits add up to more than 20");
            return;
        }
        result_.bits += t[1].text;
        tailSeen_ = true;
    }

    void encode(const Line& line) {
        const auto& t = line.tokens;
        const std::string head = upper(t[0].text);
        if (head == ".CELL") return;  // read with the names
        if (head == ".TAIL") return tailDirective(line);
        const auto opcode = opcodeNamed(t[0].text);
        if (!opcode) {
            error(line, t[0].column, "unknown mnemonic '" + t[0].text + "'");
            return;
        }
        // Reported without returning, so the instruction's operands are still checked; with an
        // error on record the digits are emptied at the end.
        if (tailSeen_) error(line, t[0].column, "instruction after .tail");
        const Operands shape = OPCODES[static_cast<std::size_t>(*opcode)].operands;
        const int given = static_cast<int>(t.size()) - 1;
        const int needed = operandCount(shape);
        // An operation takes at least operandCount(shape) operands and at most 2: with one needed
        // and three given, the message ends "takes 1 to 2 operands, not 3".
        if (given < needed || given > 2) {
            const std::string expected = needed == 2 ? "2" : std::to_string(needed) + " to 2";
            error(line, t[0].column,
                  std::string(OPCODES[static_cast<std::size_t>(*opcode)].name) + " takes " + expected +
                      " operands, not " + std::to_string(given));
            return;
        }
        int args[2] = {0, 0};
        bool ok = true;
        for (int i = 0; i < given; ++i) {
            const auto v = value(line, t[static_cast<std::size_t>(i) + 1], isKeyPosition(shape, i));
            if (v) args[i] = *v;
            else ok = false;
        }
        if (ok) {
            // Digits and a location are appended together, so debug.instructions matches the
            // 21-digit groups one to one.
            result_.bits += instructionBits(*opcode, args[0], args[1]);
            result_.debug.instructions.push_back({fileName_, line.number, line.text});
        }
    }
};

}  // namespace

Assembled assemble(std::string_view source, const std::string& fileName) { return Assembler(fileName).run(source); }

std::string instructionBits(int opcode, int arg1, int arg2) {
    // Opcode in 5 bits, then each operand in 8, most significant first: instructionBits(3, 1, 255)
    // gives 00011, 00000001 and 11111111 joined.
    return field(opcode, 5) + field(arg1, 8) + field(arg2, 8);
}

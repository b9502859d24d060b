#include "code_check.hpp"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/errors.hpp"
#include "pickle_check.hpp"

namespace npu::torch_driver {
namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0: no overlong forms, no
// surrogates, nothing past U+10FFFF.
size_t utf8_sequence(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    const unsigned c = byte(i);
    if (c < 0x80) return 1;
    size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (size_t k = 2; k < len; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    return len;
}

// "U+FF58": the code point of the well-formed UTF-8 sequence of `len` bytes at text[i].
std::string code_point_text(std::string_view text, size_t i, size_t len) {
    static const unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    uint32_t code = static_cast<unsigned char>(text[i]) & lead_bits[len];
    for (size_t k = 1; k < len; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    char out[16];
    std::snprintf(out, sizeof out, "U+%04X", static_cast<unsigned>(code));
    return out;
}

// The lexer's character classes, in ASCII: a byte past it is no letter to torch's lexer, so
// it parts words here as well (in any locale a word it holds is read as more words, never
// fewer).
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool hex_digit(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool word_start(char c) { return ascii_letter(c) || c == '_'; }
bool word_part(char c) { return word_start(c) || ascii_digit(c); }
// white space but the line break: the lexer skips these between tokens (a carriage return too)
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool is_operator_word(std::string_view w) {
    for (const char* k : {"not", "and", "or", "if", "else", "in", "is", "lambda", "await"})
        if (w == k) return true;
    return false;
}

// The reader of one member: its position, line, bracket depth and the logical line's state.
class CodeReader {
public:
    CodeReader(const std::string& member, std::string_view text) : member_(member), text_(text) {}

    void run() {
        for (;;) {
            skip_space();
            if (at_end()) return;
            read_token();
            if (terms_ > MAX_STATEMENT_TERMS)
                refuse("a statement of more than " + std::to_string(MAX_STATEMENT_TERMS) +
                       " operators and brackets, longer than torch's parser is given");
        }
    }

private:
    [[noreturn]] void refuse(const std::string& what) const {
        fail("member " + quoted(member_) + " line " + std::to_string(line_) + ": " + what);
    }
    bool at_end() const { return i_ >= text_.size(); }
    char at(size_t k) const { return k < text_.size() ? text_[k] : '\0'; }
    bool type_comment() const { return text_.compare(i_, 7, "# type:") == 0; }

    // Blanks, comments, line breaks and continuations up to the next token, as the lexer
    // skips them. A line break outside brackets ends the logical line; the blanks after the
    // last of them, up to a token or a backslash, are the next line's indentation. A
    // backslash before a line break joins the two lines, except at a line's start, where it
    // first ends the indentation (the lexer then reads the joined line as that line's rest).
    void skip_space() {
        for (;;) {
            const size_t blanks_from = i_;
            while (!at_end() && blank(text_[i_])) ++i_;
            if (!at_end() && text_[i_] == '#' && !type_comment()) {
                while (!at_end() && text_[i_] != '\n') ++i_;
                continue;
            }
            if (!at_end() && text_[i_] == '\n') {
                ++i_;
                ++line_;
                if (depth_ == 0) {
                    line_start_ = true;
                    terms_ = 0;
                }
                continue;
            }
            if (line_start_) {
                line_start_ = false;
                if (!at_end() && i_ - blanks_from > static_cast<size_t>(MAX_CODE_INDENT))
                    refuse("indented " + std::to_string(i_ - blanks_from) + " columns, more than the " +
                           std::to_string(MAX_CODE_INDENT) + " torch's parser is given");
            }
            if (!at_end() && text_[i_] == '\\' && at(i_ + 1) == '\n') {
                i_ += 2;
                ++line_;
                continue;
            }
            return;
        }
    }

    void read_token() {
        const char c = text_[i_];
        if (const size_t len = number_length(); len > 0) {
            i_ += len;
        } else if (c == '\'' || c == '"') {
            read_string();
        } else if (c == '#') {  // "# type:", which the lexer reads as a token, and what follows as code
            i_ += 7;
        } else if (word_start(c)) {
            read_word();
        } else {
            read_punctuation();
        }
    }

    // The number the lexer reads at i_ (C's strtod, then an imaginary "j"), or 0: decimal
    // digits with a point and an exponent, or hexadecimal ones with a binary exponent; a
    // letter after them starts the next token.
    size_t number_length() const {
        const size_t s = i_;
        if (!ascii_digit(at(s)) && !(at(s) == '.' && ascii_digit(at(s + 1)))) return 0;
        size_t j = s;
        auto digits = [&](bool (*is)(char)) {
            const size_t from = j;
            while (is(at(j))) ++j;
            return j - from;
        };
        auto exponent = [&](char lower) {
            if (at(j) != lower && at(j) != static_cast<char>(std::toupper(lower))) return;
            size_t k = j + 1;
            if (at(k) == '+' || at(k) == '-') ++k;
            if (!ascii_digit(at(k))) return;
            j = k;
            digits(ascii_digit);
        };
        bool hex = false;
        if (at(s) == '0' && (at(s + 1) == 'x' || at(s + 1) == 'X')) {
            j = s + 2;
            size_t count = digits(hex_digit);
            if (at(j) == '.') {
                ++j;
                count += digits(hex_digit);
            }
            hex = count > 0;
            if (hex) exponent('p');
        }
        if (!hex) {
            j = s;
            digits(ascii_digit);
            if (at(j) == '.') {
                ++j;
                digits(ascii_digit);
            }
            exponent('e');
        }
        if (at(j) == 'j') ++j;
        return j - s;
    }

    // A string as the lexer bounds it: one or three quotes, a backslash taking the character
    // after it, a one-quote string ending at a line break unclosed. torch refuses an unclosed
    // string where it meets it, so nothing past it reaches its parser; the scan reads on past
    // the quote.
    void read_string() {
        const char quote = text_[i_];
        const bool triple = at(i_ + 1) == quote && at(i_ + 2) == quote;
        const size_t quote_len = triple ? 3 : 1;
        size_t j = i_ + quote_len, lines = 0;
        auto closes = [&](size_t k) { return text_[k] == quote && (!triple || (at(k + 1) == quote && at(k + 2) == quote)); };
        while (j < text_.size() && !closes(j)) {
            if (text_[j] == '\n') {
                if (!triple) break;
                ++lines;
            }
            if (text_[j] == '\\') {
                ++j;
                if (at(j) == '\n') ++lines;
            }
            ++j;
        }
        if (j >= text_.size() || text_[j] != quote) {  // unclosed
            ++i_;
            return;
        }
        line_ += lines;
        i_ = j + quote_len;
    }

    // A word, or the lexer's two-word tokens "is not" and "not in", which it takes whole
    // whatever follows them ("not inimport" is "not in" and "import").
    void read_word() {
        size_t j = i_;
        while (word_part(at(j))) ++j;
        const std::string_view word = text_.substr(i_, j - i_);
        if (word == "import") refuse("an import statement, which no traced model's code holds");
        if (is_operator_word(word)) ++terms_;
        if ((word == "is" && text_.compare(j, 4, " not") == 0) || (word == "not" && text_.compare(j, 3, " in") == 0))
            j += word == "is" ? 4 : 3;
        i_ = j;
    }

    void read_punctuation() {
        const char c = text_[i_];
        // torch's lexer reads ASCII alone outside strings and comments: a letter of another
        // script (a full-width "x") is no token to it, and its message would quote the code
        // cut inside the character
        if (static_cast<unsigned char>(c) >= 0x80) {
            const size_t len = utf8_sequence(text_, i_);
            refuse("the character " + std::string(text_.substr(i_, len)) + " (" + code_point_text(text_, i_, len) +
                   ") outside a string or comment, which torch's parser does not read: names are written in ASCII");
        }
        if (c == '(' || c == '[' || c == '{') {
            if (++depth_ > MAX_CODE_DEPTH)
                refuse("brackets nested more than " + std::to_string(MAX_CODE_DEPTH) +
                       " deep, deeper than torch's parser is given");
            ++terms_;
        } else if (c == ')' || c == ']' || c == '}') {
            if (depth_ > 0) --depth_;
        } else if (c == ';' && depth_ == 0) {
            terms_ = 0;
        } else if (std::strchr("+-*/%&|^~<>=!@.", c)) {
            ++terms_;
        }
        const size_t len = utf8_sequence(text_, i_);
        i_ += len > 0 ? len : 1;
    }

    const std::string& member_;
    std::string_view text_;
    size_t i_ = 0, line_ = 1;
    int depth_ = 0, terms_ = 0;
    bool line_start_ = true;  // at a logical line's start, its indentation not yet read
};

}  // namespace

void check_code(const std::string& member, std::string_view text) {
    // torch decodes the code as UTF-8 and, depending on the Python it runs in, reports bad
    // bytes as a decode error or with no words at all: refuse them here, by line.
    size_t line = 1;
    for (size_t i = 0; i < text.size();) {
        const size_t len = utf8_sequence(text, i);
        if (len == 0) fail("member " + quoted(member) + " line " + std::to_string(line) + ": bytes that are not UTF-8");
        if (text[i] == '\n') ++line;
        i += len;
    }
    CodeReader(member, text).run();
}

}  // namespace npu::torch_driver

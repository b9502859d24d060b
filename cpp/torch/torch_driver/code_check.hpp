// The scan of a TorchScript file's `code/` members before torch's parser reads them. torch
// reads a member with a lexer of Python's shape (logical lines: a backslash before a line
// break joins two physical lines, a line break inside brackets ends nothing, blank and
// comment lines end none; strings; comments) and a recursive parser. The scan reads the
// member token by token, each token bounded as that lexer bounds it, in one linear pass that
// executes nothing. Plain C++.
#pragma once

#include <string>
#include <string_view>

namespace npu::torch_driver {

// torch's parser recurses per bracket, per unary operator and per binary term; it
// overflows the stack from about 2,500 nested list literals, 5,000 unary minus signs or
// 10,000 `+` terms. Generated code stays far below these bounds.
constexpr int MAX_CODE_DEPTH = 256;
constexpr int MAX_STATEMENT_TERMS = 1000;
constexpr int MAX_CODE_INDENT = 512;

// Fails, naming the member and line, on bytes that are not UTF-8, code nested beyond
// MAX_CODE_DEPTH brackets, a logical line of more than MAX_STATEMENT_TERMS operators and
// brackets, an indentation beyond MAX_CODE_INDENT columns, or the keyword `import` wherever
// it stands as a token (torch's reader of an import statement at the member's end, however
// its line is spelt, never returns; no traced model's code holds one). Strings and comments
// are skipped, not parsed.
void check_code(const std::string& member, std::string_view text);

}  // namespace npu::torch_driver

// The C-source model image: constants, the packed input/output structures and the byte
// arrays, as text. Plain C++: names arrive as UTF-8, text constants as Latin-1 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace npu::pack {

// A C identifier for a name: every code point that is not an ASCII letter, digit or
// underscore becomes one underscore, and a name that is empty or starts with a digit
// (TorchScript's value names, "10") gets an underscore in front.
std::string identifier_form(const std::string& utf8);

// True when `prefix` may stand in front of the generated names: empty, or a C identifier.
bool is_identifier_prefix(const std::string& prefix);

// True when the names `prefix` starts are reserved in C: it begins with two underscores, or
// with an underscore and a capital letter.
bool is_reserved_prefix(const std::string& prefix);

// The body of a C string literal holding `latin1` (quotes, backslashes, control and
// non-ASCII bytes escaped), so no text can end the literal or change the program.
std::string c_string_body(const std::string& latin1);

struct CMember {
    std::string name;             // the operator's name (UTF-8)
    std::vector<int64_t> dims;    // its shape
    bool special = false;         // input: delivered as fp32; output: delivered as fp16
};

struct CHead {
    int64_t total_size = 0, npu_size = 0;
    std::string version, pb_md5, npu_unit, model_info;  // Latin-1 bytes
};

// The member name of every input, then every output, in the structures: each its
// identifier form, which a name that is a valid member as written keeps as written (the
// first of equal names); a form that is a C keyword, or that an earlier member or a name
// kept as written has, gets the first suffix "_1", "_2", ... that no member has and no
// other name's form is, so the structures compile and a member is found by its name.
std::vector<std::string> member_names(const std::vector<CMember>& inputs, const std::vector<CMember>& outputs);

// The file's constants and its three structures (everything before the arrays). The
// element type `npu_data_t` is defined under the guard NPU_DATA_T_DEFINED and the structures
// under `prefix` NPU_MODEL_TYPES, so that models of different prefixes, and a model's file
// with its header, stand in one translation unit.
std::string c_declarations(const std::string& prefix, const CHead& head, const std::vector<CMember>& inputs,
                           const std::vector<CMember>& outputs);

// One byte array of the file, as the header declares it.
struct CArray {
    std::string name;          // with its prefix
    int64_t declared_len = 0;  // 0 is one byte, as the file defines it
    bool constant = true;
};

// The header beside the file: every constant and array extern, the element type and the structures as the file has them,
// under the guard `prefix` NPU_MODEL_H, so that a program includes the headers of any
// number of models, each of its own prefix, and links their files.
std::string c_header(const std::string& prefix, const std::vector<CMember>& inputs, const std::vector<CMember>& outputs,
                     const std::vector<CArray>& arrays);

// One initialised byte array: `array_name` in identifier form, the declared count and
// the initialiser text between the braces. ISO C has no array of no element and no empty
// initialiser: an empty content (or a count of 0) is one zero byte, which no reader of the
// image reads (the head's sizes give the section's length), so the file compiles as C99.
std::string c_byte_array(const std::string& array_name, int64_t declared_len, const std::string& initialiser,
                         bool has_const);

// One uninitialised byte array `prefix` + `name`, 8-byte aligned; a count of 0 is one
// byte, as above.
std::string c_uninitialised_array(const std::string& prefix, const char* name, int64_t declared_len);

}  // namespace npu::pack

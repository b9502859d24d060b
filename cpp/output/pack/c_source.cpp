#include "c_source.hpp"

#include <set>

namespace npu::pack {
namespace {

bool identifier_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string member_line(const char* lead, const CMember& m, const std::string& name) {
    std::string line = std::string(lead) + name;
    for (int64_t d : m.dims) line += "[" + std::to_string(d) + "]";
    return line + ";\n";
}

// The words a member may not be called: the keywords of every C standard a compiler may
// default to (C89 to C23) and the GNU spellings a compiler in its own mode takes as keywords.
bool is_keyword(const std::string& name) {
    static const std::set<std::string> KEYWORDS = {
        "auto", "break", "case", "char", "const", "continue", "default", "do", "double", "else", "enum",
        "extern", "float", "for", "goto", "if", "inline", "int", "long", "register", "restrict", "return",
        "short", "signed", "sizeof", "static", "struct", "switch", "typedef", "union", "unsigned", "void",
        "volatile", "while", "_Bool", "_Complex", "_Imaginary", "_Alignas", "_Alignof", "_Atomic", "_Generic",
        "_Noreturn", "_Static_assert", "_Thread_local", "_BitInt", "_Decimal128", "_Decimal32", "_Decimal64",
        "alignas", "alignof", "bool", "constexpr", "false", "nullptr", "static_assert", "thread_local", "true",
        "typeof", "typeof_unqual", "asm", "__asm", "__asm__", "__attribute", "__attribute__", "__alignof",
        "__alignof__", "__auto_type", "__builtin_offsetof", "__builtin_va_arg", "__complex", "__complex__",
        "__const", "__const__", "__extension__", "__imag", "__imag__", "__inline", "__inline__", "__int128",
        "__label__", "__real", "__real__", "__restrict", "__restrict__", "__signed", "__signed__", "__thread",
        "__typeof", "__typeof__", "__volatile", "__volatile__", "__func__", "__FUNCTION__",
        "__PRETTY_FUNCTION__"};
    return KEYWORDS.count(name) == 1;
}

}  // namespace

std::string identifier_form(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (unsigned char c : utf8) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte: its code point already counted
        out.push_back(identifier_char(c) ? static_cast<char>(c) : '_');
    }
    if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(out.begin(), '_');  // C names start otherwise
    return out;
}

std::vector<std::string> member_names(const std::vector<CMember>& inputs, const std::vector<CMember>& outputs) {
    std::vector<const CMember*> all;
    for (const CMember& m : inputs) all.push_back(&m);
    for (const CMember& m : outputs) all.push_back(&m);
    std::vector<std::string> forms, names(all.size());
    std::set<std::string> taken, formed;
    for (const CMember* m : all) {
        forms.push_back(identifier_form(m->name));
        formed.insert(forms.back());
    }
    // a name that is a valid member as written keeps it, the first of equal ones first
    for (size_t i = 0; i < all.size(); ++i)
        if (forms[i] == all[i]->name && !is_keyword(forms[i]) && taken.insert(forms[i]).second) names[i] = forms[i];
    for (size_t i = 0; i < all.size(); ++i) {
        if (!names[i].empty()) continue;
        if (!is_keyword(forms[i]) && taken.insert(forms[i]).second) {
            names[i] = forms[i];
            continue;
        }
        // the first free suffix that no other member's own form is
        for (int64_t k = 1;; ++k) {
            const std::string candidate = forms[i] + "_" + std::to_string(k);
            if (formed.count(candidate) == 0 && taken.insert(candidate).second) {
                names[i] = candidate;
                break;
            }
        }
    }
    return names;
}

bool is_identifier_prefix(const std::string& prefix) {
    if (prefix.empty()) return true;
    if (prefix[0] >= '0' && prefix[0] <= '9') return false;
    for (unsigned char c : prefix)
        if (!identifier_char(c)) return false;
    return true;
}

bool is_reserved_prefix(const std::string& prefix) {
    return prefix.size() >= 2 && prefix[0] == '_' && (prefix[1] == '_' || (prefix[1] >= 'A' && prefix[1] <= 'Z'));
}

std::string c_string_body(const std::string& latin1) {
    static const char* const OCTAL = "01234567";
    std::string out;
    out.reserve(latin1.size());
    for (unsigned char c : latin1) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '?': out += "\\?"; break;  // no trigraph can form
            default:
                if (c < 0x20 || c >= 0x7F) {  // three octal digits: never merges with a following digit
                    out.push_back('\\');
                    out.push_back(OCTAL[(c >> 6) & 7]);
                    out.push_back(OCTAL[(c >> 3) & 7]);
                    out.push_back(OCTAL[c & 7]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out;
}

namespace {

const char* const GENERATED = "// This file is automatically generated by NPU compiler.\n";
const char* const TEXT_CONSTANTS[] = {"version", "pb_md5", "npu_unit", "model_info"};

// The element type of the 16-bit members, which every model's file declares alike: defined
// once in a translation unit, however many models' files and headers stand in it.
const char* const DATA_TYPE =
    "#ifndef NPU_DATA_T_DEFINED\n#define NPU_DATA_T_DEFINED\ntypedef unsigned short npu_data_t;\n#endif\n\n";

// The three structures, under a guard of the prefix: the file and its header define them
// alike, and a translation unit may hold both.
std::string c_structures(const std::string& prefix, const std::vector<CMember>& inputs,
                         const std::vector<CMember>& outputs) {
    const std::string& P = prefix;
    const std::string guard = P + "NPU_MODEL_TYPES";
    std::string s = "#ifndef " + guard + "\n#define " + guard + "\n";
    // one name a member in every structure it stands in, none twice in one structure
    const std::vector<std::string> names = member_names(inputs, outputs);
    const std::string* input_name = names.data();
    const std::string* output_name = names.data() + inputs.size();
    s += "struct " + P + "input {\n";
    for (size_t i = 0; i < inputs.size(); ++i)
        s += member_line(inputs[i].special ? "\t float " : "\tnpu_data_t ", inputs[i], input_name[i]);
    s += "} __attribute__ ((packed));\n\n";
    s += "struct " + P + "output {\n";
    // Outputs are the float32 values a runtime hands its caller, states stay 16-bit
    // (as the binary header counts them).
    for (size_t i = 0; i < outputs.size(); ++i)
        s += member_line(outputs[i].special ? "\tnpu_data_t " : "\tfloat ", outputs[i], output_name[i]);
    s += "} __attribute__ ((packed));\n\n";
    s += "struct " + P + "in_out {\n";
    for (size_t i = 0; i < inputs.size(); ++i) s += member_line("\tnpu_data_t ", inputs[i], input_name[i]);
    for (size_t i = 0; i < outputs.size(); ++i)
        if (!outputs[i].special) s += member_line("\tfloat ", outputs[i], output_name[i]);
    s += "} __attribute__ ((packed));\n";
    return s + "#endif\n";
}

}  // namespace

std::string c_declarations(const std::string& prefix, const CHead& head, const std::vector<CMember>& inputs,
                           const std::vector<CMember>& outputs) {
    const std::string& P = prefix;
    std::string s = GENERATED;
    s += "const unsigned int " + P + "total_size = " + std::to_string(head.total_size) + ";\n";
    s += "const unsigned int " + P + "npu_size = " + std::to_string(head.npu_size) + ";\n";
    const std::string* values[] = {&head.version, &head.pb_md5, &head.npu_unit, &head.model_info};
    for (size_t k = 0; k < 4; ++k)
        s += "const char *" + P + TEXT_CONSTANTS[k] + " = \"" + c_string_body(*values[k]) + "\";\n";
    s += "\n";
    s += DATA_TYPE;
    return s + c_structures(prefix, inputs, outputs) + "\n\n";
}

std::string c_header(const std::string& prefix, const std::vector<CMember>& inputs, const std::vector<CMember>& outputs,
                     const std::vector<CArray>& arrays) {
    const std::string& P = prefix;
    const std::string guard = P + "NPU_MODEL_H";
    std::string s = GENERATED;
    s += "// What a program that uses the model image needs of it: the .c file beside this one defines it.\n";
    s += "#ifndef " + guard + "\n#define " + guard + "\n\n";
    s += "extern const unsigned int " + P + "total_size;\n";
    s += "extern const unsigned int " + P + "npu_size;\n";
    for (const char* name : TEXT_CONSTANTS) s += "extern const char *" + P + name + ";\n";
    s += "\n";
    s += DATA_TYPE;
    s += c_structures(prefix, inputs, outputs) + "\n";
    for (const CArray& a : arrays)
        s += std::string("extern ") + (a.constant ? "const " : "") + "unsigned char " + identifier_form(a.name) + "[" +
             std::to_string(a.declared_len > 0 ? a.declared_len : 1) + "];\n";
    s += "\n#endif\n";
    return s;
}

std::string c_byte_array(const std::string& array_name, int64_t declared_len, const std::string& initialiser,
                         bool has_const) {
    const bool empty = initialiser.find_first_not_of(" \t\n") == std::string::npos;
    std::string s = has_const ? "const " : "";
    s += "unsigned char " + identifier_form(array_name) + "[" + std::to_string(declared_len > 0 ? declared_len : 1) +
         "] __attribute__ ((aligned(8))) = {";
    s += empty ? std::string("\n  0x00") : initialiser;
    s += "\n};\n";
    return s;
}

std::string c_uninitialised_array(const std::string& prefix, const char* name, int64_t declared_len) {
    return "unsigned char " + prefix + name + "[" + std::to_string(declared_len > 0 ? declared_len : 1) +
           "] __attribute__ ((aligned(8)));\n";
}

}  // namespace npu::pack

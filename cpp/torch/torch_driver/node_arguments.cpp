/*
 * Keeps a table of node forms and tests a node's argument values against it. A form is chosen by
 * kind and input count through an index built on first use; then the value at each position is
 * tested against that position's rule, in input order. The first value that fails comes back with
 * its name, its printed form and what was assumed, and a separate step turns that into a sentence.
 * The rule logic sits in holds, and asks_value and assumed_of have to agree with it. Beyond the
 * constant table and its index there is no state.
 */
#include "node_arguments.hpp"

#include <cstdio>
#include <sstream>
#include <unordered_map>

#include "torch/torch_layers/scalar_types.hpp"

namespace npu::torch_driver::arguments {
namespace {

// Both short names stand for rules that accept every value, so only the table entries that spell
// out a Rule can cause a refusal.
constexpr Rule H = Rule::honoured;
constexpr Rule X = Rule::no_effect;

// The forms torch traces, by input count (torch's schemas name the arguments).
const std::vector<Signature> SIGNATURES = {
    {"aten::_convolution",
     {{"input", H}, {"weight", H}, {"bias", H}, {"stride", H}, {"padding", H}, {"dilation", H}, {"transposed", H},
      {"output_padding", H}, {"groups", H}, {"benchmark", X}, {"deterministic", X}, {"cudnn_enabled", X},
      {"allow_tf32", X}}},
    {"aten::_convolution",
     {{"input", H}, {"weight", H}, {"bias", H}, {"stride", H}, {"padding", H}, {"dilation", H}, {"transposed", H},
      {"output_padding", H}, {"groups", H}, {"benchmark", X}, {"deterministic", X}, {"cudnn_enabled", X}}},
    {"aten::max_pool2d",
     {{"self", H}, {"kernel_size", H}, {"stride", H}, {"padding", H}, {"dilation", H}, {"ceil_mode", H}}},
    {"aten::avg_pool2d",
     // ceil_mode and divisor_override are the converter's: a value that cannot change the result
     // (windows that fit whole, the window's own size) passes there
     {{"self", H}, {"kernel_size", H}, {"stride", H}, {"padding", H}, {"ceil_mode", H},
      {"count_include_pad", Rule::is_true}, {"divisor_override", H}}},
    {"aten::adaptive_avg_pool2d", {{"self", H}, {"output_size", H}}},
    {"aten::flatten", {{"self", H}, {"start_dim", H}, {"end_dim", H}}},
    {"aten::linear", {{"input", H}, {"weight", H}, {"bias", H}}},
    {"aten::matmul", {{"self", H}, {"other", H}}},
    {"aten::permute", {{"self", H}, {"dims", H}}},
    {"aten::relu", {{"self", H}}},
    {"aten::relu_", {{"self", H}}},
    {"aten::relu6", {{"self", H}}},
    {"aten::prelu", {{"self", H}, {"weight", H}}},
    {"aten::selu", {{"self", H}}},
    {"aten::silu", {{"self", H}}},
    {"aten::silu_", {{"self", H}}},
    {"aten::hardtanh", {{"self", H}, {"min_val", H}, {"max_val", H}}},
    {"aten::hardtanh_", {{"self", H}, {"min_val", H}, {"max_val", H}}},
    {"aten::sigmoid", {{"self", H}}},
    {"aten::tanh", {{"self", H}}},
    // training refused by the converter after the statistics (a batch norm without running
    // statistics is refused for them first); momentum only moves the running statistics
    {"aten::batch_norm",
     {{"input", H}, {"weight", H}, {"bias", H}, {"running_mean", H}, {"running_var", H}, {"training", H},
      {"momentum", X}, {"eps", H}, {"cudnn_enabled", X}}},
    {"aten::constant_pad_nd", {{"self", H}, {"pad", H}, {"value", H}}},
    {"aten::pad", {{"self", H}, {"pad", H}, {"mode", H}, {"value", H}}},
    {"aten::reshape", {{"self", H}, {"shape", H}}},
    {"aten::squeeze", {{"self", H}}},
    {"aten::squeeze", {{"self", H}, {"dim", H}}},
    {"aten::unsqueeze", {{"self", H}, {"dim", H}}},
    {"aten::view", {{"self", H}, {"size", H}}},
    {"prim::NumToTensor", {{"a", H}}},
    {"aten::cat", {{"tensors", H}, {"dim", H}}},
    {"aten::add", {{"self", H}, {"other", H}, {"alpha", H}}},
    {"aten::add_", {{"self", H}, {"other", H}, {"alpha", H}}},
    {"aten::mul", {{"self", H}, {"other", H}}},
    {"aten::sub", {{"self", H}, {"other", H}, {"alpha", H}}},
    {"aten::sub_", {{"self", H}, {"other", H}, {"alpha", H}}},
    {"aten::rsub", {{"self", H}, {"other", H}, {"alpha", H}}},
    {"aten::div", {{"self", H}, {"other", H}}},
    {"aten::div", {{"self", H}, {"other", H}, {"rounding_mode", Rule::known_result}}},
    {"aten::slice", {{"self", H}, {"dim", H}, {"start", H}, {"end", H}, {"step", H}}},
    {"aten::select", {{"self", H}, {"dim", H}, {"index", H}}},
    {"aten::transpose", {{"self", H}, {"dim0", H}, {"dim1", H}}},
    {"aten::sum", {{"self", H}, {"dtype", Rule::float_or_none}}},
    {"aten::sum", {{"self", H}, {"dim", H}, {"keepdim", H}, {"dtype", Rule::float_or_none}}},
    {"aten::mean", {{"self", H}, {"dtype", Rule::float_or_none}}},
    {"aten::mean", {{"self", H}, {"dim", H}, {"keepdim", H}, {"dtype", Rule::float_or_none}}},
    {"aten::exp", {{"self", H}}},
    {"aten::log", {{"self", H}}},
    {"aten::sqrt", {{"self", H}}},
    {"aten::square", {{"self", H}}},
    {"aten::reciprocal", {{"self", H}}},
    {"aten::neg", {{"self", H}}},
    {"aten::rsqrt", {{"self", H}}},
    {"aten::abs", {{"self", H}}},
    {"aten::pow", {{"self", H}, {"exponent", H}}},
    {"aten::zeros_like",
     {{"self", H}, {"dtype", Rule::float_or_none}, {"layout", X}, {"device", X}, {"pin_memory", X},
      {"memory_format", X}}},
    {"aten::zeros", {{"size", H}, {"dtype", Rule::float_or_none}, {"layout", X}, {"device", X}, {"pin_memory", X}}},
    {"aten::upsample_nearest2d", {{"input", H}, {"output_size", H}, {"scale_factors", H}}},
    {"aten::upsample_nearest2d", {{"self", H}, {"output_size", H}, {"scales_h", H}, {"scales_w", H}}},
    {"aten::split_with_sizes", {{"self", H}, {"split_sizes", H}, {"dim", H}}},
    {"aten::split", {{"self", H}, {"split_size", H}, {"dim", H}}},
    {"aten::narrow", {{"self", H}, {"dim", H}, {"start", H}, {"length", H}}},
    {"aten::chunk", {{"self", H}, {"chunks", H}, {"dim", H}}},
    {"aten::t", {{"self", H}}},
    // dropout acts between the layers only in training
    {"aten::gru",
     {{"input", H}, {"hx", H}, {"params", H}, {"has_biases", H}, {"num_layers", H}, {"dropout", X},
      {"train", Rule::is_false}, {"bidirectional", H}, {"batch_first", H}}},
};

// An element-type argument as torch writes it (torch.int32), another value as Python does.
std::string type_shown(const Value& v) {
    // An element type arrives as torch's integer code; None and values of other kinds have no type
    // name and take the Python form.
    if (v.kind == Value::Kind::Int) return torch_ops::torch_type_name(v.integer);
    return v.shown();
}

// The forms of each kind, looked up once per node.
const std::unordered_map<std::string, std::vector<const Signature*>>& forms_by_kind() {
    // Built on the first call, once even under threads, as the language guarantees for local
    // statics. The stored pointers stay valid because SIGNATURES is constant and its elements
    // never move.
    static const auto index = [] {
        std::unordered_map<std::string, std::vector<const Signature*>> m;
        for (const Signature& s : SIGNATURES) m[s.kind].push_back(&s);
        return m;
    }();
    return index;
}

// The kind is tested first: in a value of another kind, integer keeps its default 0, which would
// otherwise be looked up as a type code.
bool is_float_type(const Value& v) { return v.kind == Value::Kind::Int && torch_ops::npu_floating_type(v.integer); }

// Whether `v` is what `rule` assumes (a rule that assumes nothing takes every value).
bool holds(Rule rule, const Value& v, bool result_known) {
    switch (rule) {
    case Rule::honoured:
    case Rule::no_effect: return true;
    case Rule::none: return v.kind == Value::Kind::None;
    // Strict about the kind: an Int 0 is refused here, though Python would treat it as false.
    case Rule::is_false: return v.kind == Value::Kind::Bool && !v.flag;
    case Rule::is_true: return v.kind == Value::Kind::Bool && v.flag;
    case Rule::float_or_none: return v.kind == Value::Kind::None || is_float_type(v);
    // With result_known a rounding_mode of "floor" passes, because torch has already computed the
    // result; without it only None does.
    case Rule::known_result: return v.kind == Value::Kind::None || result_known;
    }
    // Reached only by a rule without a case above, which then refuses every value instead of
    // letting one through.
    return false;
}

// The words placed after the argument's name in a refusal, so they have to list exactly what holds
// accepts. The two rules that cannot fail get an empty text.
const char* assumed_of(Rule rule) {
    switch (rule) {
    case Rule::is_false: return "False";
    case Rule::is_true: return "True";
    case Rule::float_or_none: return "None, torch.float16, torch.float32 or torch.float64";
    case Rule::none:
    case Rule::known_result: return "None";
    default: return "";
    }
}

// Escapes byte by byte so that the text stays on one line: a newline becomes \x0a, a quote gets a
// backslash. Bytes from 0x80 up pass unchanged, which leaves UTF-8 sequences whole.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char ch : s) {
        // Where char is signed, a UTF-8 byte such as 0xc3 is negative and would count as below
        // 0x20; the unsigned copy prevents that.
        const auto u = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') out += std::string("\\") + ch;
        else if (u < 0x20 || u == 0x7f) {
            // One escape takes four characters and the terminator, so it fits.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        } else out += ch;
    }
    return out + "\"";
}

}  // namespace

std::string Value::shown() const {
    switch (kind) {
    case Kind::None: return "None";
    case Kind::Bool: return flag ? "True" : "False";
    case Kind::Int: return std::to_string(integer);
    case Kind::Float: {
        std::ostringstream s;
        // 17 significant digits tell any two doubles apart. 0.5 still prints as 0.5, while 0.1
        // prints as 0.10000000000000001.
        s.precision(17);
        s << real;
        return s.str();
    }
    case Kind::Text: return quoted(text);
    case Kind::Ints: {
        std::string out = "[";
        // The separator goes in front of every item but the first, so an empty list gives [].
        for (size_t i = 0; i < ints.size(); ++i) out += (i ? ", " : "") + std::to_string(ints[i]);
        return out + "]";
    }
    // Unlike Text this is not quoted: the member already holds the written form of the value, not
    // its characters.
    case Kind::Other: return text;
    }
    return text;
}

const std::vector<Signature>& signatures() { return SIGNATURES; }

// Only the number of inputs tells two forms of one kind apart, so they must differ in it:
// aten::sum has forms of 2 and 4, aten::_convolution of 13 and 12. Given two of equal length, the
// later one would never be found.
const Signature* signature_of(const std::string& kind, size_t input_count) {
    const auto& index = forms_by_kind();
    const auto it = index.find(kind);
    if (it == index.end()) return nullptr;
    for (const Signature* s : it->second)
        if (s->arguments.size() == input_count) return s;
    return nullptr;
}

// Lets unhonoured tell a kind the table does not know from a known kind with an unlisted input
// count.
bool has_forms(const std::string& kind) { return forms_by_kind().count(kind) != 0; }

// The two rules exempted here must be the ones holds accepts without looking at the value;
// otherwise a node that could be refused would be reported as needing no look.
bool asks_value(Rule rule) { return rule != Rule::honoured && rule != Rule::no_effect; }

// True for aten::gru because of its train argument, false for aten::relu, whose single input is
// honoured.
bool asks_values(const Signature& form) {
    for (const Argument& a : form.arguments)
        if (asks_value(a.rule)) return true;
    return false;
}

// Stops at the first failure, so later ones go unreported. An aten::avg_pool2d whose
// count_include_pad is False gives the name count_include_pad, the value False and the assumed
// True.
std::optional<Unhonoured> unhonoured(const std::string& kind, const std::vector<Value>& values, bool result_known) {
    const Signature* form = signature_of(kind, values.size());
    if (!form) {
        // A kind without any form is not judged here; the answer is the same as for an accepted
        // node.
        if (!has_forms(kind)) return std::nullopt;
        // The name "arguments" is a marker that unhonoured_text recognises. The value is then the
        // input count, and the assumed text does not enter that sentence.
        return Unhonoured{"arguments", std::to_string(values.size()), "the forms torch traces", Rule::honoured};
    }
    for (size_t i = 0; i < values.size(); ++i) {
        // In bounds, since signature_of returned a form with exactly as many arguments as there
        // are values.
        const Argument& a = form->arguments[i];
        if (holds(a.rule, values[i], result_known)) continue;
        // Only under this rule is an Int a type code; under the others it is a plain number and
        // prints as one.
        const std::string shown = a.rule == Rule::float_or_none ? type_shown(values[i]) : values[i].shown();
        return Unhonoured{a.name, shown, assumed_of(a.rule), a.rule};
    }
    return std::nullopt;
}

std::string unhonoured_text(const Unhonoured& u) {
    // No argument in the table bears this name, so the marker cannot be mistaken for a real one.
    if (u.name == "arguments")
        return "it takes " + u.value + " arguments, a form of the node whose arguments the compiler does not read";
    // This rule gets its own wording because the same value would pass if torch had computed the
    // result, which the general sentence below would deny.
    if (u.rule == Rule::known_result)
        return "its argument " + u.name + " is " + u.value +
               ", which the NPU computes only where torch computes the result while compiling: on values known at "
               "run time only " + u.name + " " + u.assumed + " compiles";
    return "its argument " + u.name + " is " + u.value + ", which the NPU does not compute: only " + u.name + " " +
           u.assumed + " compiles";
}

}  // namespace npu::torch_driver::arguments

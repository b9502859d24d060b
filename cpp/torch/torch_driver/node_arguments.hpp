// The arguments of each TorchScript node kind its converter reads, by input position: those
// it honours (computes, or refuses itself where it cannot), those that cannot change the
// result, and those it assumes hold one value. A node whose argument holds a value other
// than the one its converter assumes is refused naming the argument and the value, so that
// nothing a model says is dropped. Plain C++; the driver reads the values and asks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace npu::torch_driver::arguments {

// The value of a node's argument as known while compiling.
struct Value {
    enum class Kind { None, Bool, Int, Float, Text, Ints, Other } kind = Kind::Other;
    bool flag = false;
    int64_t integer = 0;
    double real = 0;
    std::string text;  // a text's characters, or how another value is written
    std::vector<int64_t> ints;

    // As Python writes it: None, True, 2, 0.5, "floor", [1, 1].
    std::string shown() const;
};

enum class Rule {
    honoured,       // the converter computes it, or refuses the values it cannot
    no_effect,      // cannot change the result (cudnn_enabled, a device, a memory format)
    none,           // None assumed
    is_false,       // False assumed
    is_true,        // True assumed
    float_or_none,  // an element type: None or a floating type (the NPU computes in fp16 either way)
    known_result,   // None assumed, unless torch computes the node's result while compiling
};

struct Argument {
    const char* name;
    Rule rule;
};

// One form of a node kind: its arguments by input position.
struct Signature {
    const char* kind;
    std::vector<Argument> arguments;
};

// Every form of every kind with a converter, in the node-kind table's order.
const std::vector<Signature>& signatures();

// The form of `kind` with `input_count` inputs; none when the table has none (one look-up
// of the kind).
const Signature* signature_of(const std::string& kind, size_t input_count);
// Whether the table has a form of `kind`.
bool has_forms(const std::string& kind);
// Whether the value of an argument of `rule` is asked (an honoured one and one that cannot
// change the result take every value), and whether a form has such an argument: a node of
// a form without one passes unread.
bool asks_value(Rule rule);
bool asks_values(const Signature& form);

// An argument a converter does not honour as the node gives it.
struct Unhonoured {
    std::string name, value, assumed;
    Rule rule = Rule::honoured;
};

// The first argument of a `kind` node with inputs `values` that its converter does not
// honour; `result_known` says whether torch computed the node's result while compiling.
// A kind that has forms but none of this input count is refused too (its name "arguments").
// An element type is shown as torch writes it (torch.int32), another value as Python does.
std::optional<Unhonoured> unhonoured(const std::string& kind, const std::vector<Value>& values, bool result_known);

// The refusal's text after the node's name: "its argument rounding_mode is "floor", which
// the NPU does not compute: only rounding_mode None compiles".
std::string unhonoured_text(const Unhonoured& u);

}  // namespace npu::torch_driver::arguments

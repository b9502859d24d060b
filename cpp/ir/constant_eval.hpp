// The compiler's own evaluator of TensorFlow operations over values known while compiling:
// every front end's constant folding computes a node whose inputs are all known here, with
// TensorFlow's semantics, and never asks TensorFlow. Element types are TensorFlow's (bool,
// the signed and small unsigned integers, float16, float32, float64): integer results wrap
// at their type's width as TensorFlow's two's complement kernels do, an integer division
// truncates (Div) or floors (FloorDiv, FloorMod), and float arithmetic is IEEE's rounded once
// to the element type, with float32 denormals flushed to zero as TensorFlow's CPU kernels
// flush them; shapes broadcast as TensorFlow's binary operations broadcast them.
//
// A node the evaluator does not compute, or whose operands TensorFlow refuses, throws
// ConstantRefused with the reason in the evaluator's own words (no node named: the caller
// names it). Plain C++ over typed buffers (ir::Bulk).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "ir/value_state.hpp"

namespace npu::ir::constant_eval {

// Why a constant node is not computed: the reason alone, for the caller's line.
class ConstantRefused : public Error {
public:
    explicit ConstantRefused(const std::string& reason) : Error(ErrorKind::Value, reason) {}
};

// The element type of TensorFlow's DataType number, or none for a type the evaluator does
// not hold (strings, complex, quantized, bfloat16, uint32, uint64, resources).
std::optional<ElementType> element_type_of(int64_t dtype);
// TensorFlow's DataType number of an element type.
int64_t data_type_of(ElementType type);
// TensorFlow's name of a DataType number ("float32", "int32", "bool", "string", ...).
std::string data_type_name(int64_t dtype);

// The attributes of a node the evaluator reads, by their names: integers (flags and types as
// their numbers), floats, texts and lists of integers.
struct Attrs {
    std::map<std::string, int64_t> ints;
    std::map<std::string, double> floats;
    std::map<std::string, std::string> texts;
    std::map<std::string, std::vector<int64_t>> lists;

    int64_t integer(const std::string& name, int64_t otherwise) const {
        auto it = ints.find(name);
        return it == ints.end() ? otherwise : it->second;
    }
};

// Whether the evaluator computes operation type `op` (whose inputs are all known).
bool computes(const std::string& op);

// The value of operation `op` of attributes `attrs` over its data inputs `inputs` (in the
// node's order, each seen in its dims and element type). Throws ConstantRefused.
Bulk evaluate(const std::string& op, const Attrs& attrs, const std::vector<Bulk>& inputs);

// Whether the evaluator computes the outputs of operation type `op`, one of several outputs
// (Split, SplitV, Unpack, ListDiff), and those outputs in order. Throws ConstantRefused.
bool computes_parts(const std::string& op);
std::vector<Bulk> evaluate_parts(const std::string& op, const Attrs& attrs, const std::vector<Bulk>& inputs);

}  // namespace npu::ir::constant_eval

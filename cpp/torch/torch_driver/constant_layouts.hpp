// How each model constant is laid out for the operators that read it. A converter states the
// layout it reads a constant operand in (an arithmetic operand broadcast to the other
// operand's shape, or given its rank) and never rewrites the constant's record; a reader of
// another layout reads an operator of that layout. These are the decisions, plain C++; the
// host edge (bind_constant_layouts.cpp) reads the records and makes the operators.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "torch/torch_layers/op_tables.hpp"

namespace npu::torch_driver {

using torch_ops::tables::Bytes;

// `base`, with "_" added until `taken` says no to it: the name of a constant made for a reader.
std::string unused_name(std::string base, const std::function<bool(const std::string&)>& taken);

// Whether an operator of `type` reads a computed constant through an operator of its own
// layout, as its converter states it (`read` where inference gave `computed`): an
// arithmetic operator that reads its operand broadcast in full, or one value per channel
// given the other operand's rank of 3 or 4 ([C, 1, 1] read as [1, C, 1, 1]), which a layout
// permute of that rank then moves. The value's own operator holds only the values it
// computes, in its own shape.
bool reads_own_layout(const std::string& type, const std::vector<int64_t>& read, const std::vector<int64_t>& computed);

// The inputs [first, end) the operator of a node of `kind` reads as constants laid out while
// compiling, as the roles of the kind table's row say (its operands the reader lays out or
// folds, which stand together): a product's or convolution's weight and bias, slopes, a
// recurrent layer's weights (read so where the value holds nothing while compiling: a
// slice, a join), a batch norm's scale, shift, mean and variance (every value computed while
// compiling, which its fold reads as constants). An operand that is a list stands last and
// reaches to the operator's last input. None for a kind of no such role, or no row.
struct ConstantInputs {
    size_t first = 0, end = 0;
    bool every_computed = false;  // else only a value that holds nothing while compiling
};
ConstantInputs constant_inputs(const torch_ops::tables::NodeKind* kind);

// The operators converted so far, by name, as far as the question "does this value hold
// nothing while compiling" needs them: a slice or a join holds no value, nor an operator
// over one. A product reading such a value as its weight reads torch's value of it as a
// constant of its own.
class ComputedProducers {
public:
    // `is_computed` says whether a name is a value inference computed while compiling.
    explicit ComputedProducers(std::function<bool(const std::string&)> is_computed)
        : is_computed_(std::move(is_computed)) {}

    void note(const std::string& name, const std::string& type, std::vector<std::string> inputs);
    // Whether the computed value `name` comes from operators that hold nothing.
    bool computes_nothing(const std::string& name);
    // Whether every computed value of `inputs` holds its values while compiling, so that an
    // operator over them whose value inference knew is computed then too; else it runs on
    // the NPU (`sliced * p.view(3, 1)`) and reads its constant operands in the layouts it
    // states.
    bool hold_values(const std::vector<std::string>& inputs);

private:
    struct Producer {
        std::string type;
        std::vector<std::string> inputs;
    };
    std::function<bool(const std::string&)> is_computed_;
    std::map<std::string, Producer> producers_;
    std::map<std::string, bool> nothing_;
};

// An operator as the range rule reads it: its name and the other names its outputs go by (a
// split's pieces), what its output is of its first input's bytes (its node kind's column of
// the kind table), the names it reads, and the inputs [laid.first, laid.end) it reads as
// constants in a layout of its own (constant_inputs: a product's weight), which no stream of
// the values as they lie serves.
struct ViewedOperator {
    std::string name;
    std::vector<std::string> outputs;
    Bytes bytes = Bytes::Computed;
    std::vector<std::string> inputs;
    ConstantInputs laid;
};

// The values a reader reads of a parameter through ranges of it (`w[0]`, `w[1:3]`, a split's
// piece) that become constants of their own, so that the weights hold those ranges and not
// the parameter's values: for each parameter of `parameters` whose values nothing reads whole
// as they lie (no reader other than a view, a range, a reordering, which computes values of
// their own order while compiling, or one that lays it out in a layout of its own reads it or
// an in-order view of it, nor does the model return one, as `returned` says) and whose
// ranges read (a range, or a view of one, read by an operator other than a view; `elements`
// of each) hold fewer elements than it, those ranges with their parameter, in operator order.
// A parameter some reader reads whole keeps its one stream, which its ranges' readers read at
// their offsets; so does one with a range read whose record holds no value while compiling
// (`known`).
struct OwnRange {
    std::string parameter, range;
};
std::vector<OwnRange> ranges_of_their_own(const std::vector<ViewedOperator>& ops,
                                          const std::set<std::string>& parameters,
                                          const std::function<bool(const std::string&)>& returned,
                                          const std::function<int64_t(const std::string&)>& elements,
                                          const std::function<bool(const std::string&)>& known);

// The views and ranges of the parameters `roots` that nothing reads once their readers read
// constants of their own ranges (nor does the model return one), with the views only they
// read: they leave with the ranges, so that no view of a parameter holds its stream for
// nobody.
std::set<std::string> unread_views(const std::vector<ViewedOperator>& ops, const std::set<std::string>& roots,
                                   const std::function<bool(const std::string&)>& returned);

}  // namespace npu::torch_driver

// The model constants of a PyTorch compile as the operators read them, at the host's edge:
// one `Const` per parameter or tensor constant, holding its record as inference gave it (no
// converter rewrites a record); a reader that reads a constant in a layout of its own (an
// arithmetic operand given the other's rank, or broadcast to it) states the layout and reads
// an operator of that layout: a view of the constant where the layout holds the same values
// in their order, so that its stream is the constant's and the stream keys decide who
// shares it, else a `Const` of the layout's own values. The computed weights of products
// become constants of their own, and one constant per parameter where its reads agree. The
// decisions are constant_layouts.hpp and parameter_constants.hpp.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bind_torch_nodes.hpp"
#include "constant_layouts.hpp"
#include "torch/torch_layers/op_tables.hpp"

namespace npu::torch_driver {

using torch_ops::tables::Bytes;

// A `Const` of the value `name` computed while compiling (its record's array and shape),
// named so, for its readers where no operator gives it (a conversion of a constant that
// changes its values: `c.to(torch.bool)`); none when the record holds no array.
py::object computed_value_constant(const Compile& c, const std::string& name);

class ConstantLayouts {
public:
    // The constants of the model's parameters and tensor constants (`param_vars`), made now.
    ConstantLayouts(const Compile& c, py::dict param_vars);
    ~ConstantLayouts();

    // The `Const` operators of the model's parameters and tensor constants, in record order.
    py::list constants() const { return constants_; }

    // After a node converted to `op` (none: refused): each constant `op` reads in a layout
    // of its own is read through an operator of that layout (ReadLayouts), and the computed
    // weights it reads through constants of their own; the operators made for `op` are
    // appended to `ops`, in front of it.
    // `kind` is the row of `op`'s node kind in the kind table (null: none): what `op` is of
    // its first input's bytes, and the roles of its operands.
    void after(py::handle op, const torch_ops::tables::NodeKind* kind, py::list& ops);

    // After the walk: the constants of one parameter become one, and a parameter read only
    // through ranges of it stores those ranges (own_ranges). Returns the operator list.
    py::list settle(py::list ops);

private:
    class ReadLayouts;
    class FoldedWeights;
    struct Computed;

    py::list own_ranges(py::list ops);
    std::vector<ViewedOperator> viewed_operators(py::list ops) const;
    std::vector<size_t> reached_from_constants(py::list ops) const;

    const Compile& c_;
    py::dict param_vars_;
    std::map<std::string, Bytes> bytes_;  // what each converted operator is of its input's bytes
    std::map<std::string, ConstantInputs> laid_;  // the inputs each converted operator lays out
    bool ranges_ = false;                         // whether one is a range of its input
    py::list constants_;
    std::unique_ptr<std::map<std::string, Computed>> computed_;
    std::unique_ptr<ReadLayouts> layouts_;
    std::unique_ptr<FoldedWeights> folded_;
};

}  // namespace npu::torch_driver

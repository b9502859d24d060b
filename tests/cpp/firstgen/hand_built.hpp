// Operators built by hand for the first generation's hook tests: a model input, a constant
// known while compiling, and a family operator with its catalogue row's fields.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/shape_math.hpp"
#include "firstgen/ops/catalogue_rows.hpp"
#include "firstgen/ops/op_catalogue.hpp"
#include "firstgen/ops/op_protocol.hpp"
#include "ir/compile_graph.hpp"

namespace npu::firstgen::testing {

// A graph input of `shape` in the input area at offset 0.
inline Operator& model_input(ir::CompileGraph& g, const char* name, const Dims& shape) {
    Operator& x = g.make<Operator>(name);
    x.type_ = "Placeholder";
    x.shape_ = shape;
    x.size_ = output_bytes(shape);
    x.io_type_ = "in";
    x.exe_info_ = "exe";
    x.confirm_cpu_addr_type();
    x.addr_para_.cpu_offs = 0;
    return x;
}

// A constant of `shape` holding `values` (0, 1, 2, ... scaled by `step` when none are
// given), known while compiling.
inline Operator& constant(ir::CompileGraph& g, const char* name, const Dims& shape, double step,
                          std::vector<double> values = {}) {
    Operator& c = g.make<Operator>(name);
    c.type_ = "Const";
    c.shape_ = shape;
    if (values.empty()) {
        values.resize(static_cast<size_t>(shape_count(shape)));
        for (size_t i = 0; i < values.size(); ++i) values[i] = step * static_cast<double>(i);
    }
    c.value_state.value = ir::Bulk(values);
    c.is_content_prepared_ = true;
    c.exe_info_ = "exe";
    return c;
}

// The catalogue row's fields of a family operator.
template <class T>
T& family_op(ir::CompileGraph& g, const char* name, const char* type, int64_t inputs) {
    auto owned = std::make_unique<T>(name);  // a class under a virtual base is not cast down statically
    T& op = *owned;
    g.adopt(std::move(owned));
    op.type_ = type;
    op.type_id_ = known_type_id(type);
    op.input_num_ = inputs;
    op.is_resident_ = false;
    op.exe_info_ = "exe";
    return op;
}

// An operator of the catalogue's class `cls` named `name`, with its row's fields under
// `settings`, as the host's catalogue makes an expansion's part.
template <class T>
T& catalogue_op(ir::CompileGraph& g, const std::string& cls, const std::string& name, const CompileSettings& settings) {
    auto owned = std::make_unique<T>(name);
    T& op = *owned;
    g.adopt(std::move(owned));
    apply_catalogue_row(op, catalogue_row(cls), settings);
    return op;
}

}  // namespace npu::firstgen::testing

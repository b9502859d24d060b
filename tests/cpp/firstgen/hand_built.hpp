// Operators built by hand for the first generation's core tests: graph inputs, constants
// and family operators with their catalogue rows' fields, and the commands of the image
// the stand-in library wrote, read back word by word.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/shape_math.hpp"
#include "firstgen/ops/catalogue_classes.hpp"
#include "firstgen/ops/catalogue_rows.hpp"
#include "firstgen/ops/op_catalogue.hpp"
#include "firstgen/ops/op_protocol.hpp"
#include "firstgen/ops/view_shapes.hpp"  // Dims
#include "ir/compile_graph.hpp"
#include "platform/native_cmdlib/image_format.hpp"
#include "ir/value_writes.hpp"

namespace npu::firstgen::testing {

// A graph input of `shape` in the input area at byte `offset`.
inline Operator& model_input(ir::CompileGraph& g, const char* name, const Dims& shape, int64_t offset = 0) {
    Operator& x = g.make<Operator>(name);
    x.type_ = "Placeholder";
    x.shape_ = shape;
    x.size_ = output_bytes(x, shape);
    x.io_type_ = "in";
    x.exe_info_ = "exe";
    x.confirm_cpu_addr_type();
    x.addr_para_.cpu_offs = offset;
    x.addr_para_.cpu_size = x.size_;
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
        values.resize(static_cast<size_t>(count_at_least_one(shape)));
        for (size_t i = 0; i < values.size(); ++i) values[i] = step * static_cast<double>(i);
    }
    ir::write_value_field(c.value_state, ir::Bulk(values));
    c.is_content_prepared_ = true;
    c.exe_info_ = "exe";
    return c;
}

// A constant of `shape` holding `values`.
inline Operator& constant_of(ir::CompileGraph& g, const char* name, const Dims& shape, std::vector<double> values) {
    return constant(g, name, shape, 0.0, std::move(values));
}

// A list of integers as a constant of one axis.
inline Operator& integers_of(ir::CompileGraph& g, const char* name, const Dims& values) {
    return constant_of(g, name, {static_cast<int64_t>(values.size())}, std::vector<double>(values.begin(), values.end()));
}

// The catalogue row's fields of a family operator.
template <class T>
T& family_op(ir::CompileGraph& g, const std::string& name, const char* type, int64_t inputs) {
    auto owned = std::make_unique<T>(name);  // a class under a virtual base is not cast down statically
    T& op = *owned;
    g.adopt(std::move(owned));
    op.set_families(kinds_of<T>());
    op.type_ = type;
    op.type_id_ = known_type_id(type);
    op.input_num_ = inputs;
    op.is_resident_ = false;
    op.exe_info_ = "exe";
    return op;
}

// A family operator with its catalogue row's fields, on `device`.
template <class T>
T& family_on(ir::CompileGraph& g, const std::string& name, const char* type, int64_t inputs, const char* device) {
    T& op = family_op<T>(g, name.c_str(), type, inputs);
    op.device_ = device;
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

// One command of the NPU area: its kind, append flag and the words after its header and
// next-command word.
struct Command {
    native_image::Kind kind;
    bool append;
    std::vector<uint32_t> fields;
};

// The commands written back to back from byte `from` of the NPU area, `bytes` in all.
inline std::vector<Command> commands_in(const std::vector<uint32_t>& words, int64_t from, int64_t bytes) {
    std::vector<Command> out;
    size_t at = static_cast<size_t>(from / 4);
    const size_t end = static_cast<size_t>((from + bytes) / 4);
    while (at < end && at < words.size()) {
        const uint32_t header = words[at];
        const size_t count = header & native_image::WORD_COUNT_MASK;
        if (count < 2 || at + count > words.size()) break;
        out.push_back({static_cast<native_image::Kind>((header >> native_image::KIND_SHIFT) & 0x3F),
                       (header & native_image::APPEND_BIT) != 0,
                       std::vector<uint32_t>(words.begin() + static_cast<long>(at) + 2,
                                             words.begin() + static_cast<long>(at + count))});
        at += count;
    }
    return out;
}

// The words of a command's operands as the stand-in writes them.
inline void put(std::vector<uint32_t>& w, std::initializer_list<int64_t> values) {
    for (int64_t v : values) w.push_back(static_cast<uint32_t>(static_cast<int32_t>(v)));
}
inline void put_dims(std::vector<uint32_t>& w, const Dims& dims) {
    for (int64_t v : dims) put(w, {v});
}
// A tensor operand: area, byte offset, rank, extents.
inline void put_tensor(std::vector<uint32_t>& w, int64_t area, int64_t offset, const Dims& shape) {
    put(w, {area, offset, static_cast<int64_t>(shape.size())});
    put_dims(w, shape);
}

}  // namespace npu::firstgen::testing

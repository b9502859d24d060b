// The tensor-shaping nodes: their inference functions, which record the result of PyTorch's
// own operation on the example tensor, and their converters, which copy the node's constant
// arguments into one operator's attributes.
//
// Views and padding: reshape/view, flatten, squeeze, unsqueeze (Reshape, Flatten, Squeeze,
// UnSqueeze) and both pad kinds (Pad). The pad converter refuses what the NPU's zero
// padding would compute otherwise: a fill value other than 0, a mode other than
// "constant" and a negative amount (a crop).
//
// Slicing, joining and splitting: slice, narrow and select (TempSlice, Select), cat
// (Concat), split, split_with_sizes and chunk (Split). A split node's one output stands for
// its list of pieces: its inference files one record per piece under
// "<output>_output_<k>_split", and the driver places one SubSplit behind the Split for
// every piece a consumer reads.
#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "bind_node_functions.hpp"
#include "common/shape_math.hpp"
#include "pad_hooks.hpp"
#include "record_shapes.hpp"
#include "view_hooks.hpp"

namespace npu::torch_ops {
namespace {

// ---- views and padding ----------------------------------------------------------------

// A value nobody knows, of positive dimensions, to a shape list takes PyTorch's reshape
// rule (views::reshaped); any other reshape runs torch, which gives or refuses it.
std::optional<record_shapes::Shape> plain_reshape(py::handle node, py::handle outputs) {
    py::list inputs = node_inputs(node);
    py::object record = input_record(inputs[0], outputs);
    if (!item(record, "value").is_none()) return std::nullopt;
    const auto dims = record_dims(record);
    const auto to = int_list(item(input_record(inputs[1], outputs), "value"));
    if (!dims || !to || !record_shapes::all_positive(*dims)) return std::nullopt;
    try {
        return views::reshaped(*dims, *to);
    } catch (const Error&) {
        return std::nullopt;  // torch's own words refuse it
    }
}

py::dict reshape_info(py::object node, py::object outputs) {
    if (const auto shape = plain_reshape(node, outputs)) return unknown_record(*shape);
    return one_tensor_info(node, outputs, 1, [](py::object x, py::list args) {
        return import("torch").attr("reshape")(x, args[0]);
    });
}

py::dict unsqueeze_info(py::object node, py::object outputs) {
    return one_tensor_info(node, outputs, 1, [](py::object x, py::list args) {
        return import("torch").attr("unsqueeze")(x, args[0]);
    });
}

py::dict flatten_info(py::object node, py::object outputs) {
    return one_tensor_info(node, outputs, 2, [](py::object x, py::list args) {
        return import("torch").attr("flatten")(x, args[0], args[1]);
    });
}

// The dimension a squeeze names: input 1's value when the node has exactly two inputs,
// else none (every dimension of 1 goes).
py::object squeeze_dim(const py::list& inputs, py::handle outputs) {
    return inputs.size() == 2 ? item(input_record(inputs[1], outputs), "value") : py::none();
}

py::dict squeeze_info(py::object node, py::object outputs) {
    py::list inputs = node_inputs(node);
    py::object record = input_record(inputs[0], outputs);
    item(record, "shape");
    const bool known = !item(record, "value").is_none();
    py::object dim = squeeze_dim(inputs, outputs);
    py::object torch = import("torch");
    py::object x = example_tensor(record);
    return result_record(dim.is_none() ? torch.attr("squeeze")(x) : torch.attr("squeeze")(x, dim), known);
}

// Every pad node is evaluated as a constant padding with zeros: the converter refuses any
// other fill.
py::dict pad_info(py::object node, py::object outputs) {
    return one_tensor_info(node, outputs, 1, [](py::object x, py::list args) {
        return import("torch").attr("nn").attr("functional").attr("pad")(x, args[0], py::arg("mode") = "constant",
                                                                       py::arg("value") = 0);
    });
}

py::object argument(const OneInputNode& n, size_t index, py::handle outputs) {
    return item(input_record(n.inputs[index], outputs), "value");
}

// A new operator of `cls` for the node, `attrs` ending with the output shape PyTorch recorded.
py::object new_operator(const char* cls, const OneInputNode& n, py::handle outputs, py::object tracker, py::dict attrs) {
    attrs["op_torch_shape"] = item(item(outputs, str_of(n.op_name).c_str()), "shape");
    return import_module("torch_layers").attr(cls)(n.op_name, n.input_names, py::arg("attrs") = attrs,
                                                   py::arg("reference_tracker") = tracker);
}

// A view of the node's input 0 of `cls`, its attributes the recorded values of the inputs
// `arguments` names (key, input position), in that order.
struct ViewArgument {
    const char* key;
    size_t input;
};
py::object convert_view(const char* cls, std::initializer_list<ViewArgument> arguments, py::object node,
                        py::object outputs, py::object tracker) {
    OneInputNode n = read_one_input_node(node, outputs);
    py::dict attrs;
    for (const ViewArgument& a : arguments) attrs[a.key] = argument(n, a.input, outputs);
    return new_operator(cls, n, outputs, tracker, attrs);
}

py::object convert_reshape(py::object node, py::object outputs, py::object tracker) {
    return convert_view("Reshape", {{"shape", 1}}, node, outputs, tracker);
}
py::object convert_flatten(py::object node, py::object outputs, py::object tracker) {
    return convert_view("Flatten", {{"start_dim", 1}, {"end_dim", 2}}, node, outputs, tracker);
}
py::object convert_unsqueeze(py::object node, py::object outputs, py::object tracker) {
    return convert_view("UnSqueeze", {{"dim", 1}}, node, outputs, tracker);
}
// `dim` only when the node has two inputs: None (every dimension of 1) otherwise.
py::object convert_squeeze(py::object node, py::object outputs, py::object tracker) {
    OneInputNode n = read_one_input_node(node, outputs);
    py::dict attrs;
    attrs["dim"] = squeeze_dim(n.inputs, outputs);
    return new_operator("Squeeze", n, outputs, tracker, attrs);
}

// "aten::constant_pad_nd" (x, pad, value) and "aten::pad" (x, pad, mode, value): the fill
// value is the last input; the mode of "aten::pad" must be "constant", since the NPU fills
// with zeros where a reflect or replicate pad repeats the tensor's own elements.
py::object convert_pad(py::object node, py::object outputs, py::object tracker) {
    OneInputNode n = read_one_input_node(node, outputs);
    const std::string name = str_of(n.op_name);
    if (node_kind(node) == "aten::pad" && n.inputs.size() >= 3) {
        py::object mode = argument(n, 2, outputs);
        if (!mode.is_none() && str_of(mode) != "constant")
            fail("[ERROR] Pad operator " + name + " pads in " + str_of(mode) +
                 " mode, which the NPU does not compute: only a constant padding with zeros compiles");
    }
    py::object pad_value = argument(n, n.inputs.size() - 1, outputs);
    if (pad_value.is_none()) pad_value = py::int_(0);
    if (!pad_value.equal(py::int_(0)) && !pad_value.equal(py::float_(0.0)))
        fail("[ERROR] Pad operator " + name + " fills with " + str_of(pad_value) + ": its argument value is " +
             str_of(pad_value) + ", where the NPU fills with zeros alone");
    py::object amounts = argument(n, 1, outputs);
    pad::check_amounts(name, to_int_vector(amounts, "pad amount"));
    py::dict attrs;
    attrs["padding_size"] = amounts;
    return new_operator("Pad", n, outputs, tracker, attrs);
}

const NodeFunctionBody reshape_info_body("_reshape_info", [](py::module_& m, const char* n) { bind_info(m, n, reshape_info); });
const NodeFunctionBody flatten_info_body("_flatten_info", [](py::module_& m, const char* n) { bind_info(m, n, flatten_info); });
const NodeFunctionBody squeeze_info_body("_squeeze_info", [](py::module_& m, const char* n) { bind_info(m, n, squeeze_info); });
const NodeFunctionBody unsqueeze_info_body("_unsqueeze_info",
                                           [](py::module_& m, const char* n) { bind_info(m, n, unsqueeze_info); });
const NodeFunctionBody pad_info_body("_pad_info", [](py::module_& m, const char* n) { bind_info(m, n, pad_info); });
const NodeFunctionBody reshape_body("_reshape", [](py::module_& m, const char* n) { bind_converter(m, n, convert_reshape); });
const NodeFunctionBody flatten_body("_flatten", [](py::module_& m, const char* n) { bind_converter(m, n, convert_flatten); });
const NodeFunctionBody squeeze_body("_squeeze", [](py::module_& m, const char* n) { bind_converter(m, n, convert_squeeze); });
const NodeFunctionBody unsqueeze_body("_unsqueeze",
                                      [](py::module_& m, const char* n) { bind_converter(m, n, convert_unsqueeze); });
const NodeFunctionBody pad_body("_pad", [](py::module_& m, const char* n) { bind_converter(m, n, convert_pad); });

// ---- slicing, joining and splitting ----------------------------------------------------

py::object recorded_value(py::handle input, py::handle outputs) { return item(input_record(input, outputs), "value"); }

// A new operator of `cls` as every converter makes one: name and input names by position,
// attributes (ending with the output shape PyTorch recorded) and tracker by keyword.
py::object sliced_operator(const char* cls, py::handle op_name, py::list input_names, py::dict attrs, py::handle outputs,
                           py::handle tracker) {
    attrs["op_torch_shape"] = item(item(outputs, str_of(op_name).c_str()), "shape");
    return import_module("torch_layers").attr(cls)(op_name, input_names, py::arg("attrs") = attrs,
                                                  py::arg("reference_tracker") = tracker);
}

py::list one_name(py::handle value, py::handle outputs) {
    py::list names;
    names.append(input_name(value, outputs));
    return names;
}

// The length of dimension `dim` (from the end when negative) of the recorded shape of input 0.
int64_t dimension_size(py::handle data, py::handle outputs, int64_t dim) {
    const std::vector<int64_t> shape = to_int_vector(item(input_record(data, outputs), "shape"), "shape");
    const auto rank = static_cast<int64_t>(shape.size());
    const int64_t d = dim < 0 ? dim + rank : dim;
    if (d < 0 || d >= rank) fail_index("list index out of range: dimension " + std::to_string(dim) + " of " + list_text(shape));
    return shape[static_cast<size_t>(d)];
}

// A slice node's bounds as the converter stores them: an open bound (no value) is the
// dimension's start or end; an end past the dimension is its length; a negative bound
// counts once from the end.
struct SliceBounds {
    int64_t dim, start, end;
};
SliceBounds slice_bounds(py::handle node, py::handle outputs, bool checked) {
    py::list inputs = node_inputs(node);
    const int64_t dim = to_int(recorded_value(inputs[1], outputs), "dim");
    const int64_t size = dimension_size(inputs[0], outputs, dim);
    py::object start_value = recorded_value(inputs[2], outputs), end_value = recorded_value(inputs[3], outputs);
    int64_t start = start_value.is_none() ? 0 : to_int(start_value, "start");
    int64_t end = end_value.is_none() ? size : to_int(end_value, "end");
    if (checked) {
        if (start >= size)
            fail("[ERROR] Slice operator: The value of 'start' attribute must less than the size of the corresponding "
                 "dimension!");
        if (start >= end) fail("[ERROR] Slice operator: The value of 'start' attribute must less than the value of 'end' attributes!");
    }
    if (end > size) end = size;
    if (end < 0) end += size;
    if (start < 0) start += size;
    return {dim, start, end};
}

// The slice's step (1 where the node gives none).
int64_t slice_step(py::handle node, py::handle outputs) {
    py::list inputs = node_inputs(node);
    if (inputs.size() < 5) return 1;
    py::object step = recorded_value(inputs[4], outputs);
    return step.is_none() ? 1 : to_int(step, "step");
}

// A slice of run-time data steps by 1: the NPU copies runs of consecutive indices. A slice
// of values known while compiling takes any step torch takes: torch gave its values.
void check_slice_step(py::handle node, py::handle outputs, bool known) {
    const int64_t step = slice_step(node, outputs);
    if (step == 1) return;
    if (step <= 0) fail_value("slice step must be positive");
    if (!known)
        fail("[ERROR] The aten::slice node " + str_of(output_name(node)) + " steps by " + std::to_string(step) +
             ": the NPU slice copies consecutive indices only, a step of 1");
}

py::dict slice_info(py::object node, py::object outputs) {
    py::list inputs = node_inputs(node);
    py::object record = input_record(inputs[0], outputs);
    item(record, "shape");
    const bool known = !item(record, "value").is_none();
    check_slice_step(node, outputs, known);
    const SliceBounds b = slice_bounds(node, outputs, true);
    py::module_ torch = import("torch");
    py::object index = torch.attr("arange")(b.start, b.end, slice_step(node, outputs));
    return result_record(torch.attr("index_select")(example_tensor(record), b.dim, index), known);
}

py::object convert_slice(py::object node, py::object outputs, py::object tracker) {
    py::list inputs = node_inputs(node);
    // A stepped slice of values known while compiling: the constant torch gave for it.
    if (slice_step(node, outputs) != 1) {
        py::object op_name = output_name(node);
        py::object record = item(outputs, str_of(op_name).c_str());
        check_slice_step(node, outputs, !item(record, "value").is_none());
        py::dict one;
        one[op_name] = record;
        return py::list(import_module("torch_layers").attr("NpuOpsFactory").attr("convert_and_create_const_ops")(one))[0];
    }
    const SliceBounds b = slice_bounds(node, outputs, false);
    py::dict attrs;
    attrs["dim"] = py::int_(b.dim);
    attrs["start"] = py::int_(b.start);
    attrs["end"] = py::int_(b.end);
    return sliced_operator("TempSlice", output_name(node), one_name(inputs[0], outputs), attrs, outputs, tracker);
}

// "aten::narrow" (x, dim, start, length): the slice [start, start + length) of dimension
// dim, a negative start counted once from the end. Inference ran torch's own narrow, which
// refused bounds outside the dimension.
SliceBounds narrow_bounds(py::handle node, py::handle outputs) {
    py::list inputs = node_inputs(node);
    const int64_t dim = to_int(recorded_value(inputs[1], outputs), "dim");
    const int64_t size = dimension_size(inputs[0], outputs, dim);
    int64_t start = to_int(recorded_value(inputs[2], outputs), "start");
    const int64_t length = to_int(recorded_value(inputs[3], outputs), "length");
    if (start < 0) start += size;
    if (length <= 0)
        fail("[ERROR] The aten::narrow node " + str_of(output_name(node)) + " takes " + std::to_string(length) +
             " elements of dimension " + std::to_string(dim) + ": the NPU slice copies one element or more");
    return {dim, start, start + length};
}

py::dict narrow_info(py::object node, py::object outputs) {
    return one_tensor_info(node, outputs, 3, [](py::object x, py::list a) { return x.attr("narrow")(a[0], a[1], a[2]); });
}

py::object convert_narrow(py::object node, py::object outputs, py::object tracker) {
    const SliceBounds b = narrow_bounds(node, outputs);
    py::dict attrs;
    attrs["dim"] = py::int_(b.dim);
    attrs["start"] = py::int_(b.start);
    attrs["end"] = py::int_(b.end);
    return sliced_operator("TempSlice", output_name(node), one_name(node_inputs(node)[0], outputs), attrs, outputs,
                           tracker);
}

py::dict select_info(py::object node, py::object outputs) {
    return one_tensor_info(node, outputs, 2, [](py::object x, py::list a) { return x.attr("select")(a[0], a[1]); });
}

py::object convert_select(py::object node, py::object outputs, py::object tracker) {
    py::list inputs = node_inputs(node);
    py::dict attrs;
    attrs["dim"] = recorded_value(inputs[1], outputs);
    attrs["index"] = recorded_value(inputs[2], outputs);
    return sliced_operator("Select", output_name(node), one_name(inputs[0], outputs), attrs, outputs, tracker);
}

// The tensors a cat joins: the inputs of the node that built its list (input 0).
py::list joined_values(py::handle node) {
    py::list inputs = node_inputs(node);
    return node_inputs(inputs[0].attr("node")());
}

py::dict cat_info(py::object node, py::object outputs) {
    py::list inputs = node_inputs(node);
    py::object dim = recorded_value(inputs[1], outputs);
    py::list tensors;
    bool known = true;
    for (py::handle v : joined_values(node)) {
        py::object record = input_record(v, outputs);
        if (item(record, "value").is_none()) known = false;
        tensors.append(example_tensor(record));
    }
    return result_record(import("torch").attr("concat")(tensors, py::arg("dim") = dim), known);
}

py::object convert_cat(py::object node, py::object outputs, py::object tracker) {
    py::list inputs = node_inputs(node);
    py::list names;
    for (py::handle v : joined_values(node)) names.append(input_name(v, outputs));
    py::dict attrs;
    attrs["dim"] = recorded_value(inputs[1], outputs);
    return sliced_operator("Concat", output_name(node), names, attrs, outputs, tracker);
}

// The pieces' lengths of a split by chunks of `chunk` along a dimension of `length`: every
// piece `chunk` long but the last, which holds what remains.
std::vector<int64_t> chunk_sizes(int64_t length, int64_t chunk) {
    if (chunk <= 0) fail_value("split expects split_size be non-negative, but got split_size=" + std::to_string(chunk));
    std::vector<int64_t> sizes;
    for (int64_t at = 0; at < length; at += chunk) sizes.push_back(std::min(chunk, length - at));
    if (sizes.empty()) sizes.push_back(0);
    return sizes;
}

// How a split node gives its pieces (input 1): their lengths (split_with_sizes), the length
// of each but the last (split), or how many pieces of equal length at most (chunk: each
// ceil(length / chunks) long but the last, which holds what remains, so that fewer pieces
// than asked may come).
enum class SplitBy { Sizes, Length, Count };

std::vector<int64_t> split_sizes_of(py::handle node, py::handle outputs, SplitBy by) {
    py::list inputs = node_inputs(node);
    py::object sizes = recorded_value(inputs[1], outputs);
    if (by == SplitBy::Sizes) return to_int_vector(sizes, "split_sizes");
    const int64_t dim = to_int(recorded_value(inputs[2], outputs), "dim");
    const int64_t length = dimension_size(inputs[0], outputs, dim);
    if (by == SplitBy::Length) return chunk_sizes(length, to_int(sizes, "split_size"));
    const int64_t chunks = to_int(sizes, "chunks");
    if (chunks <= 0) fail_value("chunk expects `chunks` to be greater than 0, got: " + std::to_string(chunks));
    return chunk_sizes(length, std::max<int64_t>(1, (length + chunks - 1) / chunks));
}

// The pieces' records, each filed under "<output>_output_<k>_split", and the list record of
// the node's output: the pieces' values, shapes and names.
py::dict split_info(py::object node, py::object outputs, SplitBy by) {
    py::list inputs = node_inputs(node);
    py::object record = input_record(inputs[0], outputs);
    item(record, "shape");
    const bool known = !item(record, "value").is_none();
    py::object dim = recorded_value(inputs[2], outputs);
    const std::vector<int64_t> sizes = split_sizes_of(node, outputs, by);
    py::object pieces = import("torch").attr("split")(example_tensor(record), to_list(sizes), dim);
    const std::string base = str_of(output_name(node));
    py::list values, shapes, names;
    size_t k = 0;
    for (py::handle piece : pieces) {
        py::dict one = result_record(piece, known);
        values.append(one["value"]);
        shapes.append(one["shape"]);
        py::str name(base + "_output_" + std::to_string(k++) + "_split");
        names.append(name);
        outputs[name] = one;
    }
    py::dict list_record;
    list_record["value"] = values;
    list_record["shape"] = shapes;
    list_record["names"] = names;
    return list_record;
}

py::dict split_by_chunk_info(py::object node, py::object outputs) { return split_info(node, outputs, SplitBy::Length); }
py::dict split_with_sizes_info(py::object node, py::object outputs) { return split_info(node, outputs, SplitBy::Sizes); }
py::dict chunk_info(py::object node, py::object outputs) { return split_info(node, outputs, SplitBy::Count); }

py::object convert_split(py::object node, py::object outputs, py::object tracker, SplitBy by) {
    py::list inputs = node_inputs(node);
    py::object op_name = output_name(node);
    py::dict attrs;
    attrs["split_sizes"] = to_list(split_sizes_of(node, outputs, by));
    attrs["dim"] = recorded_value(inputs[2], outputs);
    py::object op = sliced_operator("Split", op_name, one_name(inputs[0], outputs), attrs, outputs, tracker);
    attrs["output_tensor_names"] = item(item(outputs, str_of(op_name).c_str()), "names");
    return op;
}

py::object convert_split_by_chunk(py::object node, py::object outputs, py::object tracker) {
    return convert_split(node, outputs, tracker, SplitBy::Length);
}
py::object convert_split_with_sizes(py::object node, py::object outputs, py::object tracker) {
    return convert_split(node, outputs, tracker, SplitBy::Sizes);
}
py::object convert_chunk(py::object node, py::object outputs, py::object tracker) {
    return convert_split(node, outputs, tracker, SplitBy::Count);
}

#define NPU_INFO(name, body) \
    const NodeFunctionBody body##_body(name, [](py::module_& m, const char* n) { bind_info(m, n, body); });
#define NPU_CONVERTER(name, body) \
    const NodeFunctionBody body##_body(name, [](py::module_& m, const char* n) { bind_converter(m, n, body); });

NPU_INFO("_slice_info", slice_info)
NPU_INFO("_select_info", select_info)
NPU_INFO("_cat_info", cat_info)
NPU_INFO("_split_info", split_by_chunk_info)
NPU_INFO("_split_with_sizes_info", split_with_sizes_info)
NPU_INFO("_narrow_info", narrow_info)
NPU_INFO("_chunk_info", chunk_info)
NPU_CONVERTER("_slice", convert_slice)
NPU_CONVERTER("_select", convert_select)
NPU_CONVERTER("_cat", convert_cat)
NPU_CONVERTER("_split", convert_split_by_chunk)
NPU_CONVERTER("_split_with_sizes", convert_split_with_sizes)
NPU_CONVERTER("_narrow", convert_narrow)
NPU_CONVERTER("_chunk", convert_chunk)

#undef NPU_INFO
#undef NPU_CONVERTER

}  // namespace
}  // namespace npu::torch_ops

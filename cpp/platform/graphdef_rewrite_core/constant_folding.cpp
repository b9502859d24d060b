// Constant folding on the typed graph. The nodes whose value is known at compile time
// are found in dependency order: a Const, or a pure operation type (one that reads no
// file, state or system) with data inputs whose every input, control inputs included, is
// known; the graph's inputs never are. An Identity chain of a Const takes that Const's
// value as it stands, and a Reshape, Squeeze or ExpandDims of a float32 value takes it
// under its new shape (a weight's values unread), and one of a small integer value (a
// shape) its integers; a StridedSlice of a known integer vector (a shape) or float32 value
// is sliced as TensorFlow slices it. The constant arithmetic evaluates what it computes, the
// integer arithmetic, Range, Pack, ConcatV2 and MatMul what constant_structure.hpp computes,
// and the compiler's own evaluator (ir/constant_eval.hpp) every other kind and element
// type; a known node it refuses is refused in one line naming it. TensorFlow runs nothing.
// The known nodes that something else reads, or that are outputs, become Consts; what the
// outputs then need no more goes.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

#include "common/shape_math.hpp"
#include "constant_structure.hpp"
#include "constant_values.hpp"
#include "load_transforms.hpp"
#include "shape_rules.hpp"

namespace npu::graphdef_rewrite {

namespace {

// Bytes of one element as TensorFlow counts them (DType.size), by type code.
int64_t element_bytes(int dtype) {
    switch (dtype) {
        case 4: case 6: case 10: case 11: case 12: return 1;   // uint8, int8, bool, qint8, quint8
        case 5: case 14: case 15: case 16: case 17: case 19: return 2;  // int16, bfloat16, qint16, quint16, uint16, half
        case 1: case 3: case 13: case 22: return 4;             // float, int32, qint32, uint32
        case 2: case 7: case 8: case 9: case 23: return 8;      // double, string, complex64, int64, uint64
        case 18: return 16;                                     // complex128
        default: return 1;                                      // resource, variant
    }
}

// Refuses a tensor that would not fit an NPU address space (its elements at the larger
// of their size in TensorFlow and on the NPU's fp16).
void check_size(const Node& node, const std::vector<int64_t>& shape, int64_t element) {
    int64_t bytes = std::max<int64_t>(element, 2);
    for (int64_t d : shape) bytes = checked_mul(bytes, d > 0 ? d : 0);
    if (bytes > MAX_TENSOR_BYTES)
        fail("[ERROR] node '" + node.name + "' (" + node.op + ") gives a tensor of shape " + list_text(shape) + ": " +
             std::to_string(bytes) + " bytes, more than the " + std::to_string(MAX_TENSOR_BYTES) +
             " bytes of an NPU address space");
}

// The place of a node's one data input; none when it has none or more than one.
std::optional<size_t> one_data_input(const Node& n) {
    std::optional<size_t> one;
    for (size_t k = 0; k < n.inputs.size(); ++k) {
        if (is_control_input(n.inputs, k)) continue;
        if (one) return std::nullopt;
        one = k;
    }
    return one;
}

}  // namespace

// The pure operation types folding evaluates.
const std::unordered_set<std::string>& foldable_types() {
    static const std::unordered_set<std::string> types{
        "Identity", "Add", "AddV2", "Sub", "Mul", "RealDiv", "Div", "FloorDiv", "FloorMod", "Neg",
        "Reciprocal", "Square", "Sqrt", "Rsqrt", "Exp", "Log", "Abs", "Maximum", "Minimum", "Pow",
        "SquaredDifference", "Relu", "Relu6", "Sigmoid", "Tanh", "Cast", "Reshape", "Shape", "Size",
        "Rank", "ExpandDims", "Squeeze", "Transpose", "Pack", "ConcatV2", "Concat", "Fill",
        "Range", "StridedSlice", "Slice", "Tile", "Sum", "Mean", "Prod", "Max", "Min", "MatMul",
        "BiasAdd", "ZerosLike", "OnesLike", "Select", "SelectV2", "Less", "LessEqual", "Greater",
        "GreaterEqual", "Equal", "NotEqual", "LogicalAnd", "LogicalOr", "LogicalNot", "Floor",
        "Ceil", "Round", "BroadcastTo", "GatherV2", "Gather", "OneHot", "ReverseV2", "Pad", "PadV2", "MirrorPad",
        "AddN", "Selu", "Elu", "Softplus", "Sign", "TruncateDiv", "TruncateMod", "LogicalXor", "Softmax",
        "LogSoftmax", "BatchMatMul", "BatchMatMulV2", "LeakyRelu", "Expm1", "Log1p", "Rint", "Any", "All",
        "StopGradient", "Snapshot"};
    return types;
}

ConstantFolding::ConstantFolding(const Graph& graph, const std::vector<std::string>& inputs, Cycles cycles)
    : graph_(graph), nodes_(by_name(graph)), inputs_(inputs.begin(), inputs.end()) {
    order_ = ordered_nodes(graph, nodes_, "constant folding", cycles);
    std::unordered_set<std::string_view> known;  // views of the graph's names
    known.reserve(order_.size());
    for (const Node* n : order_) {
        bool data = false;
        for (size_t k = 0; k < n->inputs.size(); ++k) data = data || !is_control_input(n->inputs, k);
        const bool pure = n->op == "Const" || (foldable_types().count(n->op) && data);
        if (!pure || inputs_.count(n->name)) continue;
        bool all_known = true;
        for (size_t k = 0; k < n->inputs.size(); ++k) all_known = all_known && known.count(input_node(n->inputs, k));
        if (!all_known) continue;
        known.insert(n->name);
        if (n->op != "Const") foldable_.insert(n->name);
    }
    for (const Node* n : order_) {
        if (!foldable_.count(n->name)) continue;
        if (const Node* source = alias_of(*n)) {
            aliases_[n->name] = source;
        } else {
            pending_.push_back(n);
        }
    }
}

// The Const whose value an Identity chain passes on unchanged: each link a foldable
// Identity of one data input read at output 0 whose element type "T" is the Const's
// "dtype"; none for any other node. Nodes come in dependency order, so the link a node
// reads is settled before it.
const Node* ConstantFolding::alias_of(const Node& node) const {
    if (node.op != "Identity" || !foldable_.count(node.name)) return nullptr;
    const std::optional<size_t> data = one_data_input(node);
    if (!data || !reads_first_output(node.inputs, *data)) return nullptr;
    auto it = nodes_.find(input_node(node.inputs, *data));
    if (it == nodes_.end()) return nullptr;
    const Node* source = nullptr;
    if (it->second->op == "Const") {
        source = it->second->has("dtype") ? it->second : nullptr;
    } else if (auto link = aliases_.find(it->second->name); link != aliases_.end()) {
        source = link->second;
    }
    return source && node.has("T") && node.type_attr("T") == source->type_attr("dtype") ? source : nullptr;
}

void ConstantFolding::check_aliases() const {
    for (const Node* n : order_) {
        auto it = aliases_.find(n->name);
        if (it != aliases_.end() && it->second->value)
            check_size(*n, it->second->value->shape, element_bytes(static_cast<int>(it->second->type_attr("dtype"))));
    }
}

// The Const that a Const or an alias (an Identity chain of a Const) of `name` stands for.
const Node& ConstantFolding::const_source(const std::string& name) const {
    auto alias = aliases_.find(name);
    return alias != aliases_.end() ? *alias->second : *nodes_.at(name);
}

bool ConstantFolding::known(const std::string& name) const {
    if (computed_.count(name) || aliases_.count(name)) return true;
    auto it = nodes_.find(name);
    return it != nodes_.end() && it->second->op == "Const";
}

std::optional<FloatTensor> ConstantFolding::float_value(const std::string& name, bool weights) const {
    const Tensor* t = nullptr;
    if (auto it = computed_.find(name); it != computed_.end()) {
        if (it->second.host_value >= 0) return std::nullopt;
        t = &it->second.tensor;
    } else {
        const Node& c = const_source(name);
        if (c.type_attr("dtype") != DT_FLOAT || !c.value) return std::nullopt;
        t = &*c.value;
    }
    // Values not read yet are weights: element-wise arithmetic over them is the host's, so
    // that folding copies no weight; a MatMul (`weights`) reads them, and lets them go again.
    if (t->dtype != DT_FLOAT || !t->has_values || (t->floats.deferred() && !weights) ||
        static_cast<int64_t>(t->floats.size()) != t->count())
        return std::nullopt;
    const bool deferred = t->floats.deferred();
    FloatTensor out{t->shape, t->floats.vector()};
    if (deferred) t->floats.release();
    return out;
}

// The tensor known for data input `k` of `node` read at its node's first output: computed, or
// that of the Const it is or passes on; none for another output or a Const without a value.
const Tensor* ConstantFolding::known_tensor(const Node& node, size_t k) const {
    if (!reads_first_output(node.inputs, k)) return nullptr;
    const std::string name(input_node(node.inputs, k));
    if (auto it = computed_.find(name); it != computed_.end()) return &it->second.tensor;
    const Node& c = const_source(name);
    return c.value ? &*c.value : nullptr;
}

// The integers of a known int32 / int64 input of any rank whose every element is known, or none.
std::optional<IntTensor> ConstantFolding::int_tensor(const Node& node, size_t k) const {
    const Tensor* t = known_tensor(node, k);
    if (!t || (t->dtype != DT_INT32 && t->dtype != DT_INT64) || static_cast<int64_t>(t->ints.size()) != t->count())
        return std::nullopt;
    return IntTensor{t->dtype, t->shape, t->ints};
}

// A known value of an integer result: an int32 one packed as the host packs an array, an
// int64 one element by element.
ConstantFolding::Value ConstantFolding::int_result(const Node& node, IntTensor t) const {
    check_size(node, t.shape, element_bytes(t.dtype));
    Value v;
    v.tensor.dtype = t.dtype;
    v.tensor.shape = std::move(t.shape);
    v.tensor.ints = std::move(t.values);
    v.tensor.listed = v.tensor.dtype != DT_INT32;
    v.tensor.has_values = true;
    return v;
}

ConstantFolding::Value ConstantFolding::float_result(const Node& node, FloatTensor t) const {
    check_size(node, t.shape, 4);  // float32
    Value v;
    v.tensor.dtype = DT_FLOAT;
    v.tensor.shape = std::move(t.shape);
    v.tensor.floats = std::move(t.values);
    v.tensor.has_values = true;
    return v;
}

// Whether every input of `node`, control inputs included, is known, and each data input reads
// its node's first output.
bool ConstantFolding::inputs_known(const Node& node) const {
    for (size_t k = 0; k < node.inputs.size(); ++k) {
        if (!known(std::string(input_node(node.inputs, k)))) return false;
        if (!is_control_input(node.inputs, k) && !reads_first_output(node.inputs, k)) return false;
    }
    return true;
}

// The integer values of a known input of at most one dimension (a shape, an axis), or none.
const std::vector<int64_t>* ConstantFolding::int_value(const Node& node, size_t k) const {
    const Tensor* t = known_tensor(node, k);
    if (!t || (t->dtype != DT_INT32 && t->dtype != DT_INT64) || t->shape.size() > 1 ||
        static_cast<int64_t>(t->ints.size()) != t->count())
        return nullptr;
    return &t->ints;
}

// Reshape, Squeeze and ExpandDims of a known float32 value move no element: the value
// under its new shape. A Const's (a weight's) values stay unread and are shared; the host
// writes its content under that shape.
std::optional<ConstantFolding::Value> ConstantFolding::moved(const Node& node) const {
    const std::vector<size_t> data = data_input_places(node);
    const bool reshape = node.op == "Reshape" || node.op == "ExpandDims";
    if (data.size() != (reshape ? 2u : 1u) || !reads_first_output(node.inputs, data[0])) return std::nullopt;
    if (node.type_attr("T") == DT_INT32 || node.type_attr("T") == DT_INT64) return moved_ints(node);
    if (node.type_attr("T") != DT_FLOAT) return std::nullopt;
    for (size_t k = 0; k < node.inputs.size(); ++k)
        if (!known(std::string(input_node(node.inputs, k)))) return std::nullopt;
    Value v;
    const std::string source(input_node(node.inputs, data[0]));
    if (auto it = computed_.find(source); it != computed_.end()) {
        v = it->second;
    } else {
        const Node& c = const_source(source);
        if (!c.value) return std::nullopt;
        v.tensor = *c.value;
        v.value_source = host_value_source(c);
        v.host_value = c.host_value;
        v.reshaped = true;
        v.root = &c;
    }
    if (v.tensor.dtype != DT_FLOAT || v.host_value >= 0) return std::nullopt;
    std::optional<std::vector<int64_t>> shape = moved_shape(node, v.tensor.shape);
    if (!shape) return std::nullopt;
    v.tensor.shape = std::move(*shape);
    return v;
}

// The new shape of a Reshape, Squeeze or ExpandDims (its data input of shape `in`), or none.
std::optional<std::vector<int64_t>> ConstantFolding::moved_shape(const Node& node, const std::vector<int64_t>& in) const {
    if (node.op == "Squeeze") {
        auto dims = node.attrs.find("squeeze_dims");
        if (dims != node.attrs.end() && dims->second.kind != 'l') return std::nullopt;
        return squeeze_result(in, dims == node.attrs.end() ? std::vector<int64_t>{} : dims->second.list);
    }
    const std::vector<int64_t>* operand = int_value(node, data_input_places(node)[1]);
    if (!operand) return std::nullopt;
    if (node.op == "Reshape") return reshape_result(in, *operand);
    if (operand->size() == 1) return expand_dims_result(in, (*operand)[0]);
    return std::nullopt;
}

// Reshape, Squeeze or ExpandDims of a known integer value: its integers under the new shape.
std::optional<ConstantFolding::Value> ConstantFolding::moved_ints(const Node& node) const {
    if (!inputs_known(node)) return std::nullopt;
    std::optional<IntTensor> t = int_tensor(node, data_input_places(node)[0]);
    if (!t || t->dtype != node.type_attr("T")) return std::nullopt;
    std::optional<std::vector<int64_t>> shape = moved_shape(node, t->shape);
    if (!shape) return std::nullopt;
    t->shape = std::move(*shape);
    return int_result(node, std::move(*t));
}

// Element-wise integer arithmetic of known int32 / int64 values (shapes, sizes, indexes).
std::optional<ConstantFolding::Value> ConstantFolding::integer(const Node& node) const {
    const std::vector<size_t> data = data_input_places(node);
    const int64_t type = node.type_attr("T");
    if ((type != DT_INT32 && type != DT_INT64) || integer_arity(node.op) != static_cast<int>(data.size()) ||
        !inputs_known(node))
        return std::nullopt;
    std::vector<IntTensor> operands;
    for (size_t input : data) {
        std::optional<IntTensor> t = int_tensor(node, input);
        if (!t || t->dtype != type) return std::nullopt;
        operands.push_back(std::move(*t));
    }
    std::vector<const IntTensor*> pointers;
    for (const IntTensor& t : operands) pointers.push_back(&t);
    std::optional<IntTensor> out = integer_arithmetic(node.op, pointers);
    if (!out) return std::nullopt;
    return int_result(node, std::move(*out));
}

// A Range of known int32 / int64 scalars (a TensorArray's indexes).
std::optional<ConstantFolding::Value> ConstantFolding::range(const Node& node) const {
    const std::vector<size_t> data = data_input_places(node);
    const int64_t type = node.type_attr("Tidx");
    if (data.size() != 3 || (type != DT_INT32 && type != DT_INT64) || !inputs_known(node)) return std::nullopt;
    int64_t bounds[3];
    for (size_t k = 0; k < 3; ++k) {
        std::optional<IntTensor> t = int_tensor(node, data[k]);
        if (!t || t->dtype != type || t->values.size() != 1 || !t->shape.empty()) return std::nullopt;
        bounds[k] = t->values[0];
    }
    // a Range too large for an NPU address space is refused before any element is made
    const std::optional<int64_t> size = range_size(bounds[0], bounds[1], bounds[2]);
    if (!size) return std::nullopt;
    check_size(node, {*size}, element_bytes(static_cast<int>(type)));
    std::optional<IntTensor> out = integer_range(static_cast<int>(type), bounds[0], bounds[1], bounds[2], *size);
    if (!out) return std::nullopt;
    return int_result(node, std::move(*out));
}

// Pack, ConcatV2 or Concat of known values of one type: integers, or float32 values whose
// elements are read.
std::optional<ConstantFolding::Value> ConstantFolding::joined_values(const Node& node) const {
    std::vector<size_t> data = data_input_places(node);
    const bool stacked = node.op == "Pack";
    if (data.empty() || !inputs_known(node)) return std::nullopt;
    int64_t axis = 0;
    if (stacked) {
        auto it = node.attrs.find("axis");
        axis = it == node.attrs.end() ? 0 : it->second.i;
    } else {
        // ConcatV2's axis comes last, Concat's first
        const size_t where = node.op == "ConcatV2" ? data.back() : data.front();
        const std::vector<int64_t>* a = int_value(node, where);
        if (!a || a->size() != 1) return std::nullopt;
        axis = (*a)[0];
        if (node.op == "ConcatV2") data.pop_back(); else data.erase(data.begin());
    }
    const int64_t type = node.type_attr("T");
    std::vector<IntTensor> ints;
    std::vector<FloatTensor> floats;
    std::vector<const std::vector<int64_t>*> shapes;
    for (size_t input : data) {
        if (type == DT_FLOAT) {
            std::optional<FloatTensor> f = float_value(std::string(input_node(node.inputs, input)));
            if (!f) return std::nullopt;
            floats.push_back(std::move(*f));
        } else if (type == DT_INT32 || type == DT_INT64) {
            std::optional<IntTensor> t = int_tensor(node, input);
            if (!t || t->dtype != type) return std::nullopt;
            ints.push_back(std::move(*t));
        } else {
            return std::nullopt;
        }
    }
    for (const IntTensor& t : ints) shapes.push_back(&t.shape);
    for (const FloatTensor& t : floats) shapes.push_back(&t.shape);
    auto shape = joined_shape(shapes, axis, stacked);
    if (!shape) return std::nullopt;
    if (type == DT_FLOAT) {
        check_size(node, shape->first, 4);
        std::vector<const std::vector<float>*> parts;
        for (const FloatTensor& t : floats) parts.push_back(&t.values);
        return float_result(node, FloatTensor{std::move(shape->first), joined(parts, shapes, shape->second)});
    }
    check_size(node, shape->first, element_bytes(static_cast<int>(type)));
    std::vector<const std::vector<int64_t>*> parts;
    for (const IntTensor& t : ints) parts.push_back(&t.values);
    return int_result(node, IntTensor{static_cast<int>(type), std::move(shape->first), joined(parts, shapes, shape->second)});
}

// An Identity of a computed value passes it on (one of a Const is an alias of that Const).
std::optional<ConstantFolding::Value> ConstantFolding::passed_on(const Node& node) const {
    const std::vector<size_t> data = data_input_places(node);
    if (data.size() != 1 || !inputs_known(node)) return std::nullopt;
    auto it = computed_.find(std::string(input_node(node.inputs, data[0])));
    if (it == computed_.end() || (node.has("T") && node.type_attr("T") != it->second.tensor.dtype)) return std::nullopt;
    return it->second;
}

// A float32 MatMul of known matrices (a recurrent layer's initial state times its kernel).
std::optional<ConstantFolding::Value> ConstantFolding::product(const Node& node) const {
    const std::vector<size_t> data = data_input_places(node);
    if (data.size() != 2 || node.type_attr("T") != DT_FLOAT || !inputs_known(node)) return std::nullopt;
    std::optional<FloatTensor> a = float_value(std::string(input_node(node.inputs, data[0])), true);
    if (!a) return std::nullopt;
    std::optional<FloatTensor> b = float_value(std::string(input_node(node.inputs, data[1])), true);
    if (!b || !constant_arithmetic_available() || a->shape.size() != 2 || b->shape.size() != 2) return std::nullopt;
    // a product too large for an NPU address space is refused before it is computed
    const bool ta = node.flag_attr("transpose_a"), tb = node.flag_attr("transpose_b");
    check_size(node, {a->shape[ta ? 1 : 0], b->shape[tb ? 0 : 1]}, 4);
    std::optional<FloatTensor> out =
        matrix_product(*a, *b, ta, tb);
    if (!out) return std::nullopt;
    return float_result(node, std::move(*out));
}

// A Transpose of a known float32 or integer value (a weight transposed for a product): its
// elements in the order TensorFlow's kernel gives them. A permutation that is none of the
// value's axes is refused in one line, as TensorFlow refuses it.
std::optional<ConstantFolding::Value> ConstantFolding::transposed(const Node& node) const {
    const std::vector<size_t> data = data_input_places(node);
    if (data.size() != 2 || !inputs_known(node)) return std::nullopt;
    const std::vector<int64_t>* perm = int_value(node, data[1]);
    if (!perm) return std::nullopt;
    auto shape_of = [&](const std::vector<int64_t>& in) {
        std::optional<std::vector<int64_t>> out = permuted_shape(in, *perm);
        if (!out)
            fail("[ERROR] node '" + node.name + "' (Transpose): its permutation " + list_text(*perm) +
                 " is no order of the " + std::to_string(in.size()) + " axes of its input of shape " + list_text(in));
        return *out;
    };
    const int64_t type = node.type_attr("T");
    if (type == DT_FLOAT) {
        std::optional<FloatTensor> v = float_value(std::string(input_node(node.inputs, data[0])), true);
        if (!v) return std::nullopt;
        std::vector<int64_t> shape = shape_of(v->shape);
        return float_result(node, FloatTensor{std::move(shape), permuted(v->values, v->shape, *perm)});
    }
    if (type != DT_INT32 && type != DT_INT64) return std::nullopt;
    std::optional<IntTensor> t = int_tensor(node, data[0]);
    if (!t || t->dtype != type) return std::nullopt;
    std::vector<int64_t> shape = shape_of(t->shape);
    t->values = permuted(t->values, t->shape, *perm);
    t->shape = std::move(shape);
    return int_result(node, std::move(*t));
}

// A Cast of a known value between float32, int32 and int64, converted as TensorFlow's
// kernel converts (an integer rounded to the nearest float32; an integer to the other
// width only where it fits). A float32 to an integer, or any other type, the host casts.
std::optional<ConstantFolding::Value> ConstantFolding::cast(const Node& node) const {
    const std::vector<size_t> data = data_input_places(node);
    if (data.size() != 1 || !node.has("SrcT") || !node.has("DstT") || !reads_first_output(node.inputs, data[0]))
        return std::nullopt;
    for (size_t k = 0; k < node.inputs.size(); ++k)
        if (!known(std::string(input_node(node.inputs, k)))) return std::nullopt;
    const int64_t from = node.type_attr("SrcT"), to = node.type_attr("DstT");
    auto integer = [](int64_t t) { return t == DT_INT32 || t == DT_INT64; };
    if ((from != DT_FLOAT && !integer(from)) || (to != DT_FLOAT && !integer(to))) return std::nullopt;
    const std::string source(input_node(node.inputs, data[0]));
    Value v;
    if (from == DT_FLOAT) {
        if (to != DT_FLOAT) return std::nullopt;
        std::optional<FloatTensor> f = float_value(source);
        if (!f) return std::nullopt;
        v.tensor.shape = std::move(f->shape);
        v.tensor.floats = std::move(f->values);
        v.tensor.has_values = true;
        v.tensor.dtype = DT_FLOAT;
        return v;
    }
    const std::vector<int64_t>* ints = int_value(node, data[0]);
    if (!ints) return std::nullopt;
    const Tensor* shaped = nullptr;
    if (auto it = computed_.find(source); it != computed_.end()) shaped = &it->second.tensor;
    else if (const Node& c = const_source(source); c.value) shaped = &*c.value;
    if (!shaped || shaped->dtype != from) return std::nullopt;
    v.tensor.shape = shaped->shape;
    v.tensor.dtype = static_cast<int>(to);
    if (to == DT_FLOAT) {
        std::vector<float> values;
        for (int64_t i : *ints) values.push_back(static_cast<float>(i));
        v.tensor.floats = std::move(values);
        v.tensor.has_values = true;
        return v;
    }
    for (int64_t i : *ints)
        if (to == DT_INT32 && (i < INT32_MIN || i > INT32_MAX)) return std::nullopt;
    v.tensor.ints = *ints;
    v.tensor.listed = true;  // written element by element, in its own type
    v.tensor.has_values = true;
    return v;
}

// A Fill of a known float32 scalar into a known shape (its dims an integer vector): the
// scalar at every element, as TensorFlow's kernel gives it. Any other Fill is the host's.
std::optional<ConstantFolding::Value> ConstantFolding::filled(const Node& node) const {
    const std::vector<size_t> data = data_input_places(node);
    if (data.size() != 2 || !node.has("T") || node.type_attr("T") != DT_FLOAT ||
        !reads_first_output(node.inputs, data[1]))
        return std::nullopt;
    for (size_t k = 0; k < node.inputs.size(); ++k)
        if (!known(std::string(input_node(node.inputs, k)))) return std::nullopt;
    const std::vector<int64_t>* dims = int_value(node, data[0]);
    std::optional<FloatTensor> scalar = float_value(std::string(input_node(node.inputs, data[1])));
    if (!dims || !scalar || !scalar->shape.empty() || scalar->values.size() != 1) return std::nullopt;
    int64_t count = 1;
    for (int64_t d : *dims) {
        if (d < 0) return std::nullopt;  // TensorFlow's refusal
        count = checked_mul(count, d);
    }
    check_size(node, *dims, 4);  // float32
    Value v;
    v.tensor.dtype = DT_FLOAT;
    v.tensor.shape = *dims;
    v.tensor.floats = std::vector<float>(static_cast<size_t>(count), scalar->values[0]);
    v.tensor.has_values = true;
    return v;
}

// A StridedSlice of a known value (an integer vector, such as a shape, or a float32 value
// whose elements are read) by known bounds, as TensorFlow's kernel slices it (the
// evaluator's, over ir/strided_slice.hpp); a refusal names the node and the cause.
std::optional<ConstantFolding::Value> ConstantFolding::strided_slice(const Node& node) const {
    const std::vector<size_t> data = data_input_places(node);
    if (data.size() != 4 || !node.has("T")) return std::nullopt;
    for (size_t input : data)
        if (!reads_first_output(node.inputs, input)) return std::nullopt;
    for (size_t k = 0; k < node.inputs.size(); ++k)
        if (!known(std::string(input_node(node.inputs, k)))) return std::nullopt;
    const std::vector<int64_t>* bounds[3] = {int_value(node, data[1]), int_value(node, data[2]),
                                             int_value(node, data[3])};
    for (const std::vector<int64_t>* b : bounds)
        if (!b) return std::nullopt;
    const int64_t type = node.type_attr("T");
    const std::string source(input_node(node.inputs, data[0]));
    std::optional<ir::Bulk> value;
    if (type == DT_FLOAT) {
        if (std::optional<FloatTensor> f = float_value(source)) value = ir::Bulk(std::move(f->values), f->shape);
    } else if (type == DT_INT32 || type == DT_INT64) {
        const std::vector<int64_t>* ints = int_value(node, data[0]);
        const Tensor* shaped = nullptr;
        if (auto it = computed_.find(source); it != computed_.end()) shaped = &it->second.tensor;
        else if (const Node& c = const_source(source); c.value) shaped = &*c.value;
        if (ints && shaped && shaped->dtype == type) value = ir::Bulk(std::vector<int64_t>(*ints), shaped->shape);
    }
    if (!value) return std::nullopt;
    std::optional<ir::Bulk> sliced;
    try {
        sliced = ir::constant_eval::evaluate(
            "StridedSlice", evaluator_attrs(node),
            {*value, ir::Bulk(*bounds[0]), ir::Bulk(*bounds[1]), ir::Bulk(*bounds[2])});
    } catch (const ir::constant_eval::ConstantRefused& e) {
        fail("[ERROR] node '" + node.name + "' (" + node.op + ") is a constant (every input known while compiling), " +
             "and it cannot be computed: " + e.what());
    }
    check_size(node, sliced->dims(), element_bytes(static_cast<int>(type)));
    Value v;
    v.tensor.dtype = static_cast<int>(type);
    v.tensor.shape = sliced->dims();
    if (type == DT_FLOAT) {
        const ir::Values<float>* f = sliced->as<float>();
        v.tensor.floats = std::vector<float>(f->begin(), f->end());
        v.tensor.has_values = true;
    } else {
        const ir::Values<int64_t>* i = sliced->as<int64_t>();
        v.tensor.ints.assign(i->begin(), i->end());
        v.tensor.listed = true;  // written element by element, in its own type
        v.tensor.has_values = true;
    }
    return v;
}

namespace {

// The type attributes a kind's registry signature ties to its data inputs: (attribute,
// the input whose element type it names).
std::vector<std::pair<const char*, size_t>> typed_inputs(const std::string& op) {
    if (op == "Cast") return {{"SrcT", 0}};
    if (op == "Range") return {{"Tidx", 0}};
    if (op == "Fill") return {{"T", 1}};
    if (op == "OneHot") return {{"T", 2}, {"TI", 0}};
    if (op == "GatherV2" || op == "Gather") return {{"Tparams", 0}, {"Tindices", 1}};
    if (op == "Select" || op == "SelectV2") return {{"T", 1}};
    if (op.rfind("Logical", 0) == 0 || op == "All" || op == "Any") return {};
    return {{"T", 0}};
}

// A known node whose type attributes its inputs do not hold (missing, or of another type)
// is refused, as TensorFlow's import refuses it, before its value is computed.
void check_input_types(const Node& node, const std::vector<ir::Bulk>& operands) {
    namespace ce = ir::constant_eval;
    for (const auto& [attr, k] : typed_inputs(node.op)) {
        if (k >= operands.size()) continue;
        const int64_t have = ce::data_type_of(operands[k].element_type());
        auto it = node.attrs.find(attr);
        if (it == node.attrs.end() || it->second.kind != 't')
            fail("[ERROR] node '" + node.name + "' (" + node.op + ") has no attribute " + attr +
                 " (the element type of its input '" + std::string(input_node(node.inputs, data_input_places(node)[k])) +
                 "')");
        if (it->second.i != have)
            fail("[ERROR] node '" + node.name + "' (" + node.op + "): its attribute " + attr + " is " +
                 ce::data_type_name(it->second.i) + ", and its input '" +
                 std::string(input_node(node.inputs, data_input_places(node)[k])) + "' is " + ce::data_type_name(have));
    }
}

}  // namespace

// A node whose inputs are all known, computed by the compiler's own evaluator: any type it
// computes, any element type it holds. A node it refuses, or one whose known input holds
// no value it reads, is refused in one line naming the node and the cause.
std::optional<ConstantFolding::Value> ConstantFolding::computed(const Node& node) const {
    if (!inputs_known(node)) return std::nullopt;
    std::vector<ir::Bulk> operands;
    for (size_t k : data_input_places(node)) {
        const std::string source(input_node(node.inputs, k));
        std::optional<ir::Bulk> operand;
        if (auto it = computed_.find(source); it != computed_.end() && it->second.bulk) {
            // a value moved under a new shape (a Reshape of it) keeps its buffer
            operand = it->second.bulk->reshaped(it->second.tensor.shape);
        } else if (const Tensor* t = known_tensor(node, k)) {
            operand = tensor_bulk(*t);  // a weight's values read now
        }
        if (!operand) {
            const Tensor* t = known_tensor(node, k);
            const int dtype = t ? t->dtype : 0;
            fail("[ERROR] node '" + node.name + "' (" + node.op + ") is a constant (every input known while compiling), " +
                 "and its input '" + source + "' holds a value of type " + ir::constant_eval::data_type_name(dtype) +
                 " that the compile does not compute with");
        }
        operands.push_back(std::move(*operand));
    }
    check_input_types(node, operands);
    ir::Bulk result;
    try {
        result = ir::constant_eval::evaluate(node.op, evaluator_attrs(node), operands);
    } catch (const ir::constant_eval::ConstantRefused& e) {
        fail("[ERROR] node '" + node.name + "' (" + node.op + ") is a constant (every input known while compiling), " +
             "and it cannot be computed: " + e.what());
    }
    check_size(node, result.dims(), element_bytes(static_cast<int>(ir::constant_eval::data_type_of(result.element_type()))));
    Value v;
    v.tensor = tensor_of(result);
    v.bulk = std::move(result);
    return v;
}

std::optional<ConstantFolding::Value> ConstantFolding::evaluated(const Node& node) const {
    std::optional<Value> v = evaluated_by_kind(node);
    return v ? v : computed(node);
}

std::optional<ConstantFolding::Value> ConstantFolding::evaluated_by_kind(const Node& node) const {
    if (node.op == "Reshape" || node.op == "Squeeze" || node.op == "ExpandDims") return moved(node);
    if (node.op == "Cast") return cast(node);
    if (node.op == "Fill") return filled(node);
    if (node.op == "StridedSlice") return strided_slice(node);
    if (node.op == "Identity") return passed_on(node);
    if (node.op == "Range") return range(node);
    if (node.op == "Pack" || node.op == "ConcatV2" || node.op == "Concat") return joined_values(node);
    if (node.op == "MatMul") return product(node);
    if (node.op == "Transpose") return transposed(node);
    if (integer_arity(node.op) && node.type_attr("T") != DT_FLOAT) return integer(node);
    const std::vector<size_t> data = data_input_places(node);
    if (constant_arity(node.op) != static_cast<int>(data.size()) || !node.has("T") ||
        node.type_attr("T") != DT_FLOAT)
        return std::nullopt;
    for (size_t input : data)
        if (!reads_first_output(node.inputs, input)) return std::nullopt;
    for (size_t k = 0; k < node.inputs.size(); ++k)
        if (!known(std::string(input_node(node.inputs, k)))) return std::nullopt;
    std::vector<FloatTensor> operands;
    for (size_t input : data) {
        std::optional<FloatTensor> v = float_value(std::string(input_node(node.inputs, input)));
        if (!v) return std::nullopt;
        operands.push_back(std::move(*v));
    }
    std::vector<std::vector<int64_t>> shapes;
    std::vector<const FloatTensor*> pointers;
    for (const FloatTensor& t : operands) {
        shapes.push_back(t.shape);
        pointers.push_back(&t);
    }
    std::optional<std::vector<int64_t>> shape = constant_result_shape(node.op, shapes);
    if (!shape) return std::nullopt;
    check_size(node, *shape, 4);  // float32
    std::optional<FloatTensor> out = evaluate_constant(node.op, pointers);
    if (!out) return std::nullopt;
    Value v;
    v.tensor.dtype = DT_FLOAT;
    v.tensor.shape = std::move(out->shape);
    v.tensor.floats = std::move(out->values);
    v.tensor.has_values = true;
    return v;
}

std::vector<const Node*> ConstantFolding::evaluate_here() {
    waiting_.clear();
    asked_.clear();
    for (const Node* n : pending_) {
        if (std::optional<Value> v = evaluated(*n)) {
            computed_[n->name] = std::move(*v);
        } else {
            waiting_.push_back(n);
        }
    }
    pending_.clear();
    for (const Node* n : waiting_) {
        bool ready = true;
        for (size_t k = 0; k < n->inputs.size(); ++k) ready = ready && known(std::string(input_node(n->inputs, k)));
        if (ready) asked_.push_back(n);
    }
    return asked_;
}

void ConstantFolding::end_round(const std::unordered_set<std::string>& sized) {
    std::unordered_set<std::string> asked, dropped;
    for (const Node* n : asked_) {
        asked.insert(n->name);
        if (!sized.count(n->name)) dropped.insert(n->name);
    }
    for (const Node* n : waiting_) {
        if (asked.count(n->name)) continue;
        bool reads_dropped = false;
        for (size_t k = 0; k < n->inputs.size(); ++k)
            reads_dropped = reads_dropped || dropped.count(std::string(input_node(n->inputs, k)));
        if (reads_dropped) {
            dropped.insert(n->name);
        } else {
            pending_.push_back(n);
        }
    }
}

// A Const of `name` holding the value known for it: computed, or that of the Const it
// is or passes on.
Node ConstantFolding::const_of(const std::string& name, const std::string& device) const {
    Node n;
    n.name = name;
    n.op = "Const";
    n.device = device;
    if (auto it = computed_.find(name); it != computed_.end()) {
        n.attrs["dtype"] = Attr::type(it->second.tensor.dtype);
        n.value = it->second.tensor;
        n.value_source = it->second.value_source;
        n.host_value = it->second.host_value;
        n.reshaped = it->second.reshaped;
        return n;
    }
    const Node& c = const_source(name);
    if (c.has("dtype")) n.attrs["dtype"] = c.attrs.at("dtype");
    n.value = c.value;
    n.value_source = host_value_source(c);
    n.host_value = c.host_value;
    return n;
}

ConstantFolding::Plan ConstantFolding::plan(const std::vector<std::string>& outputs) const {
    if (nodes_.size() == graph_.size()) return plan_by_place(outputs);
    // Several nodes of one name are folded or kept together, by the name. Names are views
    // of the graph's own, which stands until the plan is made.
    auto is_known = [&](const std::string& name) { return computed_.count(name) || aliases_.count(name); };
    // A known node is folded when an output or a node not known reads it.
    std::unordered_set<std::string_view> read_by_unknown;
    for (const Node& n : graph_)
        if (!is_known(n.name))
            for (size_t k = 0; k < n.inputs.size(); ++k) read_by_unknown.insert(input_node(n.inputs, k));
    const std::unordered_set<std::string_view> wanted(outputs.begin(), outputs.end());
    std::unordered_set<std::string_view> folded;
    for (const Node& n : graph_)
        if (is_known(n.name) && (wanted.count(n.name) || read_by_unknown.count(n.name))) folded.insert(n.name);
    Plan p;
    p.any = !folded.empty();
    if (!p.any) return p;
    // Only what the outputs still need is kept: a folded node reads nothing.
    std::unordered_set<std::string_view> keep;
    std::vector<const Node*> pending;
    for (const std::string& name : outputs)
        if (auto it = nodes_.find(name); it != nodes_.end()) pending.push_back(it->second);
    while (!pending.empty()) {
        const Node* n = pending.back();
        pending.pop_back();
        if (!keep.insert(n->name).second || folded.count(n->name)) continue;
        for (size_t k = 0; k < n->inputs.size(); ++k)
            if (auto it = nodes_.find(input_node(n->inputs, k)); it != nodes_.end()) pending.push_back(it->second);
    }
    for (const std::string& name : inputs_)
        if (auto it = nodes_.find(name); it != nodes_.end()) keep.insert(it->second->name);
    p.kept.resize(graph_.size());
    p.folded.resize(graph_.size());
    for (size_t i = 0; i < graph_.size(); ++i) {
        p.kept[i] = keep.count(graph_[i].name) > 0;
        p.folded[i] = p.kept[i] && folded.count(graph_[i].name) > 0;
    }
    return p;
}

// The plan of a graph with one node per name, each node by its place.
ConstantFolding::Plan ConstantFolding::plan_by_place(const std::vector<std::string>& outputs) const {
    const size_t size = graph_.size();
    auto place_of = [&](std::string_view name) -> std::optional<size_t> {
        auto it = nodes_.find(name);
        if (it == nodes_.end()) return std::nullopt;
        return static_cast<size_t>(it->second - graph_.data());
    };
    std::vector<char> known_at(size), folded(size, 0);
    for (size_t i = 0; i < size; ++i) known_at[i] = computed_.count(graph_[i].name) || aliases_.count(graph_[i].name);
    // A known node is folded when an output or a node not known reads it.
    for (const std::string& name : outputs)
        if (auto k = place_of(name)) folded[*k] = known_at[*k];
    for (size_t i = 0; i < size; ++i)
        if (!known_at[i])
            for (size_t j = 0; j < graph_[i].inputs.size(); ++j)
                if (auto k = place_of(input_node(graph_[i].inputs, j))) folded[*k] = known_at[*k];
    Plan p;
    p.any = std::find(folded.begin(), folded.end(), 1) != folded.end();
    if (!p.any) return p;
    // Only what the outputs still need is kept: a folded node reads nothing.
    p.kept.assign(size, 0);
    std::vector<size_t> pending;
    for (const std::string& name : outputs)
        if (auto k = place_of(name)) pending.push_back(*k);
    while (!pending.empty()) {
        const size_t k = pending.back();
        pending.pop_back();
        if (p.kept[k]) continue;
        p.kept[k] = 1;
        if (folded[k]) continue;
        for (size_t j = 0; j < graph_[k].inputs.size(); ++j)
            if (auto source = place_of(input_node(graph_[k].inputs, j))) pending.push_back(*source);
    }
    for (const std::string& name : inputs_)
        if (auto k = place_of(name)) p.kept[*k] = 1;
    p.folded.assign(size, 0);
    for (size_t i = 0; i < size; ++i) p.folded[i] = p.kept[i] && folded[i];
    return p;
}

// The Const whose values a known node holds unmoved (itself, the Const an Identity chain
// passes on, or the root of a Reshape, Squeeze or ExpandDims chain of one), and the shape
// it holds them under; none for a value computed anew.
const Node* ConstantFolding::unmoved_root(const std::string& name, std::vector<int64_t>& shape) const {
    if (auto alias = aliases_.find(name); alias != aliases_.end()) {
        if (!alias->second->value) return nullptr;
        shape = alias->second->value->shape;
        return alias->second;
    }
    if (auto it = computed_.find(name); it != computed_.end()) {
        shape = it->second.tensor.shape;
        return it->second.root;
    }
    return nullptr;
}

namespace {

// The bytes of a computed value, row-major, with its element type: two values of one text
// hold the same numbers in the same order, whatever their shapes. None for a value the
// host holds.
std::optional<std::string> value_text(const Tensor& t, int64_t host_value) {
    if (host_value >= 0 || !t.has_values || t.floats.deferred()) return std::nullopt;
    std::string text = std::to_string(t.dtype) + ":";
    auto append = [&](const void* data, size_t bytes) { text.append(static_cast<const char*>(data), bytes); };
    if (t.bulk) {
        text += std::to_string(static_cast<int>(t.bulk->element_type())) + ":";
        t.bulk->visit([&](const auto& v) { append(v.data(), v.size() * sizeof(*v.data())); });
    } else if (!t.floats.empty()) {
        append(t.floats.data(), t.floats.size() * sizeof(float));
    } else {
        append(t.ints.data(), t.ints.size() * sizeof(int64_t));
    }
    return text;
}

}  // namespace

// The weights (Consts of more than one element, not of integers) whose values a known node
// is computed from, each once, in a fixed order; `memo` holds those found. Integers (a
// slice's begin and size, axes, a shape) say where or how a weight is read: two slices of
// one range of one weight, each with its own Const of bounds, read the same values.
const std::vector<const Node*>& ConstantFolding::weights_of(const std::string& name, WeightsMemo& memo) const {
    if (auto it = memo.find(name); it != memo.end()) return it->second;
    std::vector<const Node*> found;
    auto weight = [&](const Node* c) {
        if (c && c->value && c->value->count() > 1 && c->value->dtype != DT_INT32 && c->value->dtype != DT_INT64)
            found.push_back(c);
    };
    auto node = nodes_.find(name);
    if (aliases_.count(name) || (node != nodes_.end() && node->second->op == "Const")) {
        weight(&const_source(name));
    } else if (auto it = computed_.find(name); it != computed_.end() && it->second.root) {
        weight(it->second.root);
    } else if (it != computed_.end() && node != nodes_.end()) {
        for (size_t k : data_input_places(*node->second)) {
            const std::vector<const Node*>& from = weights_of(std::string(input_node(node->second->inputs, k)), memo);
            found.insert(found.end(), from.begin(), from.end());
        }
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
    }
    return memo[name] = std::move(found);
}

// For each node of the graph (by place), the node whose Const a folded node becomes a view
// of ("" for none): readers of one Const's values, under any shape, read one Const, so its
// stream is laid out once however many chains pass it on; and so do readers of values
// computed alike from the same weights (a batch norm's folded scale in each branch of a
// layer applied twice), under any shape (a [1, 32] slice and a [32] select of one row).
// The first such node kept is that Const (the Const itself when it stays); each later one
// becomes a view of it (folded_nodes).
std::vector<std::string> ConstantFolding::view_sources(const Plan& p) const {
    std::map<const Node*, std::string> first;
    std::map<std::pair<std::vector<const Node*>, std::string>, std::string> first_computed;
    WeightsMemo memo;
    for (size_t i = 0; i < graph_.size(); ++i)
        if (p.kept[i] && !p.folded[i] && graph_[i].op == "Const" && graph_[i].value)
            first.emplace(&graph_[i], graph_[i].name);
    std::vector<std::string> view_of(graph_.size());
    for (size_t i = 0; i < graph_.size(); ++i) {
        if (!p.folded[i]) continue;
        const std::string& name = graph_[i].name;
        std::vector<int64_t> shape;
        if (const Node* root = unmoved_root(name, shape)) {
            auto [at, added] = first.emplace(root, name);
            if (!added) view_of[i] = at->second;
            continue;
        }
        auto it = computed_.find(name);
        if (it == computed_.end()) continue;
        std::optional<std::string> text = value_text(it->second.tensor, it->second.host_value);
        const std::vector<const Node*>& weights = weights_of(name, memo);
        if (!text || weights.empty()) continue;
        auto [at, added] = first_computed.emplace(std::make_pair(weights, std::move(*text)), name);
        if (!added) view_of[i] = at->second;
    }
    return view_of;
}

// The shape of the value known for `name`: computed, or that of the Const it is or passes on.
const std::vector<int64_t>& ConstantFolding::known_shape(const std::string& name) const {
    if (auto it = computed_.find(name); it != computed_.end()) return it->second.tensor.shape;
    const Node& c = const_source(name);
    if (!c.value) fail("[BUG] node '" + name + "' stands for a constant and holds no value");
    return c.value->shape;
}

// The name of the shape Const of the Reshape that stands for `name`: `<name>/shape`, also
// where a node of that name goes with the folding (the shape of the Reshape this folding
// makes again, folded a second time), else a fresh name.
std::string ConstantFolding::shape_name(const std::string& name, const Plan& p, Names& names) const {
    const std::string wanted = name + "/shape";
    auto it = nodes_.find(wanted);
    if (it != nodes_.end() && !p.kept[static_cast<size_t>(it->second - graph_.data())]) return wanted;
    return names.fresh(wanted);
}

// The nodes that stand for folded node `i`, put at the end of `out`: a Const of its value;
// or, where a node before it holds the same bytes (view_sources), an Identity of that node
// under the same shape, a Reshape of it (and the Const of the shape) under another, so
// that every reader reaches the one Const's bytes.
void ConstantFolding::folded_nodes(size_t i, const Plan& p, const std::vector<std::string>& view_of, Names& names,
                                   std::vector<Node>& out) const {
    const Node& n = graph_[i];
    if (view_of[i].empty()) {
        out.push_back(const_of(n.name, n.device));
        return;
    }
    const std::vector<int64_t>& shape = known_shape(n.name);
    const bool same_shape = shape == known_shape(view_of[i]);
    Node view;
    view.name = n.name;
    view.op = same_shape ? "Identity" : "Reshape";
    view.device = n.device;
    view.inputs = {view_of[i]};
    const Node source = const_of(view_of[i], n.device);
    if (auto dtype = source.attrs.find("dtype"); dtype != source.attrs.end()) view.attrs["T"] = dtype->second;
    if (!same_shape) {
        out.push_back(int_const(shape_name(n.name, p, names), shape, n.device));
        view.inputs = {view_of[i], out.back().name};
        view.attrs["Tshape"] = Attr::type(DT_INT32);
    }
    out.push_back(std::move(view));
}

Graph ConstantFolding::result(const std::vector<std::string>& outputs) const {
    const Plan p = plan(outputs);
    if (!p.any) return graph_;
    const std::vector<std::string> view_of = view_sources(p);
    Names names(graph_);
    Graph out;
    for (size_t i = 0; i < graph_.size(); ++i) {
        if (!p.kept[i]) continue;
        if (p.folded[i]) folded_nodes(i, p, view_of, names, out);
        else out.push_back(graph_[i]);
    }
    return out;
}

Graph ConstantFolding::take_result(Graph& graph, const std::vector<std::string>& outputs) const {
    if (&graph != &graph_) fail("[BUG] a constant folding's result taken from another graph");
    const Plan p = plan(outputs);
    if (!p.any) return std::move(graph);
    // The folded nodes first, while every node they take a value from stands; then the
    // nodes kept move over as they are.
    // Each folded node's nodes end at its place in `ends`.
    const std::vector<std::string> view_of = view_sources(p);
    Names names(graph);
    std::vector<Node> consts;
    std::vector<size_t> ends;
    for (size_t i = 0; i < graph.size(); ++i)
        if (p.folded[i]) {
            folded_nodes(i, p, view_of, names, consts);
            ends.push_back(consts.size());
        }
    Graph out;
    out.reserve(static_cast<size_t>(std::count(p.kept.begin(), p.kept.end(), 1)) + consts.size() - ends.size());
    size_t next_const = 0, next_end = 0;
    for (size_t i = 0; i < graph.size(); ++i) {
        if (!p.kept[i]) continue;
        if (!p.folded[i]) {
            out.push_back(std::move(graph[i]));
            continue;
        }
        for (; next_const < ends[next_end]; ++next_const) out.push_back(std::move(consts[next_const]));
        ++next_end;
    }
    graph.clear();
    return out;
}

Graph fold_all_constants(Graph graph, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                         Cycles cycles) {
    ConstantFolding folding(graph, inputs, cycles);
    folding.check_aliases();
    if (!folding.any()) return graph;
    const std::vector<const Node*> left = folding.evaluate_here();
    // every node a folding knows has one output (a Const, a kind of one result)
    for (const Node* n : left)
        for (size_t k : data_input_places(*n))
            if (!reads_first_output(n->inputs, k))
                fail("[ERROR] node '" + n->name + "' (" + n->op + ") reads '" + n->inputs[k] + "', an output '" +
                     std::string(input_node(n->inputs, k)) + "' does not have: it has one");
    if (!left.empty())
        fail("[ERROR] node '" + left.front()->name + "' (" + left.front()->op +
             ") is a constant (every input known while compiling), and the compile does not compute it");
    return folding.take_result(graph, outputs);
}

}  // namespace npu::graphdef_rewrite

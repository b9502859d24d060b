// The activation operators on the host: Relu, Relu6, HardTanh, Selu, Sigmoid and Tanh (one
// Active command each), Silu (a sigmoid into the scratch, then the product with the input)
// and PRelu (one Active command over the data and a slope tensor of its shape), over the
// hook bodies of eltwise_hooks.cpp. Each keeps its input's shape and folds with PyTorch's
// own function when its input is known.
#include <algorithm>
#include <numeric>

#include "bind_eltwise_ops.hpp"
#include "bind_ops.hpp"
#include "host/request_record_host.hpp"
#include "common/shape_math.hpp"
#include "lowering/bind_weights.hpp"
#include "lowering/request_record.hpp"
#include "lowering/stream_keys.hpp"

namespace npu::torch_ops {
namespace {

using namespace eltwise_host;

constexpr char kRelu[] = "Relu";
constexpr char kRelu6[] = "Relu6";
constexpr char kPRelu[] = "PRelu";
constexpr char kSelu[] = "Selu";
constexpr char kSilu[] = "Silu";
constexpr char kHardTanh[] = "HardTanh";
constexpr char kSigmoid[] = "Sigmoid";
constexpr char kTanh[] = "Tanh";

// An activation of one Active command. `calc_type` is the command's calculation;
// `relu_bound()` its ReLU bound (none: -1, the key is then not recorded).
template <const char* Name>
class ActivationOp : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|WRITE_OP_CMD, Name, LAYOUT_INDEPENDENT> {
public:
    using CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|WRITE_OP_CMD, Name, LAYOUT_INDEPENDENT>::CommonOp;
    bool gen_shape() override {
        keep_input_shape(*this);
        return true;
    }
    void prepare_content() override { fold_when_known(*this, folding()); }
    // A constant input (a parameter or a view of one) is read where its values lie, by the
    // stream key of them asked here.
    void update_weights() override { lower::claim_read_inputs(*this, lower::host_value_weights()); }
    // The request is recorded in `_cmd_attrs`, refilled on every call.
    void write_op_cmd() override {
        if (lower::writes_nothing(*this)) return;
        const int64_t bound = relu_bound();
        lower::write_recorded(*this, [&](lower::RequestRecord& r) {
            activation_write_op_cmd(*this, calc_type(), bound, r);
        });
    }

protected:
    virtual Fold folding() = 0;
    virtual const char* calc_type() const = 0;
    virtual int64_t relu_bound() { return -1; }
};

class Relu : public ActivationOp<kRelu> {
public:
    using ActivationOp::ActivationOp;

protected:
    Fold folding() override { return with_function(functional("relu")); }
    const char* calc_type() const override { return "Relu"; }
    int64_t relu_bound() override { return 0; }
};

class Relu6 : public ActivationOp<kRelu6> {
public:
    using ActivationOp::ActivationOp;

protected:
    Fold folding() override { return with_function(functional("relu6")); }
    const char* calc_type() const override { return "Relu"; }
    int64_t relu_bound() override { return 6; }
};

// Clamps at 0 and max_val: the command's bound is max_val cut to a whole number.
class HardTanh : public ActivationOp<kHardTanh> {
public:
    using ActivationOp::ActivationOp;

protected:
    Fold folding() override {
        py::object min_val = item(attrs_, "min_val"), max_val = item(attrs_, "max_val");
        return [min_val, max_val](const std::vector<py::object>& t) {
            return functional("hardtanh")(t[0], py::arg("min_val") = min_val, py::arg("max_val") = max_val);
        };
    }
    const char* calc_type() const override { return "Relu"; }
    int64_t relu_bound() override {
        py::object max_val = item(attrs_, "max_val");
        return PyLong_Check(max_val.ptr()) ? max_val.cast<int64_t>()
                                           : static_cast<int64_t>(to_double(max_val, "HardTanh max_val"));
    }
};

class Selu : public ActivationOp<kSelu> {
public:
    using ActivationOp::ActivationOp;

protected:
    Fold folding() override { return with_function(functional("selu")); }
    const char* calc_type() const override { return "Selu"; }
};

class Sigmoid : public ActivationOp<kSigmoid> {
public:
    using ActivationOp::ActivationOp;

protected:
    Fold folding() override { return with_function(torch_function("sigmoid")); }
    const char* calc_type() const override { return "Sigmoid"; }
};

class Tanh : public ActivationOp<kTanh> {
public:
    using ActivationOp::ActivationOp;

protected:
    Fold folding() override { return with_function(torch_function("tanh")); }
    const char* calc_type() const override { return "Tanh"; }
};

// x * sigmoid(x), the sigmoid held in the scratch between its two commands.
class Silu : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|ACQUIRE_TMP_SIZE|WRITE_OP_CMD, kSilu, LAYOUT_INDEPENDENT> {
public:
    using CommonOp::CommonOp;
    bool gen_shape() override {
        keep_input_shape(*this);
        return true;
    }
    void prepare_content() override { fold_when_known(*this, with_function(functional("silu"))); }
    // A constant input (a parameter or a view of one) is read where its values lie, by the
    // stream key of them asked here.
    void update_weights() override { lower::claim_read_inputs(*this, lower::host_value_weights()); }
    void acquire_tmp_size() override { silu_acquire_tmp_size(*this); }
    void write_op_cmd() override { silu_write_op_cmd(*this); }
};

// The axis permutation that turns `output_tensor` back into `input_tensor`: the first of
// the orderings, in lexicographic order, under which they are equal.
py::object permutation_back(const std::string& name, py::object input_tensor, py::object output_tensor) {
    const size_t rank = py::len(output_tensor.attr("size")());
    std::vector<int64_t> order(rank);
    std::iota(order.begin(), order.end(), 0);
    do {
        try {
            py::list axes = to_list(order);
            py::object equal = output_tensor.attr("permute")(axes).attr("__eq__")(input_tensor);
            if (py::bool_(equal.attr("all")())) return std::move(axes);
        } catch (const py::error_already_set&) {
            // shapes that cannot be compared: the next ordering
        }
    } while (std::next_permutation(order.begin(), order.end()));
    fail("[ERROR] PRelu operator " + name + ": attribute inference has failed");
}

// The inverse of a layout permutation, found as the permutation back of a probe of distinct sizes.
py::object inverse_by_probe(const std::string& name, py::object transpose_dim) {
    const size_t n = py::len(transpose_dim);
    py::module_ torch = import("torch");
    py::list sizes = import("random").attr("sample")(py::module_::import("builtins").attr("range")(1, 10), n);
    py::object probe = torch.attr("randn")(sizes);
    return permutation_back(name, probe, probe.attr("permute")(transpose_dim));
}

// The parametric ReLU: the data and, as the command's second operand, a slope tensor of the
// data's shape that the weights step builds from attrs "alpha" in the data's layout.
class PRelu : public CommonOp<Operation, GEN_SHAPE|PREPARE_CONTENT|UPDATE_WEIGHTS|WRITE_OP_CMD, kPRelu, LAYOUT_INDEPENDENT> {
public:
    using CommonOp::CommonOp;
    py::object inference_attrs(py::object input_tensor, py::object output_tensor) {
        return permutation_back(name_, std::move(input_tensor), std::move(output_tensor));
    }
    // The output keeps the data's shape in either layout.
    bool gen_shape() override {
        keep_input_shape(*this);
        return true;
    }
    // In the NPU layout ("NS") the slopes apply along the source layout's channels: the data
    // is brought back to it, and the result to the NPU layout.
    void prepare_content() override {
        py::object alpha = item(attrs_, "alpha");
        const bool ns = data_format == "NS";
        const LayoutAxes held = ns ? layout_axes() : std::nullopt;
        py::object transpose_dim = held ? py::object(to_list(*held)) : py::none();
        const std::string name = name_;
        fold_when_known(*this, [alpha, ns, transpose_dim, name](const std::vector<py::object>& t) {
            // (the model's tensors are float32, as torch computes them: a value folded in
            // doubles before is read as float32, for torch's prelu takes one type)
            py::object data = t[0].attr("float")();
            py::object x = ns ? data.attr("permute")(transpose_dim) : data;
            py::object y = functional("prelu")(x, import("torch").attr("tensor")(alpha).attr("float")());
            return ns ? y.attr("permute")(inverse_by_probe(name, transpose_dim)) : y;
        });
    }
    // The slope tensor: one slope per element, the slope of its channel (the last axis for
    // two or fewer dimensions or data held "NS", else axis 1).
    void update_weights() override {
        Operation& data = input(0);
        Operation& slopes = input(1);
        const Shape shape = data.held_dims();
        if (shape.size() >= 5) fail_value("[ERROR] PReLU operator input data must be less than 4 dimensions!");
        py::module_ np = import("numpy");
        py::object alpha = item(attrs_, "alpha");
        py::object value;
        if (shape.size() <= 2 || data.data_format == "NS") {
            value = alpha * np.attr("ones")(py::tuple(to_list(shape)));
        } else {
            Shape last = shape;  // channels last, then back to channels first
            std::rotate(last.begin() + 1, last.begin() + 2, last.end());
            py::object spread = alpha * np.attr("ones")(py::tuple(to_list(last)));
            value = shape.size() == 3 ? spread.attr("transpose")(0, 2, 1) : spread.attr("transpose")(0, 3, 1, 2);
        }
        // The slope tensor is a layout of the parameter at this reader's size and layout: readers
        // alike share the constant's stream, any other reads a copy of its own. A parameter
        // that a reader of another kind reads too (a slice of it, a join) keeps its shape and
        // values: the slopes are then a copy of this reader's own.
        const std::string layout = "PReLU slopes " + list_text(shape) + " " + data.data_format;
        lower::StreamUse use = lower::StreamUse::OwnCopy;
        if (lower::read_by_another_kind(*this, slopes)) lower::ask(*this, slopes, lower::held_key(slopes, layout));
        else use = lower::claim_built(*this, slopes, layout, lower::host_value_weights());
        switch (use) {
            case lower::StreamUse::LaysOut:
                slopes.attrs_["value"] = value;
                slopes.gen_shape();
                slopes.prepare_content();
                // The codes are the stream: its values may go once its readers are laid out.
                if (const ir::Bulk* built = slopes.value_slot().get()) slopes.value_owner().set_own_hard(built->fp16_codes());
                break;
            case lower::StreamUse::Shares:
                break;
            case lower::StreamUse::OwnCopy: {
                py::array_t<float, py::array::c_style | py::array::forcecast> spread(value);
                lower::take_own_stream(*this, lower::host_value_weights(), lower::asked_key(*this, slopes),
                                       std::vector<float>(spread.data(), spread.data() + spread.size()));
                break;
            }
        }
    }
    void write_op_cmd() override {
        if (lower::writes_nothing(*this)) return;
        lower::write_recorded(*this, [&](lower::RequestRecord& r) { prelu_write_op_cmd(*this, lower::host_value_weights(), r); });
    }
};

template <class Cls>
void bind_activation(py::module_& m, const char* name) {
    auto cls = op_class<Cls, Operation>(m, name);
    def_common_constructor(cls);
    def_members(cls, {{"gen_shape"}, {"prepare_content"}, {"write_op_cmd"}});
    def_request_record<host_array_view>(cls);
}

}  // namespace

void bind_activations(py::module_& m) {
    bind_activation<Relu>(m, "Relu");
    bind_activation<Relu6>(m, "Relu6");
    auto cls_PRelu = op_class<PRelu, Operation>(m, "PRelu");
    def_common_constructor(cls_PRelu);
    cls_PRelu.def("inference_attrs", &PRelu::inference_attrs, py::arg("input_tensor"), py::arg("output_tensor"));
    def_members(cls_PRelu, {{"gen_shape"}, {"prepare_content"}, {"update_weights", {}, "Broadcasts the slope (attrs 'alpha', of shape 1 or C) to the second operand of the PRelu activation command; the data must be held in the NS format."}, {"write_op_cmd"}});
    def_request_record<host_array_view>(cls_PRelu);
    bind_activation<Selu>(m, "Selu");
    auto cls_Silu = op_class<Silu, Operation>(m, "Silu");
    def_common_constructor(cls_Silu);
    def_members(cls_Silu, {{"gen_shape"}, {"prepare_content"}, {"acquire_tmp_size"}, {"write_op_cmd"}});
    bind_activation<HardTanh>(m, "HardTanh");
    bind_activation<Sigmoid>(m, "Sigmoid");
    bind_activation<Tanh>(m, "Tanh");
}

}  // namespace npu::torch_ops

// The two-operand arithmetic operators (ArithBase: Add, Mul, Sub, Div). The converter
// chose the command form, whether the small operand is first expanded by a matrix
// multiply, and which operand is the large one; Sub and Div whose small operand comes
// first in a form that puts the large one first take a fix-up command (0 - x, 1 / x).
// The output is the broadcast of the operands; it folds with PyTorch's own operation when
// both are known; the commands come from the plain plans of eltwise_commands.hpp.
#include "bind_eltwise_ops.hpp"
#include "bind_ops.hpp"
#include "common/fp16.hpp"
#include "eltwise_commands.hpp"
#include "lowering/bind_records.hpp"
#include "lowering/weights.hpp"

namespace npu::torch_ops {
namespace {

using namespace eltwise_host;

constexpr char kArithBase[] = "ArithBase";
constexpr char kAdd[] = "Add";
constexpr char kMul[] = "Mul";
constexpr char kSub[] = "Sub";
constexpr char kDiv[] = "Div";

py::object torch_operation(const std::string& op_type) {
    if (op_type == "Add") return torch_function("add");
    if (op_type == "Sub") return torch_function("sub");
    if (op_type == "Mul") return torch_function("mul");
    if (op_type == "Div") return torch_function("div");
    fail("[BUG] Arithmetic OP type error: " + op_type);
}

class ArithBase : public BaseOp<Operation, GEN_SHAPE|PREPARE_CONTENT|UPDATE_WEIGHTS|ACQUIRE_TMP_SIZE|WRITE_OP_CMD, kArithBase, LAYOUT_INDEPENDENT> {
public:
    using BaseOp::BaseOp;
    py::object operand_positions() const override { return large_small_input_index; }

    // The broadcast of the two operands; the layout permutation of the one held "NS".
    bool gen_shape() override {
        Operation& in0 = input(0);
        Operation& in1 = input(1);
        const Shape shape = broadcast_shape(in0.held_dims(),
                                            in1.held_dims(), "broadcasting error");
        set_own_shape(shape);
        size_ = tensor_bytes(*this, shape);
        if (data_format == "SAME") attrs_["transpose_dim"] = py::none();
        else if (in0.data_format == "NS") attrs_["transpose_dim"] = item(in0.attrs_, "transpose_dim");
        else if (in1.data_format == "NS") attrs_["transpose_dim"] = item(in1.attrs_, "transpose_dim");
        else
            fail("[ERROR] " + type_ + " operator " + name_ + ": input data format wrong!" + std::string(24, ' ') + type_ +
                 " data format: NS, in0 data format: SAME," + std::string(24, ' ') + "in1 data format: SAME!");
        return true;
    }
    // Input 0 combined with input 1, whichever is the small one.
    void prepare_content() override {
        py::object operation = torch_operation(type_);
        fold_when_known(*this, [operation](const std::vector<py::object>& t) { return operation(t[0], t[1]); });
    }
    // The expansion's row of ones, laid out as the matrix multiply streams it.
    void update_weights() override {
        Operation& small = small_operand();
        if (!expands()) return;
        const eltwise::Expansion e = expansion(small);
        const std::vector<float> ones(static_cast<size_t>(e.out), 1.0f);
        const lower::WeightStream stream = lower::lay_out_weights(lower::WeightKind::MatMul, ones.data(), e.out,
                                                                  {1, e.out}, {}, lower::hook_settings(*this));
        py::array_t<float> values(static_cast<py::ssize_t>(stream.values.size()));
        std::copy(stream.values.begin(), stream.values.end(), values.mutable_data());
        ro_value = std::move(values);
        if (!lower::hook_context(*this)->weights.compress_matmul.get()) {
            ro_hard_value = words_of(stream.codes);
            compress_info = py::none();
            return;
        }
        // Compressed: the mask followed by the compressed values, with the record of both.
        const lower::CompressedWeights packed = lower::compress(stream.values.data(), stream.values.size(), std::nullopt);
        ro_hard_value = words_of(packed.words);
        const int64_t mask_bytes = checked_mul(static_cast<int64_t>(packed.mask_count), F16_BYTES);
        const int64_t data_bytes = checked_mul(static_cast<int64_t>(packed.words.size() - packed.mask_count), F16_BYTES);
        compress_info = import_module("torch_layers").attr("CompressInfo")(mask_bytes, data_bytes, packed.scale, packed.bias);
    }
    void acquire_tmp_size() override {
        eltwise::Expansion e;
        if (expands()) {
            e = expansion(small_operand());
            ro_size = checked_mul(static_cast<int64_t>(py::len(ro_hard_value)), F16_BYTES);
        }
        tmp_size = eltwise::arith_tmp_size(expands(), e, negation || reciprocal, size_, tmp_size);
    }
    void write_op_cmd() override {
        if (lower::writes_nothing(*this)) return;
        eltwise::ArithPlan p;
        p.op_type = type_;
        p.cmd_op = str_of(cmd_op);
        p.expand = expands();
        p.negation = negation;
        p.reciprocal = reciprocal;
        p.small_index = small_index();
        p.in0_addr = lower::input_address(input(0));
        p.in1_addr = lower::input_address(input(1));
        p.out_addr = lower::output_address(*this);
        p.tmp_addr = tmp_size > 0 ? lower::placed_address("DATA", tmp_addr) : 0;
        p.shape = own_shape(*this);
        Operation& small = small_operand();
        if (p.cmd_op == "TensorScalar" || p.cmd_op == "TensorRScalar") p.scalar = scalar_code(small);
        if (p.expand) {
            p.expansion = expansion(small);
            p.weight_addr = lower::role_address(ro_type, ro_addr);
            p.weight_len = static_cast<int64_t>(py::len(ro_value));
        }
        lower::CommandRun run(cmd_addr);
        const eltwise::OneForm form = eltwise::arithmetic(run, p, lower::hook_settings(*this));
        py::dict attrs = lower::records::record_dict(cmd_attrs);
        std::visit([&attrs](const auto& placed) { lower::records::record(attrs, placed); }, form);
        lower::store_run(*this, run);
    }

    static py::object words_of(const std::vector<uint16_t>& codes) {
        py::array_t<uint16_t> out(static_cast<py::ssize_t>(codes.size()));
        std::copy(codes.begin(), codes.end(), out.mutable_data());
        return std::move(out);
    }

    // (matmul_batch, matmul_out) of the expansion of `small_op` for the form `form`.
    py::tuple matmul_batch_out(py::object form, py::object small_op) {
        const eltwise::Expansion e =
            eltwise::expansion_of(str_of(form), operation_of(small_op).held_dims(),
                                  own_shape(*this), name_, type_);
        return py::make_tuple(e.batch, e.out);
    }

    py::object cmd_attrs = py::dict(), cmd_op = py::str(""), need_expand_cmd = py::bool_(false),
               large_small_input_index = py::int_(0), compress_info = py::none();
    bool negation = false, reciprocal = false;

protected:
    bool expands() const { return py::bool_(need_expand_cmd); }
    int small_index() const { return static_cast<int>(to_int(item(large_small_input_index, "small_op_index"), "small_op_index")); }
    Operation& small_operand() { return input(static_cast<size_t>(small_index())); }
    eltwise::Expansion expansion(Operation& small) {
        return eltwise::expansion_of(str_of(cmd_op), small.held_dims(),
                                     own_shape(*this), name_, type_);
    }
    // The fp16 code of a constant small operand's one element (its fp16 form's first code).
    static int64_t scalar_code(Operation& small) {
        py::object value = small.value();
        if (value.is_none() || py::len(value) == 0)
            fail("[ERROR] The scalar operand " + small.name_ + " has no value known while compiling");
        py::object first = import("numpy").attr("asarray")(value, py::arg("dtype") = "float32").attr("reshape")(-1)[py::int_(0)];
        return fp16::from_float(first.cast<float>());
    }
    void for_each_family_field(const std::function<void(py::object&)>& f) override {
        for (py::object* field : {&cmd_attrs, &cmd_op, &need_expand_cmd, &large_small_input_index, &compress_info})
            f(*field);
    }
};

// Add, Mul, Sub and Div: the form, the expansion flag and the operand positions, kept as
// given; Sub and Div mark the fix-up of a small first operand in the TensorVector and
// TensorScalar forms.
template <const char* Name>
class ArithOp : public Family<ArithBase, 0, Name> {
public:
    ArithOp(py::object name, py::object input_names, py::object attrs, py::object form, py::object need_expand,
            py::object positions, py::object tracker)
        : Family<ArithBase, 0, Name>(OpArgs{Name, std::move(name), std::move(input_names), std::move(attrs),
                                            std::move(tracker)}) {
        this->cmd_op = std::move(form);
        this->need_expand_cmd = std::move(need_expand);
        this->large_small_input_index = std::move(positions);
        const std::string type = Name;
        if (type != "Sub" && type != "Div") return;
        const std::string f = str_of(this->cmd_op);
        if (f == "TensorRScalar" || this->small_index() != 0 || f == "ElementWise") return;
        (type == "Sub" ? this->negation : this->reciprocal) = true;
    }
};

class Add : public ArithOp<kAdd> {
public:
    using ArithOp::ArithOp;
};

class Mul : public ArithOp<kMul> {
public:
    using ArithOp::ArithOp;
};

class Sub : public ArithOp<kSub> {
public:
    using ArithOp::ArithOp;
};

class Div : public ArithOp<kDiv> {
public:
    using ArithOp::ArithOp;
};

template <class Cls>
void bind_arith_class(py::module_& m, const char* name) {
    auto cls = op_class<Cls, ArithBase>(m, name);
    def_arith_constructor(cls);
}

}  // namespace

void bind_arithmetic(py::module_& m) {
    auto cls_ArithBase = op_class<ArithBase, Operation>(m, "ArithBase");
    def_base_constructor(cls_ArithBase);
    cls_ArithBase.def("_get_matmul_batch_out", &ArithBase::matmul_batch_out, py::arg("cmd_op"), py::arg("small_op"));
    def_members(cls_ArithBase, {{"gen_shape"}, {"prepare_content"}, {"update_weights", {}, "When the weights are laid out, every input already has its final shape and data format."}, {"acquire_tmp_size"}, {"write_op_cmd"}});
    cls_ArithBase.def_readwrite("_cmd_attrs", &ArithBase::cmd_attrs);
    cls_ArithBase.def_readwrite("_need_negation", &ArithBase::negation);
    cls_ArithBase.def_readwrite("_need_reciprocal", &ArithBase::reciprocal);
    cls_ArithBase.def_readwrite("cmd_op", &ArithBase::cmd_op);
    cls_ArithBase.def_readwrite("_need_expand_cmd", &ArithBase::need_expand_cmd);
    cls_ArithBase.def_readwrite("large_small_input_index", &ArithBase::large_small_input_index);
    cls_ArithBase.def_readwrite("_compress_info", &ArithBase::compress_info);
    bind_arith_class<Add>(m, "Add");
    bind_arith_class<Mul>(m, "Mul");
    bind_arith_class<Sub>(m, "Sub");
    bind_arith_class<Div>(m, "Div");
}

}  // namespace npu::torch_ops

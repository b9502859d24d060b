// Matrix multiply: MatMul, BatchMatMulV2 and the fused MatMulBiasAdd, on the fc command.
#include <type_traits>

#include "attr_parsers.hpp"
#include "common/hardware_limits.hpp"
#include "compute_support.hpp"
#include "lowered_records.hpp"
#include "lowering/flops.hpp"
#include "lowering/matmul.hpp"

namespace npu::ops {
namespace {

// A row-major product [rows, k] x [k, n] in double precision, as numpy computes it.
std::vector<double> matrix_product(const std::vector<double>& a, const std::vector<double>& b, int64_t rows,
                                   int64_t k, int64_t n) {
    std::vector<double> out(static_cast<size_t>(checked_mul(rows, n)), 0.0);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t i = 0; i < k; ++i) {
            const double x = a[static_cast<size_t>(r * k + i)];
            const double* brow = b.data() + i * n;
            double* orow = out.data() + r * n;
            for (int64_t j = 0; j < n; ++j) orow[j] += x * brow[j];
        }
    return out;
}

class OpsMatMulBase : public Operator {
public:
    explicit OpsMatMulBase(const OpArgs& args) : Operator(args) {}
    bool frozen_weight = true;

    // The shape rule over the [M, K] view of the data.
    bool gen_shape_of(const Shape& data_shape) {
        if (!every_input_shaped(*this)) return false;
        cmd_op = "MatMul";
        if (static_cast<int64_t>(input_count()) != input_num_)
            fail("[ERROR] " + name_ + " " + type_ + " input num of MatMul must be " + std::to_string(input_num_) +
                 ", but it's " + std::to_string(input_count()));
        if (!input(1).is_content_prepared()) frozen_weight = false;
        const Shape& w = shape_of(*this, 1);
        // The fc command multiplies matrices: an operand of another rank (which a graph may
        // declare) is the model's fault, refused here rather than read as a matrix later.
        if (w.size() != 2)
            fail("[ERROR] " + name_ + " " + type_ + " weight shape " + ints_text(w) + " is not a matrix");
        if (data_shape.size() != 2)
            fail("[ERROR] " + name_ + " " + type_ + " data shape " + ints_text(data_shape) + " is not a matrix");
        if (data_shape[1] != w[0])
            fail("[ERROR] " + name_ + " MatMul in_channel error, " + std::to_string(data_shape[1]) + " " +
                 std::to_string(w[0]));
        shape_ = Shape{data_shape[0], w[1]};
        size_ = checked_mul(shape_count(own_shape(*this)), F16_BYTES);
        return true;
    }

    // Weight preparation: the request's shapes always; a constant weight is pruned,
    // laid out once per weight constant and, if configured, compressed.
    void update_weights_of(const Shape& data_shape, bool has_biasadd) {
        py::dict attrs = records::command_attrs(*this);
        Operator* bias = has_biasadd ? &input(2) : nullptr;
        attrs["bias_value"] = bias ? bias_values(*bias) : py::none();
        attrs["data_shape"] = to_list(data_shape);
        const Shape& w = weight_matrix();
        attrs["weight_shape"] = to_list(w);
        attrs["weight_format"] = "IO";
        const Shape& out = own_shape(*this);
        if (out.empty()) fail("[BUG] " + name_ + " has an empty shape: gen_shape has not run");
        attrs["out_shape"] = to_list(Shape{shape_count(Shape(out.begin(), out.end() - 1)), out.back()});
        if (!frozen_weight) return;
        Operator& weight = input(1);
        attrs["weight_value"] = weight.value();
        const auto context = lower::hook_context(*this);  // the settings, read once at the hook's entry
        lower::WeightLayout layout{this, &weight, bias, "MatMul", {}, true};
        layout.request.kind = lower::WeightKind::MatMul;
        layout.request.shape = w;
        lower::weight_order("IO", layout.request.order.emplace());
        layout.request.compress = context->weights.compresses(false, weight.name_);
        const bool compress = layout.request.compress;
        attrs["compress_enable"] = compress;
        // Checked before anything changes, so a refused weight keeps its value.
        const lower::StreamUse use = lower::lay_out_weight(layout, graphdef_weights(), *context, [&] {
            if (compress) check_compress_count(w, has_biasadd, *context);
        });
        if (use == lower::StreamUse::OwnCopy) attrs["compress_enable"] = false;
    }

    // A run-time weight is copied tile by tile into scratch.
    void acquire_tmp_size() override {
        if (frozen_weight) return;
        tmp_size = lower::matmul_tmp_size(shape_of(*this, 1), lowering_settings(*this));
    }

    // The fc command, behind the copies that bring a run-time weight into tile order.
    void write_op_cmd() override {
        if (is_content_prepared_ || ref_mode == RefMode::OptiValueRef) return;
        Operator& weight = input(1);
        lower::WeightStore& weights = graphdef_weights();
        const bool own = weights.has_own_stream(*this);
        lower::MatMulForm f;
        f.frozen_weight = frozen_weight;
        f.data_shape = rows_view();
        f.weight_shape = weight_matrix();
        f.out_shape = Shape{f.data_shape.at(0), f.weight_shape[1]};
        f.use_bias = input_num_ == 3 && holds_values(bias_values(input(2)));
        if (frozen_weight) f.weight_len = weights.stream_count(*this, weight);
        else f.tmp_addr = lower::space_address("DATA", tmp_addr);
        f.weight_addr = own ? lower::role_address(ro_type, ro_addr) : lower::input_address(weight);
        f.data_addr = lower::input_address(input(0));
        f.out_addr = lower::output_address(*this);
        lower::CommandRun run(cmd_addr);
        lower::matmul(run, f, lowering_settings(*this));
        py::dict attrs = records::command_attrs(*this);
        if (frozen_weight && !own) records::record_compression(attrs, weight.weights_compression_);
        records::record(attrs, f);
        store_run(*this, run);
        // The kinds are the request's, as the generator's entry answers it: the fc alone,
        // also when copies lead its words.
        cmd_kinds.assign(1, "fc");
    }

    int64_t weights_num(bool has_biasadd) {
        int64_t n = input(1).element_count();
        if (has_biasadd) n = checked_add(n, input(2).element_count());
        return n;
    }
    // 2·M·K·N (+ N) over the [M, K] view of the data.
    int64_t flops_over(const Shape& data_shape, bool has_biasadd) {
        return lower::matmul_flops(data_shape, shape_of(input(1)), has_biasadd);
    }
    int64_t flops(bool has_biasadd) { return flops_over(shape_of(*this, 0), has_biasadd); }

protected:
    // A bias's values (None when unknown) hold at least one value.
    static bool holds_values(const py::object& values) { return !values.is_none() && bulk_count(values) > 0; }
    // The [M, K] view of the data the command reads: a matrix multiply's own data.
    virtual Shape rows_view() { return shape_of(*this, 0); }
    // The [K, N] weight as gen_shape checked it; a step called before gen_shape, or after a
    // host set another shape, is refused instead of reading past the shape's end.
    const Shape& weight_matrix() {
        const Shape& w = shape_of(*this, 1);
        if (w.size() != 2) fail("[BUG] " + name_ + " weight shape " + ints_text(w) + " is no matrix: gen_shape has not run");
        return w;
    }
    // The MAC-aligned size of a weight to compress, bias row included, has a limit.
    void check_compress_count(const Shape& w, bool has_biasadd, const lower::CompileContext& context) {
        const int64_t unit = context.weights.mac_unit.get(), limit = context.weights.compress_limit.get();
        const int64_t h = w[0] + (has_biasadd ? 1 : 0), h_a = ceil_align(h, unit), w_a = ceil_align(w[1], unit);
        if (checked_mul(h_a, w_a) > limit)
            fail(name_ + " MatMul weight num cannot be greater than " + std::to_string(limit) + ", weight h(" +
                 std::to_string(h) + "->" + std::to_string(h_a) + "), w(" + std::to_string(w[1]) + "->" +
                 std::to_string(w_a) + ")");
    }
    void check_batch(int64_t rows, const std::string& what, const char* blanks) {
        limits::check(limits::Limit::Batch, rows,
                      "[ERROR] " + what + " input op0 batch " + std::to_string(rows) + " not supported," + blanks +
                          "batch should less than " + std::to_string(limits::high(limits::Limit::Batch) + 1));
    }
    // Operands used as they stand: a transposed operand would be multiplied wrongly.
    void refuse_flags(const char* first, const char* second) {
        for (const char* flag : {first, second})
            if (has_node_attr(*this, flag) && attr_bool(*this, flag))
                fail("[ERROR] " + name_ + " " + type_ + " with " + flag + " is not supported");
    }
    // The compile-time product of constant inputs, [rows, K] x [K, N] (+ bias).
    void fold(int64_t rows, bool has_biasadd) {
        if (!inputs_prepared(*this)) return;
        const Shape& w = weight_matrix();
        const std::vector<double> a = input(0).values(), b = input(1).values();
        if (static_cast<int64_t>(a.size()) != checked_mul(rows, w[0]) ||
            static_cast<int64_t>(b.size()) != shape_count(w))
            fail_value("[ERROR] " + name_ + " input values do not fill their shapes");
        std::vector<double> out = matrix_product(a, b, rows, w[0], w[1]);
        if (has_biasadd) {
            const std::vector<double> c = input(2).values();
            const size_t n = static_cast<size_t>(w[1]);
            if (c.size() == n) {
                for (size_t i = 0; i < out.size(); ++i) out[i] += c[i % n];
            } else if (c.size() == out.size()) {
                for (size_t i = 0; i < out.size(); ++i) out[i] += c[i];
            } else {
                fail_value("[ERROR] " + name_ + " bias of " + std::to_string(c.size()) + " values does not broadcast to " +
                           ints_text(own_shape(*this)));
            }
        }
        set_values(std::move(out));
        is_content_prepared_ = is_resident_ = true;
    }
};

template <bool HasBiasAdd>
class MatMul : public OpsMatMulBase {
public:
    MatMul(const OpArgs& args, const char* type) : OpsMatMulBase(args) {
        NPU_NPU_OP(HasBiasAdd ? 3 : 2, type);
        is_resident_ = false;
    }
    bool gen_shape() override {
        if (!every_input_shaped(*this)) return false;
        refuse_flags("transpose_a", "transpose_b");
        const Shape& data = shape_of(*this, 0);
        check_batch(data.empty() ? 0 : data[0], type_, "             ");
        return gen_shape_of(data);
    }
    void prepare_content() override {
        if (!shape_) return;
        const Shape& data = shape_of(*this, 0);
        if (data.size() != 2) fail("[BUG] " + name_ + " data shape " + ints_text(data) + " is no matrix: gen_shape has not run");
        fold(data[0], HasBiasAdd);
    }
    void update_weights() override { update_weights_of(shape_of(*this, 0), HasBiasAdd); }
    void write_op_cmd() override { OpsMatMulBase::write_op_cmd(); }
    int64_t get_weights_num() override { return weights_num(HasBiasAdd); }
    int64_t get_flops() override { return flops(HasBiasAdd); }
};

struct OpsMatMul : MatMul<false> {
    explicit OpsMatMul(const OpArgs& args) : MatMul(args, "MatMul") {}
};
struct OpsMatMulBiasAdd : MatMul<true> {
    explicit OpsMatMulBiasAdd(const OpArgs& args) : MatMul(args, "MatMulBiasAdd") {}
};

// Data of rank n >= 2 times one [K, N] weight: the leading dimensions fold into rows.
struct OpsBatchMatMulV2 : OpsMatMulBase {
    explicit OpsBatchMatMulV2(const OpArgs& args) : OpsMatMulBase(args) {
        NPU_NPU_OP(2, "BatchMatMulV2");
        is_resident_ = false;
    }
    std::optional<Shape> data_shape;  // the [R, K] view of the data, once known

    bool gen_shape() override {
        if (!every_input_shaped(*this)) return false;
        refuse_flags("adj_x", "adj_y");
        const Shape& s = shape_of(*this, 0);
        const Shape& w = shape_of(*this, 1);
        if (w.size() != 2) fail("[ERROR] BatchMatMul weight shape " + ints_text(w) + " not supported");
        if (s.size() < 2) fail("[ERROR] " + name_ + " BatchMatMul data shape " + ints_text(s) + " not supported");
        data_shape = Shape{shape_count(Shape(s.begin(), s.end() - 1)), s.back()};
        check_batch((*data_shape)[0], "BatchMatMul", "                 ");
        const bool done = gen_shape_of(*data_shape);
        if (done && s.size() >= 3) {
            Shape out(s.begin(), s.end() - 1);
            out.push_back((own_shape(*this))[1]);
            shape_ = out;
        }
        return done;
    }
    void prepare_content() override {
        if (!every_input_shaped(*this) || !data_shape) return;
        fold((*data_shape)[0], false);
    }
    void update_weights() override { update_weights_of(rows_view(), false); }
    void write_op_cmd() override { OpsMatMulBase::write_op_cmd(); }
    int64_t get_weights_num() override { return weights_num(false); }
    // Counted over the folded rows: 2·R·K·N for every rank.
    int64_t get_flops() override {
        return flops_over(data_shape ? *data_shape : shape_of(*this, 0), false);
    }

protected:
    Shape rows_view() override {
        if (!data_shape) fail("[BUG] " + name_ + " has no data view: gen_shape has not run");
        return *data_shape;
    }
};

template <class T>
void bind_matmul_op(py::module_& m, const char* name, bool batched) {
    auto cls = op_class<T, OpsMatMulBase>(m, name);
    def_constructor(cls);
    def_hooks(cls, {"gen_shape", "prepare_content", "update_weights", "write_op_cmd", "get_weights_num", "get_flops"});
    if constexpr (std::is_same_v<T, OpsBatchMatMulV2>) def_optional(cls, "_data_shape", &T::data_shape);
    (void)batched;
}

}  // namespace

void bind_matmul(py::module_& m) {
    auto base = op_class<OpsMatMulBase, Operator>(m, "OpsMatMulBase");
    def_constructor(base);
    base.def("_gen_shape", [](OpsMatMulBase& op, py::object data_shape) {
        return op.gen_shape_of(to_int_vector(data_shape, "data_shape"));
    }, py::arg("data_shape"));
    base.def("_update_weights", [](OpsMatMulBase& op, py::object data_shape, bool has_biasadd) {
        op.update_weights_of(to_int_vector(data_shape, "data_shape"), has_biasadd);
    }, py::arg("data_shape"), py::arg("has_biasadd"));
    def_hooks(base, {"acquire_tmp_size", "write_op_cmd"});
    base.def("get_weights_num", &OpsMatMulBase::weights_num, py::arg("has_biasadd"));
    base.def("get_flops", &OpsMatMulBase::flops, py::arg("has_biasadd"));
    base.def_readwrite("_frozen_weight", &OpsMatMulBase::frozen_weight);

    bind_matmul_op<OpsMatMul>(m, "OpsMatMul", false);
    bind_matmul_op<OpsBatchMatMulV2>(m, "OpsBatchMatMulV2", true);
    bind_matmul_op<OpsMatMulBiasAdd>(m, "OpsMatMulBiasAdd", false);
}

}  // namespace npu::ops

// Batch normalisation.
#include <cmath>

#include "attr_parsers.hpp"
#include "compute_support.hpp"
#include "lowered_records.hpp"
#include "lowering/flops.hpp"

namespace npu::ops {
namespace {

class OpsFusedBatchNorm : public Operator {
public:
    OpsFusedBatchNorm(const OpArgs& args) : Operator(args) {
        type_ = "FusedBatchNorm";
        cmd_op = "BN";
        input_num_ = 5;
        device_ = "npu";
        is_resident_ = false;
    }
    bool gen_shape() override {
        if (!every_input_shaped(*this)) return false;
        if (static_cast<int64_t>(input_count()) != input_num_)
            fail("[ERROR] " + name_ + " " + type_ + " input_ops error!");
        shape_ = shape_of(*this, 0);
        size_ = checked_mul(shape_count(own_shape(*this)), F16_BYTES);
        return true;
    }
    void prepare_content() override { refuse_constant_inputs(*this, "[ERROR] FusedBatchNorm prepare content"); }

    // The command computes data × multiplier + addend per channel. A node that no fusion
    // pattern folded still holds scale, offset, mean and variance: they are folded here,
    // once. The results go into its scale and offset constants when this node alone reads
    // them; a constant that another operator reads keeps its values, and the node holds
    // multiplier and addend as read-only data of its own instead.
    void update_weights() override {
        // Without the attributes, TensorFlow's defaults: training mode, epsilon 0.0001, NHWC.
        // Training mode is refused before the inputs are counted: in training mode the mean
        // and variance may be empty constants, which leave the operator fewer inputs.
        if (!has_node_attr(*this, "is_training") || attr_bool(*this, "is_training"))
            fail("[ERROR] " + name_ + " " + type_ + " in training mode is not supported");
        if (input_count() != 5) return;
        if (has_node_attr(*this, "data_format") && attr_bytes(*this, "data_format") != "NHWC")
            fail("[ERROR] " + name_ + " " + type_ + " data format must be NHWC");
        Operator &scale = input(1), &offset = input(2), &mean = input(3), &variance = input(4);
        for (Operator* p : {&scale, &offset, &mean, &variance})
            if (!p->is_content_prepared())
                fail("[ERROR] " + name_ + " " + type_ + " needs constant scale, offset, mean and variance");
        own_constants_ = &scale == &offset || read_elsewhere(scale) || read_elsewhere(offset);
        if (!own_constants_ && (scale.weights_processed_ || offset.weights_processed_))
            fail("[ERROR] " + name_ + " " + type_ + " folds its scale and offset a second time");
        const double epsilon = has_node_attr(*this, "epsilon") ? to_double(node_attr(*this, "epsilon").attr("f"), "epsilon")
                                                               : 0.0001;
        const std::vector<double> gamma = scale.values(), beta = offset.values(), mu = mean.values(),
                                  var = variance.values();
        const size_t c = gamma.size();
        if (beta.size() != c || mu.size() != c || var.size() != c)
            fail("[ERROR] " + name_ + " " + type_ + " scale, offset, mean and variance must have one value per channel");
        // float32 arithmetic, as TensorFlow normalises float32 data
        std::vector<double> multiplier(c), addend(c);
        for (size_t i = 0; i < c; ++i) {
            const float m = static_cast<float>(gamma[i]) /
                            std::sqrt(static_cast<float>(var[i]) + static_cast<float>(epsilon));
            multiplier[i] = m;
            addend[i] = static_cast<float>(beta[i]) - static_cast<float>(mu[i]) * m;
        }
        if (own_constants_) {
            hold_folded(multiplier, addend);
            return;
        }
        scale.set_values(std::move(multiplier));
        offset.set_values(std::move(addend));
        scale.weights_processed_ = offset.weights_processed_ = true;
    }

    void write_op_cmd() override {
        if (is_content_prepared_ || ref_mode == RefMode::OptiValueRef) return;
        py::dict attrs = records::command_attrs(*this);
        Operator &data = input(0), &multiplier = input(1), &addend = input(2);
        lower::BatchNormForm f;
        f.data0_addr = lower::input_address(data);
        if (own_constants_) {
            f.data1_addr = role_addr(ro_type, ro_addr);
            f.data2_addr = role_addr(ro_type, checked_add(ro_addr, addend_offset_));
        } else {
            f.data1_addr = role_addr(multiplier.io_type(), multiplier.data_addr);
            f.data2_addr = role_addr(addend.io_type(), addend.data_addr);
        }
        f.shape = own_shape(*this);
        f.out_addr = lower::output_address(*this);
        lower::CommandRun run(cmd_addr);
        lower::batch_norm(run, f, lowering_settings(*this));
        records::record(attrs, f);
        store_run(*this, run);
    }
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return lower::per_element_flops(shape_of(input(0))); }

private:
    bool own_constants_ = false;  // multiplier and addend lie in this node's read-only data
    int64_t addend_offset_ = 0;   // bytes from the multiplier to the addend there

    bool read_elsewhere(Operator& constant) const {
        for (Operator* reader : constant.outputs())
            if (reader != this) return true;
        return false;
    }
    // The multiplier, then the addend from the next 4-byte boundary, as fp16 codes.
    void hold_folded(const std::vector<double>& multiplier, const std::vector<double>& addend) {
        const size_t c = multiplier.size(), at = c + (c & 1);
        std::vector<uint16_t> codes(at + c, 0);
        for (size_t i = 0; i < c; ++i) {
            codes[i] = fp16::from_float(static_cast<float>(multiplier[i]));
            codes[at + i] = fp16::from_float(static_cast<float>(addend[i]));
        }
        addend_offset_ = checked_mul(static_cast<int64_t>(at), F16_BYTES);
        ro_size = checked_mul(static_cast<int64_t>(codes.size()), F16_BYTES);
        value_state.ro_hard_value().set(ir::Bulk(std::move(codes)));
    }
};

}  // namespace

void bind_normalization(py::module_& m) {
    auto bn = op_class<OpsFusedBatchNorm, Operator>(m, "OpsFusedBatchNorm", " batch norm ");
    def_constructor(bn);
    def_hooks(bn, {"gen_shape", "prepare_content", "update_weights", "write_op_cmd", "get_weights_num", "get_flops"});
}

}  // namespace npu::ops

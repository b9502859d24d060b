// The pooling operators, on channels-last inputs: the maximum and the average over windows
// that tile the input (a Pool command, or a copy for a 1 x 1 maximum), and the adaptive
// average to whole axes (one Reduce pass in Mean mode). A constant input is pooled by
// PyTorch at compile time. The shape step and the commands are plain C++ (pool_shapes.hpp,
// pool_commands.hpp); this file reads and writes the host's attributes.
#include <variant>

#include "lowering/stream_keys.hpp"
#include "lowering/bind_weights.hpp"
#include "bind_op_class.hpp"
#include "bind_pool_support.hpp"
#include "host/request_record_host.hpp"
#include "lowering/request_record.hpp"
#include "pool_checks.hpp"
#include "pool_commands.hpp"
#include "pool_shapes.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kMaxPool2d[] = "MaxPool2d";
constexpr char kAvgPool2d[] = "AvgPool2d";
constexpr char kAdaptiveAvgPool2d[] = "AdaptiveAvgPool2d";

py::object nn(const char* name) { return import("torch").attr("nn").attr(name); }

// A max or average pooling over windows that step by their own size.
template <const char* Name, pool::WindowKind Kind>
class WindowPool : public CommonOp<Operation, 0, Name, LAYOUT_RELATE> {
public:
    using Base = CommonOp<Operation, 0, Name, LAYOUT_RELATE>;
    using Base::Base;
    static constexpr bool average = Kind == pool::WindowKind::Average;

    bool gen_shape() override {
        py::object attrs = this->attrs_;
        auto ints = [&](const char* key) { return to_int_vector(item(attrs, key), key); };
        const shape_step::WindowFields f{ints("kernel"), ints("stride"), ints("padding"), average ? Shape{} : ints("dilation")};
        shape_step::window_pool(*this, this->input(0), Kind, f);
        if (f.stride.empty()) attrs["stride"] = item(attrs, "kernel");
        keep_channels_last(*this, average ? "AvgPool2d operator" : "Maxpool2d operator");
        return true;
    }

    void prepare_content() override {
        fold_channels_last(*this, [this](py::object x) {
            py::object a = this->attrs_;
            py::object layer = average ? nn("AvgPool2d")(item(a, "kernel"), item(a, "stride"), item(a, "padding"))
                                       : nn("MaxPool2d")(item(a, "kernel"), item(a, "stride"), item(a, "padding"),
                                                         item(a, "dilation"));
            return layer(x);
        });
    }

    // The Pool request is recorded in `_cmd_attrs`; a 1 x 1 maximum's copy leaves it as it was.
    // A constant input (a parameter or a view of one) is read where its values lie, by the
    // stream key of them asked here.
    void update_weights() override { lower::claim_read_inputs(*this, lower::host_value_weights()); }
    void write_op_cmd() override {
        Operation& data = this->input(0);
        const Shape in = data.held_dims();
        const Shape kernel = to_int_vector(item(this->attrs_, "kernel"), "kernel");
        auto written = lower::ops::write_pool_commands(*this, data, average, in, kernel.at(0), kernel.at(1));
        if (!written) return;
        if (auto* f = std::get_if<lower::PoolForm>(&*written)) {
            lower::records::record(this->request_record, *f);
        }
    }

};

using MaxPool2d = WindowPool<kMaxPool2d, pool::WindowKind::Max>;
using AvgPool2d = WindowPool<kAvgPool2d, pool::WindowKind::Average>;

// Adaptive average pooling to [1, 1], [1, w] or [h, 1]: the mean over the whole axes the
// entries of 1 name, as one Reduce pass.
class AdaptiveAvgPool2d : public CommonOp<Operation, 0, kAdaptiveAvgPool2d, LAYOUT_RELATE> {
public:
    using CommonOp::CommonOp;

    bool gen_shape() override {
        const shape_step::Adaptive a =
            shape_step::adaptive_pool(*this, input(0), to_int_vector(item(attrs_, "output_size"), "output_size"));
        keep_channels_last(*this, "AdaptiveAvgPool2d operator");
        attrs_["dim"] = to_list(a.axes);
        passes = a.passes;
        return true;
    }

    void prepare_content() override {
        fold_channels_last(*this, [this](py::object x) {
            return import("torch").attr("nn").attr("functional").attr("adaptive_avg_pool2d")(x, item(attrs_, "output_size"));
        });
    }

    // A constant input (a parameter or a view of one) is read where its values lie, by the
    // stream key of them asked here.
    void update_weights() override { lower::claim_read_inputs(*this, lower::host_value_weights()); }
    void acquire_tmp_size() override { tmp_size = commands::reduction_tmp_size(passes); }

    void write_op_cmd() override {
        Operation& data = input(0);
        commands::reduction(*this, data, "Mean", passes, data.held_dims());
    }

    reduce::Passes passes;  // no request is recorded
};

}  // namespace

void bind_pooling(py::module_& m) {
    auto cls_MaxPool2d = op_class<MaxPool2d, Operation>(m, "MaxPool2d");
    def_common_constructor(cls_MaxPool2d);
    def_members(cls_MaxPool2d, {{"gen_shape"}, {"prepare_content"}, {"write_op_cmd"}});
    def_request_record<host_array_view>(cls_MaxPool2d);
    auto cls_AvgPool2d = op_class<AvgPool2d, Operation>(m, "AvgPool2d");
    def_common_constructor(cls_AvgPool2d);
    def_members(cls_AvgPool2d, {{"gen_shape"}, {"prepare_content"}, {"write_op_cmd"}});
    def_request_record<host_array_view>(cls_AvgPool2d);
    auto cls_AdaptiveAvgPool2d = op_class<AdaptiveAvgPool2d, Operation>(m, "AdaptiveAvgPool2d");
    def_common_constructor(cls_AdaptiveAvgPool2d);
    def_members(cls_AdaptiveAvgPool2d, {{"gen_shape"}, {"prepare_content"}, {"acquire_tmp_size"}, {"write_op_cmd", {}, "A chain of reduce steps: only the first step's input and the last step's output lie in the data area, every intermediate result in the temporary area."}});
    def_passes(cls_AdaptiveAvgPool2d);
    def_request_record<host_array_view>(cls_AdaptiveAvgPool2d);
}

}  // namespace npu::torch_ops

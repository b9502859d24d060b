// Convolutions: Conv2D, DepthwiseConv2dNative and their fused bias forms.
#include "attr_parsers.hpp"
#include "family_support.hpp"

namespace npu::ops {
namespace {

class OpsConv2DBase : public Operator {
public:
    using Operator::Operator;
    std::string padding, data_format;
    Shape strides, dilations;

    // Padding, strides, data format and dilations (graphs written before dilations
    // existed have none: no dilation). A failure is reported and reading stops.
    void parse_attrs() {
        reading_reported([&] {
            try {
                padding = attr_bytes(*this, "padding");
                strides = attr_ints(*this, "strides");
                data_format = attr_bytes(*this, "data_format");
                dilations = has_node_attr(*this, "dilations") ? attr_ints(*this, "dilations") : Shape{1, 1, 1, 1};
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_AttributeError)) throw;
                dilations = {1, 1, 1, 1};
            }
        });
    }
    NPU_PENDING_HOOK(void, OpsConv2DBase, prepare_content)
    bool conv2d_gen_shape() { pending("OpsConv2DBase.conv2d_gen_shape"); }
    void conv2d_update_weights(bool) { pending("OpsConv2DBase.conv2d_update_weights"); }
    void conv2d_acquire_tmp_size() { pending("OpsConv2DBase.conv2d_acquire_tmp_size"); }
    void conv2d_write_op_cmd(bool) { pending("OpsConv2DBase.conv2d_write_op_cmd"); }
    bool ds_conv2d_gen_shape() { pending("OpsConv2DBase.ds_conv2d_gen_shape"); }
    void ds_conv2d_update_weights(bool) { pending("OpsConv2DBase.ds_conv2d_update_weights"); }
    void ds_conv2d_acquire_tmp_size() { pending("OpsConv2DBase.ds_conv2d_acquire_tmp_size"); }
    void ds_conv2d_write_op_cmd(bool) { pending("OpsConv2DBase.ds_conv2d_write_op_cmd"); }
    int64_t weights_num(bool) { pending("OpsConv2DBase.get_weights_num"); }
    int64_t conv2d_flops(bool) { pending("OpsConv2DBase.get_conv2d_flops"); }
    int64_t ds_conv2d_flops(bool) { pending("OpsConv2DBase.get_ds_conv2d_flops"); }
};

template <bool Depthwise, bool HasBiasAdd>
class Convolution : public OpsConv2DBase {
public:
    Convolution(py::object n, py::object a, py::object t, const char* type) : OpsConv2DBase(n, a, t) {
        NPU_NPU_OP(HasBiasAdd ? 3 : 2, type);
        parse_attrs();
        is_resident_ = false;
    }
    bool gen_shape() override { return Depthwise ? ds_conv2d_gen_shape() : conv2d_gen_shape(); }
    void update_weights() override {
        Depthwise ? ds_conv2d_update_weights(HasBiasAdd) : conv2d_update_weights(HasBiasAdd);
    }
    void acquire_tmp_size() override { Depthwise ? ds_conv2d_acquire_tmp_size() : conv2d_acquire_tmp_size(); }
    void write_op_cmd() override { Depthwise ? ds_conv2d_write_op_cmd(HasBiasAdd) : conv2d_write_op_cmd(HasBiasAdd); }
    int64_t get_weights_num() override { return weights_num(HasBiasAdd); }
    int64_t get_flops() override { return Depthwise ? ds_conv2d_flops(HasBiasAdd) : conv2d_flops(HasBiasAdd); }
};

struct OpsConv2D : Convolution<false, false> {
    OpsConv2D(py::object n, py::object a, py::object t) : Convolution(n, a, t, "Conv2D") {}
};
struct OpsConv2DBiasAdd : Convolution<false, true> {
    OpsConv2DBiasAdd(py::object n, py::object a, py::object t) : Convolution(n, a, t, "Conv2DBiasAdd") {}
};
struct OpsDepthwiseConv2dNative : Convolution<true, false> {
    OpsDepthwiseConv2dNative(py::object n, py::object a, py::object t)
        : Convolution(n, a, t, "DepthwiseConv2dNative") {}
};
struct OpsDepthwiseConv2dBiasAdd : Convolution<true, true> {
    OpsDepthwiseConv2dBiasAdd(py::object n, py::object a, py::object t)
        : Convolution(n, a, t, "DepthwiseConv2dBiasAdd") {}
};

template <class T>
void bind_convolution(py::module_& m, const char* name) {
    auto cls = op_class<T, OpsConv2DBase>(m, name);
    def_constructor(cls);
    def_hooks(cls, {"gen_shape", "update_weights", "acquire_tmp_size", "write_op_cmd", "get_weights_num", "get_flops"});
}

}  // namespace

void bind_conv(py::module_& m) {
    using B = OpsConv2DBase;
    auto base = op_class<B, Operator>(m, "OpsConv2DBase");
    def_constructor(base);
    base.def("_parse_attrs", &B::parse_attrs);
    def_hooks(base, {"prepare_content"});
    def_pending_classmethod<6>(base, "gen_conv2d_info",
                               {"data_shape", "weight_shape", "strides", "padding", "dilations", "conv2d_type"});
    def_pending_classmethod<3>(base, "ds_acquire_tmp_size", {"data_op", "weight_op", "out_op"});
    def_pending_classmethod<4>(base, "dswrite_op_cmd", {"data_op", "weight_op", "out_op", "is_real_ds"});
    base.def("conv2d_gen_shape", &B::conv2d_gen_shape);
    base.def("conv2d_update_weights", &B::conv2d_update_weights, py::arg("has_biasadd"));
    base.def("conv2d_acquire_tmp_size", &B::conv2d_acquire_tmp_size);
    base.def("conv2d_write_op_cmd", &B::conv2d_write_op_cmd, py::arg("has_biasadd"));
    base.def("ds_conv2d_gen_shape", &B::ds_conv2d_gen_shape);
    base.def("ds_conv2d_update_weights", &B::ds_conv2d_update_weights, py::arg("has_biasadd"));
    base.def("ds_conv2d_acquire_tmp_size", &B::ds_conv2d_acquire_tmp_size);
    base.def("ds_conv2d_write_op_cmd", &B::ds_conv2d_write_op_cmd, py::arg("has_biasadd"));
    base.def("get_weights_num", &B::weights_num, py::arg("has_biasadd"));
    base.def("get_conv2d_flops", &B::conv2d_flops, py::arg("has_biasadd"));
    base.def("get_ds_conv2d_flops", &B::ds_conv2d_flops, py::arg("has_biasadd"));
    def_bytes(base, "_padding", &B::padding);
    base.def_readwrite("_strides", &B::strides);
    def_bytes(base, "_data_format", &B::data_format);
    base.def_readwrite("_dilations", &B::dilations);

    bind_convolution<OpsConv2D>(m, "OpsConv2D");
    bind_convolution<OpsConv2DBiasAdd>(m, "OpsConv2DBiasAdd");
    bind_convolution<OpsDepthwiseConv2dNative>(m, "OpsDepthwiseConv2dNative");
    bind_convolution<OpsDepthwiseConv2dBiasAdd>(m, "OpsDepthwiseConv2dBiasAdd");
}

}  // namespace npu::ops

// Convolutions on the host: OpsConv2DBase and its classes over the hook bodies of conv.cpp,
// their node's attributes, the request's host values and the host names of their fields.
#include "attr_parsers.hpp"
#include "conv.hpp"
#include "ir/conv_geometry.hpp"
#include "bind_lowered_records.hpp"
#include "lowering/command_frame.hpp"

namespace npu::ops {
namespace {

namespace conv = ir::conv;

// Puts plain and depthwise convolutions on the host, with or without a bias and a fused Relu. One
// object is both the operator and its convolution fields: the constructor reads the node's
// attributes into it, and the later steps work on those fields. The Convolution template turns
// three flags into the choice of body at each step, and the named classes add a type string. The
// weights and command steps fill a request record. bind_conv also offers the steps on the base,
// with the flags as arguments, for host code that calls them directly.
class OpsConv2DBase : public Operator, public ConvolutionFields {
public:
    using Operator::Operator;
    // Lets code that holds only an operator reference reach the convolution's fields without
    // casting to this class.
    const ir::ConvFields* conv_fields() const override { return this; }

    // Padding, strides, data format and dilations (graphs written before dilations
    // existed have none: no dilation). A failure is reported and reading stops.
    void parse_attrs() {
        reading_reported([&] {
            try {
                padding = attr_bytes(*this, "padding");
                strides = attr_ints(*this, "strides");
                data_format = attr_bytes(*this, "data_format");
                // attr_ints fails with a KeyError on an absent key, so presence is asked first.
                dilations = has_node_attr(*this, "dilations") ? attr_ints(*this, "dilations") : Shape{1, 1, 1, 1};
            } catch (py::error_already_set& e) {
                // Only a host AttributeError falls back to no dilation; any other Python error
                // goes on to reading_reported. Fields assigned before the error keep their values.
                if (!e.matches(PyExc_AttributeError)) throw;
                dilations = {1, 1, 1, 1};
            }
        });
    }
    void prepare_content() override { conv_prepare_content(*this); }

    // The request keeps the filter's and the bias's values as they were when it was made.
    template <class Body>
    void update_weights_with(bool has_biasadd, Body body) {
        records::write_recorded(*this, [&](lower::RequestRecord& r) {
            r.set("weight_value", input(1).value_slot());
            // The key is set in both cases, with an empty slot when there is no bias. input(2) is
            // read only under the flag, since a convolution without a bias has just two inputs.
            r.set("bias_value", has_biasadd ? bias_values(input(2)) : ir::ValueSlot());
            body(r);
        });
    }
    void conv2d_update_weights(bool has_biasadd) {
        update_weights_with(has_biasadd, [&](lower::RequestRecord& r) {
            // The ops:: is needed: the member function of the same name hides the free one, and an
            // unqualified call would not reach it.
            ops::conv2d_update_weights(*this, *this, has_biasadd, graphdef_weights(), r);
        });
    }
    void ds_conv2d_update_weights(bool has_biasadd) {
        update_weights_with(has_biasadd, [&](lower::RequestRecord& r) {
            ops::ds_conv2d_update_weights(*this, has_biasadd, graphdef_weights(), r);
        });
    }
    void write_commands(bool depthwise, bool has_biasadd, bool relu) {
        records::write_recorded(*this, [&](lower::RequestRecord& r) {
            conv_write_op_cmd(*this, *this, depthwise, has_biasadd, relu, graphdef_weights(), r);
        });
    }
    // These two entry points pass relu as false; a fused Relu is written only through Convolution,
    // which passes its own flag.
    void conv2d_write_op_cmd(bool has_biasadd) { write_commands(false, has_biasadd, false); }
    void ds_conv2d_write_op_cmd(bool has_biasadd) { write_commands(true, has_biasadd, false); }
};

// The flags are compile-time constants, so an operator's kind cannot change after construction.
// HasBiasAdd sets the input count, 3 with a bias and 2 without, and goes on to the weights,
// command and counting bodies. Plain and depthwise use separate shape, weights and
// temporary-buffer bodies but share the command writer.
template <bool Depthwise, bool HasBiasAdd, bool HasRelu = false>
class Convolution : public OpsConv2DBase {
public:
    Convolution(const OpArgs& args, const char* type) : OpsConv2DBase(args) {
        NPU_NPU_OP(HasBiasAdd ? 3 : 2, type);
        parse_attrs();
        is_resident_ = false;
    }
    bool gen_shape() override { return Depthwise ? ds_conv2d_gen_shape(*this, *this) : conv2d_gen_shape(*this, *this); }
    void update_weights() override {
        // These are the base's members, which open the request record and then call the free
        // functions of the same names.
        Depthwise ? ds_conv2d_update_weights(HasBiasAdd) : conv2d_update_weights(HasBiasAdd);
    }
    void acquire_tmp_size() override {
        Depthwise ? ds_conv2d_acquire_tmp_size(*this, *this) : conv2d_acquire_tmp_size(*this);
    }
    void write_op_cmd() override { write_commands(Depthwise, HasBiasAdd, HasRelu); }
    int64_t get_weights_num() override { return conv_weights_num(*this, HasBiasAdd); }
    int64_t get_flops() override { return conv_flops(*this, *this, Depthwise, HasBiasAdd); }
};

// The named classes differ only in flags and type string. Here the flags are false, true, true:
// not depthwise, three inputs, and write_commands gets relu as true.
struct OpsConv2DBiasAddRelu : Convolution<false, true, true> {
    OpsConv2DBiasAddRelu(const OpArgs& args) : Convolution(args, "Conv2DBiasAddRelu") {}
};
struct OpsDepthwiseConv2dBiasAddRelu : Convolution<true, true, true> {
    OpsDepthwiseConv2dBiasAddRelu(const OpArgs& args) : Convolution(args, "DepthwiseConv2dBiasAddRelu") {}
};
struct OpsConv2D : Convolution<false, false> {
    OpsConv2D(const OpArgs& args) : Convolution(args, "Conv2D") {}
};
struct OpsConv2DBiasAdd : Convolution<false, true> {
    OpsConv2DBiasAdd(const OpArgs& args) : Convolution(args, "Conv2DBiasAdd") {}
};
struct OpsDepthwiseConv2dNative : Convolution<true, false> {
    OpsDepthwiseConv2dNative(const OpArgs& args) : Convolution(args, "DepthwiseConv2dNative") {}
};
struct OpsDepthwiseConv2dBiasAdd : Convolution<true, true> {
    OpsDepthwiseConv2dBiasAdd(const OpArgs& args) : Convolution(args, "DepthwiseConv2dBiasAdd") {}
};

template <class T>
void bind_convolution(py::module_& m, const char* name) {
    auto cls = op_class<T, OpsConv2DBase>(m, name);
    def_constructor(cls);
    // prepare_content is not listed, as it is registered on the base and inherited.
    def_hooks(cls, {"gen_shape", "update_weights", "acquire_tmp_size", "write_op_cmd", "get_weights_num", "get_flops"});
}

OpsConv2DBase& convolution_of(py::object op) {
    // The host may pass any operator, so the cast is checked: the pointer form gives null for one
    // that is not a convolution, and that becomes a type error naming the argument.
    auto* c = dynamic_cast<OpsConv2DBase*>(&operator_of(op));
    if (!c) fail_type("dswrite_op_cmd needs a convolution operator as out_op");
    return *c;
}

}  // namespace

void bind_conv(py::module_& m) {
    using B = OpsConv2DBase;
    auto base = op_class<B, Operator>(m, "OpsConv2DBase");
    def_constructor(base);
    base.def("_parse_attrs", &B::parse_attrs);
    def_hooks(base, {"prepare_content"});
    base.def_static(
        "gen_conv2d_info",
        [](py::object data_shape, py::object weight_shape, py::object strides, py::object padding,
           py::object dilations, std::string conv2d_type, std::string name) {
            // Padding may come as bytes or as text. Bytes are taken as they are, because Python's
            // str() of b"SAME" would give the text b'SAME', prefix and quotes included.
            const conv::Geometry g = conv::geometry(
                to_int_vector(data_shape, "data_shape"), to_int_vector(weight_shape, "weight_shape"),
                to_int_vector(strides, "strides"), py::isinstance<py::bytes>(padding) ? std::string(py::bytes(padding)) : py::str(padding).cast<std::string>(),
                to_int_vector(dilations, "dilations"), conv2d_type, name);
            return py::make_tuple(to_list(g.out_shape), to_list(Shape(g.pads.begin(), g.pads.end())));
        },
        py::arg("data_shape"), py::arg("weight_shape"), py::arg("strides"), py::arg("padding"), py::arg("dilations"),
        py::arg("conv2d_type"), py::arg("name") = "");
    base.def_static("ds_acquire_tmp_size", [](py::object data_op, py::object weight_op, py::object out_op) {
        operator_of(data_op);
        return ds_tmp_size(operator_of(weight_op), operator_of(out_op));
    }, py::arg("data_op"), py::arg("weight_op"), py::arg("out_op"));
    base.def_static("dswrite_op_cmd", [](py::object data_op, py::object weight_op, py::object out_op, bool is_real_ds) {
        B& conv = convolution_of(out_op);
        // Two nested scopes: written_commands starts from the convolution's command address and
        // supplies the run that ds_lower fills, while write_recorded supplies the request record.
        // The run outlives both and is turned into the two returned lists.
        const lower::CommandRun run = lower::written_commands(conv.cmd_addr, [&](lower::CommandRun& into) {
            records::write_recorded(conv, [&](lower::RequestRecord& r) {
                // More than two inputs means there is a bias: data and filter make 2, a bias makes
                // 3. conv is passed twice, as the output operator and as its fields.
                ds_lower(into, operator_of(data_op), operator_of(weight_op), conv, conv, conv.input_count() > 2,
                         graphdef_weights(), lower::hook_settings(conv), r);
            });
        });
        (void)is_real_ds;
        const auto [names, words] = records::run_lists(run);
        return py::make_tuple(names, words);
    }, py::arg("data_op"), py::arg("weight_op"), py::arg("out_op"), py::arg("is_real_ds"));
    base.def("conv2d_gen_shape", [](B& op) { return conv2d_gen_shape(op, op); });
    base.def("conv2d_update_weights", &B::conv2d_update_weights, py::arg("has_biasadd"));
    base.def("conv2d_acquire_tmp_size", [](B& op) { conv2d_acquire_tmp_size(op); });
    base.def("conv2d_write_op_cmd", &B::conv2d_write_op_cmd, py::arg("has_biasadd"));
    base.def("ds_conv2d_gen_shape", [](B& op) { return ds_conv2d_gen_shape(op, op); });
    base.def("ds_conv2d_update_weights", &B::ds_conv2d_update_weights, py::arg("has_biasadd"));
    base.def("ds_conv2d_acquire_tmp_size", [](B& op) { ds_conv2d_acquire_tmp_size(op, op); });
    base.def("ds_conv2d_write_op_cmd", &B::ds_conv2d_write_op_cmd, py::arg("has_biasadd"));
    // Here the caller says whether the bias counts; the concrete classes register a version
    // without the argument, which takes it from HasBiasAdd.
    base.def("get_weights_num", [](B& op, bool has_biasadd) { return conv_weights_num(op, has_biasadd); },
             py::arg("has_biasadd"));
    // The fixed third argument picks the kind of count: false here for plain, true below for
    // depthwise.
    base.def("get_conv2d_flops", [](B& op, bool has_biasadd) { return conv_flops(op, op, false, has_biasadd); },
             py::arg("has_biasadd"));
    base.def("get_ds_conv2d_flops", [](B& op, bool has_biasadd) { return conv_flops(op, op, true, has_biasadd); },
             py::arg("has_biasadd"));
    // Exposed as bytes, the form the attribute is read in; def_readwrite on a std::string would
    // give the host a str instead.
    def_bytes(base, "_padding", &B::padding);
    base.def_readwrite("_strides", &B::strides);
    def_bytes(base, "_data_format", &B::data_format);
    base.def_readwrite("_dilations", &B::dilations);
    base.def_readwrite("_pad_top", &B::pad_top);
    base.def_readwrite("_pad_bottom", &B::pad_bottom);
    base.def_readwrite("_pad_left", &B::pad_left);
    base.def_readwrite("_pad_right", &B::pad_right);
    def_flag(base, "merge_width_channel", &B::merge_width_channel);

    bind_convolution<OpsConv2D>(m, "OpsConv2D");
    bind_convolution<OpsConv2DBiasAdd>(m, "OpsConv2DBiasAdd");
    bind_convolution<OpsDepthwiseConv2dNative>(m, "OpsDepthwiseConv2dNative");
    bind_convolution<OpsDepthwiseConv2dBiasAdd>(m, "OpsDepthwiseConv2dBiasAdd");
    bind_convolution<OpsConv2DBiasAddRelu>(m, "OpsConv2DBiasAddRelu");
    bind_convolution<OpsDepthwiseConv2dBiasAddRelu>(m, "OpsDepthwiseConv2dBiasAddRelu");
}

}  // namespace npu::ops

// Padding, the views (Reshape, Squeeze, UnSqueeze; Flatten in bind_ops_flatten.cpp) and
// nearest upsampling. The hook bodies of the pad and the views are plain C++
// (pad_hooks.hpp, view_hooks.hpp); this file reads the host's attributes.
#include "bind_axes.hpp"
#include "lowering/stream_keys.hpp"
#include "lowering/bind_weights.hpp"
#include "bind_op_class.hpp"
#include "bind_ops.hpp"
#include "bind_pool_support.hpp"
#include "host/request_record_host.hpp"
#include "lowering/request_record.hpp"
#include "pad_hooks.hpp"
#include "pool_commands.hpp"
#include "pool_shapes.hpp"
#include "view_hooks.hpp"

namespace npu::torch_ops {
namespace {

constexpr char kPad[] = "Pad";
constexpr char kReshape[] = "Reshape";
constexpr char kSqueeze[] = "Squeeze";
constexpr char kUnSqueeze[] = "UnSqueeze";
constexpr char kUpSampleNearest[] = "UpSampleNearest";

// A zero padding (pad_hooks.hpp): `padding_size` is PyTorch's flat pad list until the shape
// step, then the pairs in the held order; the amounts are the host's fields.
class Pad : public CommonOp<Operation, 0, kPad, LAYOUT_INDEPENDENT> {
public:
    Pad(py::object name, py::object input_names, py::object attrs, py::object reference_tracker)
        : CommonOp(std::move(name), std::move(input_names), std::move(attrs), std::move(reference_tracker)) {
        cmd_op = "Copy";
    }

    bool gen_shape() override {
        // the flat list is read once: the step rewrites the attribute into its pairs
        if (!torch_pads) torch_pads = to_int_vector(item(attrs_, "padding_size"), "padding_size");
        shape = pad::gen_shape(*this, input(0).data_format, *torch_pads);
        attrs_["padding_size"] = pair_lists(shape.pairs);
        return true;
    }

    void prepare_content() override { pad::prepare_content(*this, shape.pairs); }

    // A constant input (a parameter or a view of one) is read where its values lie, by the
    // stream key of them asked here.
    void update_weights() override { lower::claim_read_inputs(*this, lower::host_value_weights()); }

    // The last Copy request is recorded in `_cmd_attrs`.
    void write_op_cmd() override {
        if (auto last = pad::write_op_cmd(*this, shape)) {
            request_record.clear();
            lower::records::record(request_record, *last);
        }
    }

    static py::list pair_lists(const pad::Pairs& pairs) {
        py::list out;
        for (const auto& [before, after] : pairs) {
            py::list pair;
            pair.append(before);
            pair.append(after);
            out.append(pair);
        }
        return out;
    }

    pad::PadShape shape;
    std::optional<std::vector<int64_t>> torch_pads;  // the converter's list, as first read
};

// The views (view_hooks.hpp): each reads its attributes, shapes itself by PyTorch's rule,
// takes a constant input's elements and is registered as a view of its input.
template <const char* Name>
class View : public CommonOp<Operation, 0, Name, FORBIDDEN> {
public:
    using Base = CommonOp<Operation, 0, Name, FORBIDDEN>;
    using Base::Base;

    bool gen_shape() override {
        views::set_shape(*this, shaped(this->input(0).held_dims()));
        return true;
    }
    void prepare_content() override { views::prepare_content(*this); }
    void set_ref_info() override { views::set_ref_info(*this); }

    virtual Shape shaped(const Shape& in) = 0;
};

class Reshape : public View<kReshape> {
public:
    using View::View;
    Shape shaped(const Shape& in) override { return views::reshaped(in, to_int_vector(item(attrs_, "shape"), "shape")); }
};

class Squeeze : public View<kSqueeze> {
public:
    using View::View;
    // `dim` None squeezes every dimension of 1; a number or a list names those it squeezes
    Shape shaped(const Shape& in) override {
        py::object dim = item(attrs_, "dim");
        if (dim.is_none()) return views::squeezed(in, std::nullopt);
        if (PyLong_Check(dim.ptr()) || PyIndex_Check(dim.ptr())) return views::squeezed(in, std::vector<int64_t>{to_int(dim, "dim")});
        return views::squeezed(in, to_int_vector(dim, "dim"));
    }
};

class UnSqueeze : public View<kUnSqueeze> {
public:
    using View::View;
    Shape shaped(const Shape& in) override { return views::unsqueezed(in, to_int(item(attrs_, "dim"), "dim")); }
};

// Nearest upsampling of a channels-last tensor by one whole factor for height and width:
// copies side by side along the channels, then two transposes (pool_shapes.hpp,
// upsample_plan.hpp); a constant input is upsampled by PyTorch at compile time.
class UpSampleNearest : public CommonOp<Operation, 0, kUpSampleNearest, LAYOUT_RELATE> {
public:
    using CommonOp::CommonOp;

    bool gen_shape() override {
        plan = shape_step::upsample(*this, input(0), to_int(item(attrs_, "scale_factor"), "scale_factor"));
        attrs_["concat_out_shape"] = to_list(plan.concat_out_shape);
        attrs_["permute1_out_shape"] = to_list(plan.permute1_out_shape);
        attrs_["permute2_out_shape"] = to_list(plan.permute2_out_shape);
        keep_channels_last(*this, "UpSampleNearest operator");
        return true;
    }

    void prepare_content() override {
        fold_channels_last(*this, [this](py::object x) {
            return import("torch").attr("nn").attr("functional").attr("interpolate")(
                x, py::arg("scale_factor") = item(attrs_, "scale_factor"), py::arg("mode") = "nearest");
        });
    }

    // A constant input (a parameter or a view of one) is read where its values lie, by the
    // stream key of them asked here.
    void update_weights() override { lower::claim_read_inputs(*this, lower::host_value_weights()); }
    void acquire_tmp_size() override { tmp_size = upsample::tmp_size(plan); }

    void write_op_cmd() override { commands::upsample(*this, input(0), plan); }

    upsample::Plan plan;
};

// One of Pad's amounts as a host field `name`, read and written.
template <class Cls, class Field>
void def_amount(Cls& cls, const char* name, Field field) {
    cls.def_property(name, [field](Pad& op) { return field(op); }, [field](Pad& op, int64_t v) { field(op) = v; });
}

}  // namespace

void bind_views(py::module_& m) {
    auto cls_Pad = op_class<Pad, Operation>(m, "Pad");
    def_common_constructor(cls_Pad);
    cls_Pad.def("get_layout_permute_dims", [](Operation& op) { return input_layout_permute_dims(op); });
    def_members(cls_Pad, {{"gen_shape", {}, "padding_size holds pairs for data of n <= 4 dimensions: entries 0 and 1 pad dimension -1, entries 2 and 3 dimension -2, and so on to entries 2n-2 and 2n-1 for dimension -n."}, {"prepare_content"}, {"write_op_cmd"}});
    cls_Pad.def_readwrite("cmd_op", &Pad::cmd_op);
    def_amount(cls_Pad, "_dim4_batch", [](Pad& op) -> int64_t& { return op.shape.record.dim4_batch; });
    def_amount(cls_Pad, "_pad_h0", [](Pad& op) -> int64_t& { return op.shape.record.pad_h0; });
    def_amount(cls_Pad, "_pad_h1", [](Pad& op) -> int64_t& { return op.shape.pad_h1; });
    def_amount(cls_Pad, "_pad_w0", [](Pad& op) -> int64_t& { return op.shape.record.pad_w0; });
    def_amount(cls_Pad, "_pad_w1", [](Pad& op) -> int64_t& { return op.shape.pad_w1; });
    def_amount(cls_Pad, "_pad_c0", [](Pad& op) -> int64_t& { return op.shape.record.pad_c0; });
    def_amount(cls_Pad, "_pad_c1", [](Pad& op) -> int64_t& { return op.shape.pad_c1; });
    def_request_record<host_array_view>(cls_Pad);
    auto cls_Reshape = op_class<Reshape, Operation>(m, "Reshape");
    def_common_constructor(cls_Reshape);
    def_members(cls_Reshape, {{"gen_shape"}, {"prepare_content"}, {"set_ref_info"}});
    auto cls_Squeeze = op_class<Squeeze, Operation>(m, "Squeeze");
    def_common_constructor(cls_Squeeze);
    def_members(cls_Squeeze, {{"gen_shape"}, {"prepare_content"}, {"set_ref_info"}});
    auto cls_UnSqueeze = op_class<UnSqueeze, Operation>(m, "UnSqueeze");
    def_common_constructor(cls_UnSqueeze);
    def_members(cls_UnSqueeze, {{"gen_shape"}, {"prepare_content"}, {"set_ref_info"}});
    auto cls_UpSampleNearest = op_class<UpSampleNearest, Operation>(m, "UpSampleNearest");
    def_common_constructor(cls_UpSampleNearest);
    def_members(cls_UpSampleNearest, {{"gen_shape"}, {"prepare_content"}, {"acquire_tmp_size"}, {"write_op_cmd"}});
}

}  // namespace npu::torch_ops

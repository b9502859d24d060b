// Permute: a reordering of its input's axes, from a permute or transpose node or inserted as
// a layout permute between a producer and a consumer whose data formats differ. It is a
// view of its input where only axes of length 1 move, a compile-time value where its input
// is one, and otherwise one Transpose command (a transpose per batch) or two through a
// temporary buffer (the H/W exchange). The axis arithmetic (permute_axes.hpp) and the value
// and view hooks (permute_hooks.hpp) are plain C++.
#include <algorithm>
#include <numeric>
#include <vector>

#include "bind_axes.hpp"
#include "lowering/command_frame.hpp"
#include "lowering/compile_context.hpp"
#include "host/request_record_host.hpp"
#include "lowering/request_record.hpp"
#include "lowering/bind_weights.hpp"
#include "bind_op_class.hpp"
#include "bind_ops.hpp"
#include "permute_axes.hpp"
#include "permute_hooks.hpp"
#include "lowering/stream_keys.hpp"

namespace npu::torch_ops {
namespace {

using permute::Axes;

constexpr char kPermute[] = "Permute";

py::tuple form_result(const permute::TransposeForm& form) {
    py::tuple counts(form.counts.size());
    for (size_t i = 0; i < form.counts.size(); ++i) counts[i] = py::int_(form.counts[i]);
    return py::make_tuple(form.applies, counts);
}

Operation& first_output(const Operation& op) {
    std::vector<Operation*> all = op.outputs();
    if (all.empty()) fail_index("list index out of range: " + op.name_ + " has no output operators");
    return *all[0];
}

bool is_layout_permute(const Operation& op) { return op.type_ == kPermute && op.layout_type == SPEC_FORBIDDEN; }

class Permute : public CommonOp<Operation, 0, kPermute, FORBIDDEN> {
public:
    using CommonOp::CommonOp;

    // ---- shape inference ----
    bool gen_shape() override {
        Operation& data = input(0);
        const Shape in_shape = data.held_dims();
        if (layout_type == SPEC_FORBIDDEN) {
            const LayoutDims chosen = layout_permute_dims();
            attrs_["dims"] = chosen.entry;
            record_layout(data.data_format == "NS" ? std::nullopt
                                                   : LayoutAxes(lower::inverse_axes(permutation_of(chosen.axes))));
            dims_ = permutation_for(chosen.axes, in_shape);
        } else {
            record_layout(std::nullopt);
            dims_ = permutation_for(item(attrs_, "dims"), in_shape);  // the converter's attribute
        }
        const Axes& perm = *dims_;
        const Shape out_shape = lower::permuted_shape(in_shape, perm);
        set_own_shape(out_shape);
        size_ = tensor_bytes(*this, out_shape);
        if (permute::transpose_omit(in_shape, perm)) {
            transpose_omit_ = true;
            return true;
        }
        const permute::TransposeForm per_batch = permute::transpose_2dim(perm, in_shape, out_shape);
        const permute::TransposeForm hwc = permute::transpose_hwc_2_whc(perm, in_shape);
        if (per_batch.applies) {
            counts.batch = per_batch.counts[0];
            counts.row = per_batch.counts[1];
            counts.col = per_batch.counts[2];
        } else if (hwc.applies) {
            counts = {hwc.counts[0], hwc.counts[1], hwc.counts[2], hwc.counts[3], true};
        } else {
            fail("[ERROR] " + name_ + " transpose " + list_text(in_shape) + " to " + list_text(out_shape) +
                 " is not supported");
        }
        permute::check_transpose_counts(name_, counts);
        return true;
    }

    // The axis list of a layout permute, typed, and as the host reads it: the producer's
    // layout is passed on as the very object its attribute map holds, any other is a new list.
    struct LayoutDims {
        LayoutAxes axes;
        py::object entry;
    };
    LayoutDims layout_permute_dims() {
        Operation& producer = input(0);
        const size_t rank = producer.held_dims().size();
        Operation& consumer = first_output(*this);
        LayoutAxes producer_axes = producer.layout_axes();  // read first: a producer without one is refused first
        permute::LayoutQuery q;
        q.producer_rank = rank;
        q.producer_format = producer.data_format;
        q.consumer_layout = consumer.layout_type;
        q.consumer_type = consumer.type_;
        q.consumer_name = consumer.name_;
        for (Operation* in : consumer.inputs())
            q.consumer_inputs.push_back({is_layout_permute(*in), in->type_, in->data_format, in->name_});
        auto operand_shapes = [&consumer]() {
            const std::optional<OperandPositions> positions = consumer.operand_positions();
            if (!positions) fail_attribute("[BUG] " + consumer.name_ + " has no operand positions");
            auto reported = [&](int position) {
                Operation& operand = consumer.input(static_cast<size_t>(position));
                return to_int_vector(item(operand.input(0).attrs_, "op_torch_shape"), "op_torch_shape");
            };
            return permute::OperandShapes{reported(positions->small), reported(positions->large)};
        };
        const permute::LayoutChoice choice = permute::choose_layout_axes(q, operand_shapes);
        Axes axes = choice.axes;
        switch (choice.kind) {
            case permute::LayoutChoice::ProducerAxes: return {std::move(producer_axes), producer.layout_entry()};
            case permute::LayoutChoice::SiblingInverse:
                axes = lower::inverse_axes(permutation_of(consumer.input(choice.sibling).layout_axes()));
                break;
            case permute::LayoutChoice::Fixed: break;
        }
        return {axes, to_list(axes)};
    }
    // The axis list of a layout permute, from its producer (input 0) and consumer (output 0).
    py::object get_layout_permute_dims() { return layout_permute_dims().entry; }

    // ---- compile-time value: the input's elements in the permuted order ----
    void prepare_content() override {
        if (!inputs_known(*this)) return;
        if (!dims_) fail("[BUG] " + name_ + " is not shaped yet");
        permute::prepare_content(*this, *dims_);
    }

    // ---- a permute that moves no data aliases its input ----
    void set_ref_info() override { permute::set_ref_info(*this, transpose_omit_); }

    // A constant input (a parameter or a view of one) is read where its values lie, by the
    // stream key of them asked here.
    void update_weights() override { lower::claim_read_inputs(*this, lower::host_value_weights()); }
    void acquire_tmp_size() override {
        if (counts.hw_exchange) tmp_size = lower::transpose_tmp_size(counts, own_dims());
    }

    // One transpose per batch, or the H/W exchange in two commands through the scratch;
    // `_cmd_attrs` keeps the last command's request.
    void write_op_cmd() override {
        if (lower::writes_nothing(*this)) return;
        const int64_t scratch = counts.hw_exchange ? lower::placed_address("DATA", tmp_addr) : 0;  // the exchange's alone
        std::vector<lower::TransposeStep> steps = lower::transpose_steps(
            counts, lower::HwSequence::ThroughScratch, lower::operand_address(*this, input(0)), lower::output_address(*this),
            scratch);
        lower::write_commands(*this, [&](lower::CommandRun& run, const lower::Settings& s) {
            lower::transposes(run, steps, name_, s);
        });
        lower::records::record(request_record, steps.back());
    }

    // The first axis list, in lexicographic order, that permutes `tensor1` into `tensor0`.
    py::list inference_attrs(py::object tensor0, py::object tensor1) const {
        py::module_ torch = import("torch");
        Axes candidate(static_cast<size_t>(tensor1.attr("dim")().cast<int64_t>()));
        std::iota(candidate.begin(), candidate.end(), 0);
        do {
            try {
                py::object permuted = tensor1.attr("permute")(*py::tuple(to_list(candidate)));
                if (py::bool_(torch.attr("all")(permuted.attr("eq")(tensor0)))) return to_list(candidate);
            } catch (const py::error_already_set&) {
                // an order the tensors cannot be compared in is no match
            }
        } while (std::next_permutation(candidate.begin(), candidate.end()));
        fail("[ERROR] Layout Permute operator " + name_ + ": dim attribute inference has failed");
    }

    lower::TransposePlan counts;
    std::optional<Axes> dims_;  // the permutation shape inference settled on
    bool transpose_omit_ = false;
};

}  // namespace

void bind_permute(py::module_& m) {
    auto cls = op_class<Permute, Operation>(m, "Permute");
    def_common_constructor(cls);
    cls.def("transpose_omit", [](Permute&, py::object shape, py::object dims) {
        return permute::transpose_omit(to_int_vector(shape, "shape dimension"), to_int_vector(dims, "axis"));
    }, py::arg("shape"), py::arg("dims"));
    cls.def("inference_attrs", &Permute::inference_attrs, py::arg("tensor0"), py::arg("tensor1"));
    cls.def("get_layout_permute_dims", &Permute::get_layout_permute_dims);
    cls.def("transpose_2dim", [](Permute&, py::object dims, py::object orig_shape, py::object permute_shape) {
        return form_result(permute::transpose_2dim(to_int_vector(dims, "axis"), to_int_vector(orig_shape, "shape dimension"),
                                                   to_int_vector(permute_shape, "shape dimension")));
    }, py::arg("dims"), py::arg("orig_shape"), py::arg("permute_shape"));
    cls.def("transpose_hwc_2_whc", [](Permute&, py::object dims, py::object data_op_shape) {
        return form_result(permute::transpose_hwc_2_whc(to_int_vector(dims, "axis"),
                                                        to_int_vector(data_op_shape, "shape dimension")));
    }, py::arg("dims"), py::arg("data_op_shape"));
    def_hooks(cls, {"gen_shape", "prepare_content", "set_ref_info", "write_op_cmd", "acquire_tmp_size"});

    cls.def_property("_batch", [](Permute& op) { return op.counts.batch; }, [](Permute& op, int64_t v) { op.counts.batch = v; });
    cls.def_property("_row", [](Permute& op) { return op.counts.row; }, [](Permute& op, int64_t v) { op.counts.row = v; });
    cls.def_property("_col", [](Permute& op) { return op.counts.col; }, [](Permute& op, int64_t v) { op.counts.col = v; });
    cls.def_property("_channel", [](Permute& op) { return op.counts.channel; },
                     [](Permute& op, int64_t v) { op.counts.channel = v; });
    cls.def_property("_transpose_hwc_2_whc", [](Permute& op) { return op.counts.hw_exchange; },
                     [](Permute& op, bool v) { op.counts.hw_exchange = v; });
    def_flag(cls, "_transpose_omit", &Permute::transpose_omit_);
    def_request_record<host_array_view>(cls);
}

}  // namespace npu::torch_ops

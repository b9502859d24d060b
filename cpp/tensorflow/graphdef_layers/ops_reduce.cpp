// Reductions: Sum and Mean, lowered to a chain of reduce passes (no axis: a copy); with
// constant inputs, numpy's value at compile time.
#include <algorithm>
#include <utility>

#include "attr_parsers.hpp"
#include "bind_family_support.hpp"
#include "compute_support.hpp"
#include "lowering/data_move.hpp"
#include "lowering/flops.hpp"
#include "lowering/reduction.hpp"

namespace npu::ops {
namespace {

// Reduces a tensor over axes that must be constant by the time shapes are computed. gen_shape
// normalises the axes, derives the output shape and stores a folded form of the problem in
// reduce_shape and reduce_indices. acquire_tmp_size and write_op_cmd both work from these two
// fields, so gen_shape has to come first. When both inputs are constant, prepare_content computes
// the result through numpy, and write_op_cmd then emits nothing. The type string supplied by the
// derived template selects the reduction on both paths.
class OpsReduceBase : public Operator {
public:
    using Operator::Operator;
    std::optional<bool> keep_dims;  // None until the node's attribute is read
    // The folded input shape and the axes within it, as gen_shape leaves them. Empty
    // reduce_indices mean that nothing is reduced, which write_op_cmd turns into a copy.
    Shape reduce_shape, reduce_indices;

    void parse_attrs() {
        reading_reported([&] { keep_dims = attr_bool(*this, "keep_dims"); });
    }

    bool gen_shape() override {
        if (!every_input_shaped(*this)) return false;
        if (input_count() != 2) fail("[ERROR] " + name_ + " Reduce input_ops error!");
        // The output shape depends on the axis values, so they have to be known here; the data
        // itself may still be a runtime tensor.
        if (!input(1).is_content_prepared()) fail("[ERROR] " + name_ + " Reduce input_ops[1] error!");
        const Shape& in = shape_of(*this, 0);
        if (in.size() > 4)
            fail("[ERROR] " + name_ + " Reduce shape " + ints_text(in) + " error, dim num greater than 4 is not supported");
        const Shape axes = normalised_axes(in);
        Shape out = in;
        // An attribute that was not read counts as false, so the reduced dimensions are dropped.
        if (keep_dims.value_or(false)) {
            // Input [2, 3, 4] over axes 0 and 2 becomes [1, 3, 1] here, and [3] in the other
            // branch.
            for (int64_t a : axes) out[static_cast<size_t>(a)] = 1;
        } else {
            // Erases from the highest axis down, so the positions still to be erased do not shift.
            // This relies on normalised_axes returning sorted axes without duplicates.
            for (auto it = axes.rbegin(); it != axes.rend(); ++it) out.erase(out.begin() + *it);
        }
        shape_ = out;
        size_ = checked_mul(shape_count(out), F16_BYTES);
        if (axes.empty()) {
            // Reducing over no axis is the identity: a copy of the input.
            reduce_shape.clear();
            reduce_indices.clear();
        } else {
            auto folded = lower::merge_shape(in, axes);
            reduce_shape = folded.first;
            // Stored in the reverse of merge_shape's order. Scratch sizing and lowering both take
            // the list exactly as it stands here, so the two agree on the order of the passes.
            reduce_indices.assign(folded.second.rbegin(), folded.second.rend());
        }
        return true;
    }

    void prepare_content() override {
        if (!inputs_prepared(*this)) return;
        py::object np = module_name("np");
        // The constant holds its values as a flat list; numpy needs the real dimensions back
        // before it can reduce over an axis.
        py::object data = np.attr("asarray")(input(0).value(), "float64").attr("reshape")(to_list(shape_of(*this, 0)));
        // The axes go in as the node gives them, since numpy counts negative axes from the end
        // itself.
        py::object result = calc_reduce(data, raw_axes(), type_);
        // Reducing over every axis yields a numpy scalar; asarray and ravel turn it into a
        // one-element array like any other result.
        py::array_t<double> flat = np.attr("asarray")(result, "float64").attr("ravel")();
        set_values(std::vector<double>(flat.data(), flat.data() + flat.size()));
        // From here on write_op_cmd returns at once, because the value already exists.
        is_content_prepared_ = is_resident_ = true;
    }

    // numpy's reduction of `data` over `axis_num` (one axis or a list of them).
    static py::object calc_reduce(py::object data, py::object axis_num, const std::string& calc_type) {
        py::object axes;
        // An empty list becomes an empty tuple, over which numpy reduces nothing. It does not
        // become None, which would reduce over every axis.
        if (PyList_Check(axis_num.ptr()) || PyTuple_Check(axis_num.ptr())) {
            py::list ints;
            for (py::handle a : axis_num) ints.append(py::int_(to_int(a, "axis")));
            axes = py::tuple(ints);
        } else {
            axes = py::int_(to_int(axis_num, "axis"));
        }
        const char* fn = nullptr;
        // Any and All use max and min: over zeros and ones the maximum is 1 as soon as one element
        // is, and the minimum is 1 only if all are. Python can call this function directly with
        // the types beyond Sum and Mean.
        if (calc_type == "Sum") fn = "sum";
        else if (calc_type == "Mean") fn = "mean";
        else if (calc_type == "Prod") fn = "prod";
        else if (calc_type == "Max" || calc_type == "Any") fn = "max";
        else if (calc_type == "Min" || calc_type == "All") fn = "min";
        else fail("[BUG] Reduce OP type error: " + calc_type);
        // keepdims is not passed on: prepare_content stores the values flat, and dimensions of
        // size 1 do not change their order.
        return module_name("np").attr(fn)(data, py::arg("axis") = axes);
    }

    // One Reduce pass per folded run of axes; each pass but the last leaves its result
    // behind the previous pass's room in scratch.
    void acquire_tmp_size() override { tmp_size = lower::reduction_tmp_size(reduce_shape, reduce_indices); }

    void write_op_cmd() override {
        if (is_content_prepared_ || ref_mode == RefMode::OptiValueRef) return;
        const int64_t data = lower::input_address(input(0)), out = lower::output_address(*this);
        const lower::Settings settings = lowering_settings(*this);
        lower::CommandRun run(cmd_addr);
        if (reduce_indices.empty()) {
            // Reducing over no axis is the identity: the input copied whole into the output.
            lower::CopyForm f = lower::whole_copy(data, out, shape_of(*this, 0));
            lower::copy(run, f, settings);
        } else {
            lower::Reduction r;
            r.reduce_type = type_;
            r.data_addr = data;
            r.out_addr = out;
            // The start of the scratch that acquire_tmp_size measured from the same reduce_shape
            // and reduce_indices; changing either field in between would make size and use
            // disagree.
            r.tmp_offset = tmp_addr;
            r.shape = reduce_shape;
            r.axes = reduce_indices;
            lower::reduction(run, r, settings);
        }
        store_run(*this, run);
    }

    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return lower::reduce_flops(shape_of(*this, 0), raw_axes_ints()); }

private:
    // The axis tensor's entries; a tensor with a 0 extent holds none (whatever value it carries).
    std::vector<int64_t> raw_axes_ints() {
        std::vector<int64_t> out;
        const auto& s = input(1).shape();
        // A scalar axis tensor has an empty shape and so no 0 extent: its single value is read
        // below.
        if (s && std::find(s->begin(), s->end(), 0) != s->end()) return out;
        for (double v : input(1).values()) out.push_back(static_cast<int64_t>(v));
        return out;
    }
    py::list raw_axes() { return to_list(raw_axes_ints()); }
    // The axes in ascending order, negative ones counted from the end; refused outside the rank.
    Shape normalised_axes(const Shape& in) {
        Shape axes;
        const int64_t rank = static_cast<int64_t>(in.size());
        for (int64_t a : raw_axes_ints()) {
            // With rank 4, axis -1 becomes 3, while -5 becomes -1 and is refused.
            const int64_t n = a < 0 ? a + rank : a;
            if (n < 0 || n >= rank)
                fail("[ERROR] " + name_ + " Reduce axis " + std::to_string(a) + " is outside the input's " +
                     std::to_string(rank) + " dimensions");
            // -1 and 3 name the same axis of a rank 4 input. Keeping both would make gen_shape
            // erase two dimensions for one.
            if (std::find(axes.begin(), axes.end(), n) == axes.end()) axes.push_back(n);
        }
        std::sort(axes.begin(), axes.end());
        return axes;
    }
};

template <const char* Type>
class Reduce : public OpsReduceBase {
public:
    Reduce(const OpArgs& args) : OpsReduceBase(args) {
        NPU_NPU_OP(2, Type);
        parse_attrs();
        is_resident_ = false;
        cmd_op = "Reduce";
    }
};

constexpr char SUM[] = "Sum", MEAN[] = "Mean";

const char* const SUM_DOC =
    "Computes the sum of elements across dimensions of a tensor.\n\n"
    "    With x = [[1, 1, 1], [1, 1, 1]]: over axis 0 it gives [2, 2, 2], over axis 1\n"
    "    [3, 3], over both 6.\n    ";
const char* const MEAN_DOC =
    "Computes the mean of elements across dimensions of a tensor.\n\n"
    "    With x = [[1., 1.], [2., 2.]]: over axis 0 it gives [1.5, 1.5], over axis 1\n"
    "    [1., 2.], over both 1.5.\n    ";

template <const char* Type>
void bind_reduce_op(py::module_& m, const char* name, const char* doc) {
    auto cls = op_class<Reduce<Type>, OpsReduceBase>(m, name, doc);
    def_constructor(cls);
    // The remaining hooks are inherited from the base class in Python.
    def_hooks(cls, {"get_weights_num", "get_flops"});
}

}  // namespace

void bind_reduce(py::module_& m) {
    auto base = op_class<OpsReduceBase, Operator>(m, "OpsReduceBase");
    base.def("_parse_attrs", &OpsReduceBase::parse_attrs);
    def_constructor(base);
    def_hooks(base, {"gen_shape"});
    // Static, so Python can call it without a node.
    base.def_static("calc_reduce", &OpsReduceBase::calc_reduce, py::arg("data"), py::arg("axis_num"),
                    py::arg("calc_type"));
    def_hooks(base, {"prepare_content", "acquire_tmp_size", "write_op_cmd", "get_weights_num", "get_flops"});
    def_optional(base, "_keep_dims", &OpsReduceBase::keep_dims);
    base.def_readwrite("_reduce_shape", &OpsReduceBase::reduce_shape);
    base.def_readwrite("_reduce_indices", &OpsReduceBase::reduce_indices);

    bind_reduce_op<SUM>(m, "OpsSum", SUM_DOC);
    bind_reduce_op<MEAN>(m, "OpsMean", MEAN_DOC);
}

}  // namespace npu::ops

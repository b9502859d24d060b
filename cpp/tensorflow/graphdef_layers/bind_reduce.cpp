// Reductions on the host: OpsReduceBase, OpsSum and OpsMean over the hook bodies of
// reduce.cpp, their node's attribute, the host names of their fields, and the host's own
// reduction with numpy (calc_reduce).
#include "attr_parsers.hpp"
#include "bind_family_support.hpp"
#include "lowering/stream_keys.hpp"
#include "reduce.hpp"

namespace npu::ops {
namespace {

class OpsReduceBase : public Operator, public ReduceFields {
public:
    using Operator::Operator;

    // Only the Reduce constructor calls this. The base inherits Operator's constructors unchanged,
    // so a bare OpsReduceBase reads nothing by itself.
    void parse_attrs() {
        reading_reported([&] { keep_dims = attr_bool(*this, "keep_dims"); });
    }
    bool gen_shape() override { return reduce_gen_shape(*this, *this); }
    // The kind of reduction is read from type_ at run time, so this one override serves sums and
    // means alike.
    void prepare_content() override { reduce_prepare_content(*this, type_); }
    void acquire_tmp_size() override { reduce_acquire_tmp_size(*this, *this); }
    // A constant input is read as its values lie, by its key.
    void update_weights() override { lower::claim_read_inputs(*this, graphdef_weights()); }
    void write_op_cmd() override { reduce_write_op_cmd(*this, *this); }
    int64_t get_weights_num() override { return 0; }
    int64_t get_flops() override { return reduce_op_flops(*this); }

    // numpy's reduction of `data` over `axis_num` (one axis or a list of them).
    static py::object calc_reduce(py::object data, py::object axis_num, const std::string& calc_type) {
        py::object axes;
        // numpy accepts a tuple of axes but not a list, so both forms end up as a tuple of ints:
        // [0, 1] becomes (0, 1). An empty list becomes (), which numpy takes as no axis at all,
        // not as all of them.
        if (PyList_Check(axis_num.ptr()) || PyTuple_Check(axis_num.ptr())) {
            py::list ints;
            for (py::handle a : axis_num) ints.append(py::int_(to_int(a, "axis")));
            axes = py::tuple(ints);
        } else {
            // A single axis stays a plain int, negative values included; numpy counts those from
            // the last dimension.
            axes = py::int_(to_int(axis_num, "axis"));
        }
        // fn is still null after the chain only for an unknown type, and that branch fails before
        // numpy is called.
        const char* fn = nullptr;
        // Any and All have no numpy function of their own here. On values 0 and 1 the maximum is
        // the logical or and the minimum the logical and. On other data the result is the extreme
        // value itself: "Any" over [0, 3] gives 3, not True.
        if (calc_type == "Sum") fn = "sum";
        else if (calc_type == "Mean") fn = "mean";
        else if (calc_type == "Prod") fn = "prod";
        else if (calc_type == "Max" || calc_type == "Any") fn = "max";
        else if (calc_type == "Min" || calc_type == "All") fn = "min";
        else fail("[BUG] Reduce OP type error: " + calc_type);
        // keepdims is not passed, so the reduced axes disappear whatever keep_dims holds: data of
        // shape [2, 3] over axis 1 comes back as [2].
        return module_name("np").attr(fn)(data, py::arg("axis") = axes);
    }
};

template <const char* Type>
class Reduce : public OpsReduceBase {
public:
    Reduce(const OpArgs& args) : OpsReduceBase(args) {
        NPU_NPU_OP(2, Type);
        // The attribute is read during construction, so keep_dims is in place before a later hook
        // such as gen_shape can ask for it.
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
    def_hooks(cls, {"get_weights_num", "get_flops"});
}

}  // namespace

void bind_reduce(py::module_& m) {
    // OpsSum and OpsMean name this class as their base, so it has to be bound ahead of them. They
    // also find `_parse_attrs` and calc_reduce through it.
    auto base = op_class<OpsReduceBase, Operator>(m, "OpsReduceBase");
    base.def("_parse_attrs", &OpsReduceBase::parse_attrs);
    def_constructor(base);
    def_hooks(base, {"gen_shape"});
    // As a static method it needs no operator: Python can call it on the class with just the data,
    // the axes and the type name.
    base.def_static("calc_reduce", &OpsReduceBase::calc_reduce, py::arg("data"), py::arg("axis_num"),
                    py::arg("calc_type"));
    def_hooks(base, {"prepare_content", "acquire_tmp_size", "update_weights", "write_op_cmd", "get_weights_num", "get_flops"});
    def_optional(base, "_keep_dims", &OpsReduceBase::keep_dims);
    base.def_readwrite("_reduce_shape", &OpsReduceBase::reduce_shape);
    base.def_readwrite("_reduce_indices", &OpsReduceBase::reduce_indices);

    bind_reduce_op<SUM>(m, "OpsSum", SUM_DOC);
    bind_reduce_op<MEAN>(m, "OpsMean", MEAN_DOC);
}

}  // namespace npu::ops

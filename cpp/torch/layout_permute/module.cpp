// npu_compiler.v120.layout_permute: the data formats of the PyTorch operators and the
// layout permutes between them. OpsDataFormatManager picks each operator's rule by its
// type, lets it decide, and records the permutes it asks for.
#include "bind_rules.hpp"
#include "host/python_host.hpp"

using namespace npu;
using namespace npu::layout;

namespace {

// The rule of each operator type the manager knows by name.
const std::pair<const char*, const char*> RULE_TABLE[] = {
    {"Placeholder", "PlaceholderInputsPermuteInsert"},
    {"Const", "ConstInputsPermuteInsert"},
    {"Conv2D", "Conv2dInputsPermuteInsert"},
    {"Conv2DBiasAdd", "Conv2dBiasAddInputsPermuteInsert"},
    {"Conv2DBiasAddRelu", "Conv2dBiasAddReluInputsPermuteInsert"},
    {"DepthwiseConv2D", "DepthwiseConv2dInputsPermuteInsert"},
    {"DepthwiseConv2DBiasAdd", "DepthwiseConv2dBiasAddInputsPermuteInsert"},
    {"DepthwiseConv2DBiasAddRelu", "DepthwiseConv2dBiasAddReluInputsPermuteInsert"},
    {"Relu", "ReluInputsPermuteInsert"},
    {"Sigmoid", "SigmoidInputsPermuteInsert"},
    {"Tanh", "TanhInputsPermuteInsert"},
    {"Permute", "PermuteInputsPermuteInsert"},
    {"Copy", "CopyInputsPermuteInsert"},
    {"Reshape", "ReshapeInputsPermuteInsert"},
    {"Flatten", "FlattenInputsPermuteInsert"},
    {"Squeeze", "SqueezeInputsPermuteInsert"},
    {"UnSqueeze", "UnSqueezeInputsPermuteInsert"},
    {"Linear", "LinearInputsPermuteInsert"},
    {"MatMul", "MatMulInputsPermuteInsert"},
    {"Concat", "ConcatInputsPermuteInsert"},
    {"ReduceSum", "ReduceSumInputsPermuteInsert"},
    {"FusedSlice", "FusedSliceInputsPermuteInsert"},
    {"Add", "AddInputsPermuteInsert"},
    {"Mul", "MulInputsPermuteInsert"},
    {"Sub", "SubInputsPermuteInsert"},
    {"Split", "SplitInputsPermuteInsert"},
    {"SubSplit", "SubSplitInputsPermuteInsert"},
};

// The operator types of the PyTorch operator classes that the rule table does not name,
// with the rule each takes: the convolutions that of a convolution with a bias,
// MatMulBiasAdd a three-position rule, Div the arithmetic rule, Fp16ToFp32 the Copy rule,
// and every other type of layout type LayoutRelate, LayoutIndependent or Forbidden the
// first-input rule (its first input decides; weights, slopes and constants get no permute).
const std::pair<const char*, const char*> ALIAS_TABLE[] = {
    {"Conv2d", "Conv2dBiasAddInputsPermuteInsert"},
    {"Conv1d", "Conv2dBiasAddInputsPermuteInsert"},
    {"TransposedConv2d", "Conv2dBiasAddInputsPermuteInsert"},
    {"DepthwiseConv2d", "DepthwiseConv2dBiasAddInputsPermuteInsert"},
    {"DepthwiseConv1d", "DepthwiseConv2dBiasAddInputsPermuteInsert"},
    {"MatMulBiasAdd", "Conv2dBiasAddInputsPermuteInsert"},
    {"Div", "AddInputsPermuteInsert"},
    {"Fp16ToFp32", "CopyInputsPermuteInsert"},
    {"MaxPool2d", "FirstInputPermuteInsert"},
    {"AvgPool2d", "FirstInputPermuteInsert"},
    {"AdaptiveAvgPool2d", "FirstInputPermuteInsert"},
    {"FusedBatchNorm", "FirstInputPermuteInsert"},
    {"UpSampleNearest", "FirstInputPermuteInsert"},
    {"ZerosLike", "FirstInputPermuteInsert"},
    {"Relu6", "FirstInputPermuteInsert"},
    {"PRelu", "FirstInputPermuteInsert"},
    {"Selu", "FirstInputPermuteInsert"},
    {"Silu", "FirstInputPermuteInsert"},
    {"HardTanh", "FirstInputPermuteInsert"},
    {"Pad", "FirstInputPermuteInsert"},
    {"ReduceMean", "FirstInputPermuteInsert"},
    {"Pow", "FirstInputPermuteInsert"},
    {"Exp", "FirstInputPermuteInsert"},
    {"Log", "FirstInputPermuteInsert"},
    {"Sqrt", "FirstInputPermuteInsert"},
    {"Square", "FirstInputPermuteInsert"},
    {"Reciprocal", "FirstInputPermuteInsert"},
    {"Neg", "FirstInputPermuteInsert"},
    {"Rsqrt", "FirstInputPermuteInsert"},
    {"Abs", "FirstInputPermuteInsert"},
    {"Select", "FirstInputPermuteInsert"},
    {"SubGru", "FirstInputPermuteInsert"},
    {"Gru", "FirstInputPermuteInsert"},
};

// N is deduced from the array passed by reference, so a row added to either table is picked up
// with no count to keep in step.
template <size_t N>
py::dict rule_table(py::module_& m, const std::pair<const char*, const char*> (&rows)[N]) {
    py::dict table;
    // The rule's name is resolved to the class object here, while the module is being set up. A
    // row naming a rule that m does not hold raises at import, not when an operator of that type
    // turns up.
    for (const auto& [type, rule] : rows) table[type] = m.attr(rule);
    return table;
}

// The class takes its two maps and its package list from ns, so all three are class attributes
// that the class methods reach through cls; no instance of the manager is needed.
void bind_manager(py::module_& m) {
    py::dict ns;
    ns["ops_inputs_permute_insert_map"] = rule_table(m, RULE_TABLE);
    // One list belongs to the class: the packages of successive calls gather in it in call order,
    // and grouping_permute_ops reads whatever has gathered so far.
    ns["all_permute_packages"] = py::list();
    ns["ops_inputs_permute_insert_alias_map"] = rule_table(m, ALIAS_TABLE);
    py::object cls = make_class(m, "OpsDataFormatManager", ns, nullptr);

    // The lambda holds m by value, which keeps its own reference to the module; the parameter m is
    // gone by the time Python calls the method.
    def_classmethod(cls, "get_permute_insert_info", [m](py::object cls, py::object op_instance, py::object outputs) {
        py::str op_type(torch_ops::operation_of(op_instance).type_);
        py::object rule_class = cls.attr("ops_inputs_permute_insert_map").attr("get")(op_type);
        // The lookup is by exact spelling and the named table goes first: "Conv2D" finds
        // Conv2dInputsPermuteInsert there, while "Conv2d" misses it and takes
        // Conv2dBiasAddInputsPermuteInsert from the aliases. A type in neither table gets the
        // UnsupportOpInputsPermuteInsert rule, so rule_class is a class from here on.
        if (rule_class.is_none()) rule_class = cls.attr("ops_inputs_permute_insert_alias_map").attr("get")(op_type);
        if (rule_class.is_none()) rule_class = m.attr("UnsupportOpInputsPermuteInsert");
        py::object rule = rule_class(op_instance);
        // The rule decides first, and its inputs_permute_info is read only afterwards, to be
        // packed and returned.
        rule.attr("gen_permute_insert_info")(outputs);
        return cls.attr("pack_permute_info")(rule.attr("inputs_permute_info"));
    }, py::arg("op_instance"), py::arg("outputs"));
    // Appends one package for each record whose whether_insert is true and hands the mapping back
    // unchanged, so the caller still sees the inputs that need no permute.
    def_classmethod(cls, "pack_permute_info", [](py::object cls, py::object op_inputs_permute_info) {
        // py::list shares the class's own list as long as the attribute is a Python list; any
        // other sequence would be copied by the conversion, and the appends below would not reach
        // the class.
        py::list packages = cls.attr("all_permute_packages");
        for (py::handle input_op_name : op_inputs_permute_info) {
            py::object record = op_inputs_permute_info[input_op_name];
            if (!py::bool_(item(record, "whether_insert"))) continue;
            py::dict package;
            package["input_op_name"] = input_op_name;
            package["permute_op_name"] = item(record, "permute_op_name");
            packages.append(package);
        }
        return op_inputs_permute_info;
    }, py::arg("op_inputs_permute_info"));
    // Builds a new dict at each call and leaves the packages as they are. Packages (a, p1), (b,
    // p2), (a, p3) give {a: [p1, p3], b: [p2]}, with inputs and permutes in the order they were
    // recorded.
    def_classmethod(cls, "grouping_permute_ops", [](py::object cls) {
        py::dict groups;
        for (py::handle package : cls.attr("all_permute_packages")) {
            py::object key = item(package, "input_op_name");
            if (!groups.contains(key)) groups[key] = py::list();
            groups[key].attr("append")(item(package, "permute_op_name"));
        }
        return groups;
    });
}

}  // namespace

// bind_rules has to run first: bind_manager looks the rule classes up as attributes of m.
NPU_MODULE(layout_permute, m) {
    m.doc() = "Data formats of the PyTorch operators and the layout permutes between them.";
    bind_rules(m);
    bind_manager(m);
}

#include "factory.hpp"

#include "host/hardware_limits_host.hpp"

#include <string>
#include <vector>

namespace npu::ops {
namespace {

// Support notes; a note of several lines joins them with one line feed.
const char* const N1 = "第2个参数数值必须编译时确定";
const char* const N2 = "第1个参数的Batch必须小于{batch+1}";
const char* const N3 =
    "第2个参数（权重）数值必须编译时确定\n"
    "第1个参数的Batch必须小于{batch+1}\n"
    "数据格式只支持NHWC\n"
    "input channel为1时，只支持VALID，卷积核H*W<={depthwise_taps}，H<={depthwise_side}，W<={depthwise_side}，stride<={depthwise_stride}\n"
    "input channel不为1时，卷积核H<={conv_side}，W<={conv_side}，stride<={conv_stride}";
const char* const N4 =
    "第2个参数（权重）数值必须编译时确定\n"
    "第1个参数的Batch必须小于{batch+1}\n"
    "数据格式只支持NHWC\n"
    "卷积核H*W<={depthwise_taps}，H<={depthwise_side}，W<={depthwise_side}，stride<={depthwise_stride}";
const char* const N5 =
    "第2个参数数值必须编译时确定\n"
    "只支持二维转置或可以当成二维转置的操作";
const char* const N6 = "维度信息必须编译时确定";
const char* const N7 =
    "数据格式只支持NHWC\n"
    "池化窗口H和W范围必须是1-{pool_side}\n"
    "池化窗口H和W不能都是1\n"
    "池化窗口H和stride_h必须相同，池化窗口W和stride_w必须相同";
const char* const N8 =
    "第2个参数（指数）数值必须编译时确定\n"
    "第1个参数（数据）必须大于0";
const char* const N9 = "只支持转成卷积dilation>1的情况";
const char* const N10 = "两个输入Tensor必须shape一致";

struct Entry {
    const char* type;
    const char* cls;
    bool is_tf_op;
    const char* note;
};

// In table order: the graph operation types, then the types only the compiler creates.
const Entry ENTRIES[] = {
    {"Placeholder", "OpsPlaceholder", true, ""},
    {"Const", "OpsConst", true, ""},
    {"Identity", "OpsIdentity", true, ""},
    {"Reshape", "OpsReshape", true, N1},
    {"Squeeze", "OpsSqueeze", true, ""},
    {"ExpandDims", "OpsExpandDims", true, N1},
    {"MatMul", "OpsMatMul", true, N2},
    {"BatchMatMulV2", "OpsBatchMatMulV2", true, N2},
    {"Conv2D", "OpsConv2D", true, N3},
    {"DepthwiseConv2dNative", "OpsDepthwiseConv2dNative", true, N4},
    {"Transpose", "OpsTranspose", true, N5},
    {"Add", "OpsAdd", true, ""},
    {"AddV2", "OpsAddV2", true, ""},
    {"Sub", "OpsSub", true, ""},
    {"Mul", "OpsMul", true, ""},
    {"Div", "OpsDiv", true, ""},
    {"RealDiv", "OpsDiv", true, ""},
    {"BiasAdd", "OpsBiasAdd", true, ""},
    {"Relu", "OpsRelu", true, ""},
    {"Relu6", "OpsRelu6", true, ""},
    {"Selu", "OpsSelu", true, ""},
    {"Sigmoid", "OpsSigmoid", true, ""},
    {"Tanh", "OpsTanh", true, ""},
    {"Concat", "OpsConcat", true, N6},
    {"ConcatV2", "OpsConcatV2", true, N6},
    {"StridedSlice", "OpsStridedSlice", true, N6},
    {"Slice", "OpsSlice", true, N6},
    {"Sum", "OpsSum", true, N6},
    {"Mean", "OpsMean", true, N6},
    {"MaxPool", "OpsMaxPool", true, N7},
    {"AvgPool", "OpsAvgPool", true, N7},
    {"Log", "OpsLog", true, ""},
    {"Exp", "OpsExp", true, ""},
    {"Pow", "OpsPow", true, N8},
    {"Shape", "OpsShape", true, ""},
    {"Square", "OpsSquare", true, ""},
    {"Sqrt", "OpsSqrt", true, ""},
    {"Reciprocal", "OpsReciprocal", true, ""},
    {"Neg", "OpsNeg", true, ""},
    {"Rsqrt", "OpsRsqrt", true, ""},
    {"Split", "OpsSplit", true, ""},
    {"Pack", "OpsPack", true, ""},
    {"FusedBatchNorm", "OpsFusedBatchNorm", true, ""},
    {"FusedBatchNormV2", "OpsFusedBatchNorm", true, ""},
    {"FusedBatchNormV3", "OpsFusedBatchNorm", true, ""},
    {"SpaceToBatchND", "OpsSpaceToBatchND", true, N9},
    {"BatchToSpaceND", "OpsBatchToSpaceND", true, N9},
    {"Pad", "OpsPad", true, ""},
    {"SquaredDifference", "OpsSquaredDifference", true, N10},
    {"SubSplit", "OpsSubSplit", false, ""},
    {"Fp16ToFp32", "OpsFp16ToFp32", false, ""},
    {"Copy", "OpsCopy", false, ""},
    {"Abs", "OpsAbs", true, ""},
    {"MatMulBiasAdd", "OpsMatMulBiasAdd", false, ""},
    {"Conv2DBiasAdd", "OpsConv2DBiasAdd", false, ""},
    {"DepthwiseConv2dBiasAdd", "OpsDepthwiseConv2dBiasAdd", false, ""},
    {"Conv2DBiasAddRelu", "OpsConv2DBiasAddRelu", false, ""},
    {"DepthwiseConv2dBiasAddRelu", "OpsDepthwiseConv2dBiasAddRelu", false, ""},
    {"ExpTemp", "OpsExpTemp", false, ""},
    {"SeluNeg", "OpsSeluNeg", false, ""},
};

const char* const TYPE_COLUMN = "VAND_OPS (TENSORFLOW)";
const char* const NOTE_COLUMN = "NOTE";
const char* const NOTES_FILE = "vand_op_info.yaml";

// The graph operation types of the table, in table order ("is_tf_op" is True itself).
std::vector<py::object> graph_types(py::handle ops_map) {
    std::vector<py::object> keys;
    for (auto item : py::reinterpret_borrow<py::dict>(ops_map))
        if (item.second[py::str("is_tf_op")].ptr() == Py_True) keys.push_back(py::reinterpret_borrow<py::object>(item.first));
    return keys;
}

py::object note_of(py::handle ops_map, py::handle key) { return ops_map[key][py::str("note")]; }

}  // namespace

void bind_factory(py::module_& m) {
    limits::bind_table(m);  // the engines' limits the shape hooks and the notes state

    py::dict ops_map;
    for (const Entry& e : ENTRIES) {
        py::dict entry;
        entry["obj"] = m.attr(e.cls);
        entry["is_tf_op"] = py::bool_(e.is_tf_op);
        entry["note"] = py::str(limits::with_limits(e.note));
        ops_map[e.type] = entry;
    }
    py::dict ns;
    ns["OPS_MAP"] = ops_map;
    py::object cls = make_class(m, "OpsFactory", ns, nullptr);

    def_classmethod(cls, "get_op_by_type", [](py::object cls, py::object op_type) -> py::object {
        py::object entry = cls.attr("OPS_MAP").attr("get")(op_type);
        if (entry.is_none()) return py::none();
        return entry[py::str("obj")];
    }, py::arg("op_type"));

    def_classmethod(cls, "get_ops_note", [m](py::object cls) {
        py::object ops_map = cls.attr("OPS_MAP");
        py::object table = m.attr("PrettyTable")();
        table.attr("field_names") = py::make_tuple(TYPE_COLUMN, NOTE_COLUMN);
        for (const py::object& key : graph_types(ops_map)) table.attr("add_row")(py::make_tuple(key, note_of(ops_map, key)));
        table.attr("align")[py::str(TYPE_COLUMN)] = "l";
        table.attr("align")[py::str(NOTE_COLUMN)] = "l";
        table.attr("sortby") = TYPE_COLUMN;
        return table;
    });

    def_classmethod(cls, "dump_graphdef_layers", [](py::object cls) {
        py::module_ yaml = import("yaml");
        py::object ops_map = cls.attr("OPS_MAP");
        py::dict notes;
        for (const py::object& key : graph_types(ops_map)) notes[key] = note_of(ops_map, key);
        py::object file = import("builtins").attr("open")(NOTES_FILE, "w");
        try {
            yaml.attr("safe_dump")(notes, file);
        } catch (...) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
    });
}

}  // namespace npu::ops

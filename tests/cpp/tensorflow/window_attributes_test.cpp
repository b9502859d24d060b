// The window attributes of convolutions and poolings as TensorFlow's shape rules take
// them, and the element type of an input whose type attribute the node leaves to its
// default: each refused in one line naming the node, the attribute and what it must hold.
#include <string>
#include <vector>

#include "tensorflow/graphdef_driver/graph_validation.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::graphdef_driver::validation;

namespace {

// Builds small node lists by hand and checks which ones the graph validation takes and which it
// refuses. Window nodes start from valid attributes that a case overrides, then go through
// check_window_attributes. The later tests pair nodes with hand-made operator signatures and go
// through check_signatures, which compares input types, list lengths and output counts. A refusal
// must be an Assertion error whose message contains the expected text, so many cases give only a
// fragment of the line.
AttrDecl ints(const std::string& name, std::vector<int64_t> values) {
    AttrDecl a;
    a.name = name;
    a.kind = "list";
    // An empty list names no element field, since there is no element to tell its kind.
    a.list_field = values.empty() ? "" : "i";
    // The size is taken before the values are moved out on the next line; afterwards it could no
    // longer be relied on.
    a.list_size = static_cast<int64_t>(values.size());
    a.ints = std::move(values);
    return a;
}

AttrDecl text(const std::string& name, const std::string& s) {
    AttrDecl a;
    a.name = name;
    a.kind = "s";
    a.s = s;
    return a;
}

// The number is TensorFlow's data type: 1 is float32, 3 is int32 and 9 is int64.
AttrDecl type(const std::string& name, int t) {
    AttrDecl a;
    a.name = name;
    a.kind = "type";
    a.types = {t};
    return a;
}

// A node that passes the window check unless `attrs` changes it, so a refusal comes from the
// attribute under test.
GraphNode window_node(const std::string& op, std::vector<AttrDecl> attrs) {
    GraphNode n{"y", op, "", {"x"}, {}, {}, {}};
    n.attrs = {ints("strides", {1, 1, 1, 1}), text("padding", "SAME")};
    // Only the poolings have a window size attribute; a convolution takes its window from its
    // filter.
    if (op == "MaxPool" || op == "AvgPool") n.attrs.push_back(ints("ksize", {1, 2, 2, 1}));
    for (AttrDecl& a : attrs) {
        bool replaced = false;
        // An attribute of the same name is overwritten in place, so the node never carries both
        // the default and the case's value; one with a new name is appended.
        for (AttrDecl& b : n.attrs)
            if (b.name == a.name) b = a, replaced = true;
        if (!replaced) n.attrs.push_back(a);
    }
    return n;
}

// Sets only the name and kind. Whether the attribute is required, its default and its minimum are
// for the caller to add.
AttrSignature attr_signature(const std::string& name, const std::string& kind) {
    AttrSignature s;
    s.name = name;
    s.kind = kind;
    return s;
}

}  // namespace

TEST_CASE("window attributes: four entries in the data format, each at least 1") {
    const std::string head = "[ERROR] node 'y' (Conv2D): attribute ";
    struct Case {
        const char* op;
        std::vector<AttrDecl> attrs;
        std::string line;  // "" : taken
    };
    // The position of an entry names its dimension through data_format, NHWC where the node has
    // none. Entry 2 is therefore W in {1, 1, -1, 1}, but H once the format is NCHW. A wrong length
    // is reported as a count, with no dimension named.
    const std::vector<Case> cases = {
        {"Conv2D", {}, ""},
        {"Conv2D", {ints("strides", {1, 2, 2, 1, 100000})},
         head + "'strides' holds 5 values, where it must hold 4, one for each dimension of NHWC"},
        {"Conv2D", {ints("strides", {1, 2, 2})}, head + "'strides' holds 3 values, where it must hold 4"},
        {"Conv2D", {ints("dilations", {1, 1, -1, 1})}, head + "'dilations' holds -1 for W, where it must hold at least 1"},
        {"Conv2D", {ints("dilations", {1, 1, 0, 1}), text("data_format", "NCHW")},
         head + "'dilations' holds 0 for H, where it must hold at least 1"},
        {"Conv2D", {ints("dilations", std::vector<int64_t>(8, 1))}, head + "'dilations' holds 8 values"},
        {"DepthwiseConv2dNative", {ints("strides", {1, 0, 1, 1})}, "'strides' holds 0 for H"},
        {"Conv2DBackpropInput", {ints("strides", {1, 1, 1, 1, 1})}, "'strides' holds 5 values"},
        {"MaxPool", {ints("ksize", {1, 2, 0, 1})}, "[ERROR] node 'y' (MaxPool): attribute 'ksize' holds 0 for W"},
        {"AvgPool", {ints("ksize", {1, 2, 2, 1, 1})}, "[ERROR] node 'y' (AvgPool): attribute 'ksize' holds 5 values"},
        {"AvgPool", {ints("strides", {1, 1, 1, 0}), text("data_format", "NCHW")}, "'strides' holds 0 for W"},
        // a type the check does not know keeps its lists
        {"Transpose", {ints("strides", {1, 1, 1})}, ""},
    };
    for (const Case& c : cases) {
        CAPTURE(c.line);
        const std::vector<GraphNode> nodes{window_node(c.op, c.attrs)};
        // The empty line marks a node that must pass. It needs its own branch, because an empty
        // fragment would be found in any message.
        if (c.line.empty()) CHECK_NOTHROW(check_window_attributes(nodes));
        else CHECK_FAILS_WITH(check_window_attributes(nodes), ErrorKind::Assertion, c.line);
    }
}

TEST_CASE("explicit paddings: none unless padding is EXPLICIT, then a pair per dimension, only H and W") {
    const std::string head = "[ERROR] node 'y' (MaxPool): attribute 'explicit_paddings' holds ";
    struct Case {
        std::string padding;
        std::vector<int64_t> pads;
        std::string format, line;
    };
    // Pads come in pairs, before and after, in the order of the format: entry i belongs to
    // dimension i / 2, and an odd i is the "after" side. In {0, 0, 1, -1, ...} the -1 is entry 3,
    // so it lies after H in NHWC. In the NCHW case {0, 0, 1, 0, ...} the 1 is entry 2, so it lies
    // before C.
    const std::vector<Case> cases = {
        {"SAME", {}, "NHWC", ""},
        {"EXPLICIT", {0, 0, 1, 2, 3, 4, 0, 0}, "NHWC", ""},
        {"EXPLICIT", {0, 0, 0, 0, 1, 2, 3, 4}, "NCHW", ""},
        {"SAME", {0, 0, 0, 0, 0, 0, 0, 0}, "NHWC",
         head + "8 values with padding 'SAME', where it must be empty unless padding is 'EXPLICIT'"},
        {"VALID", {0, 0}, "NHWC", head + "2 values with padding 'VALID'"},
        {"EXPLICIT", {}, "NHWC", head + "0 values, where with padding 'EXPLICIT' it must hold 8, a pair for each "
                                        "dimension of NHWC"},
        {"EXPLICIT", {0, 0, 1, 1, 1, 1, 0}, "NHWC", head + "7 values"},
        {"EXPLICIT", {0, 0, 1, -1, 1, 1, 0, 0}, "NHWC", head + "-1 after H, where it must hold at least 0"},
        {"EXPLICIT", {0, 0, 1, 1, 1, 1, 0, 2}, "NHWC", head + "2 after C, where it must hold 0: only H and W are padded"},
        {"EXPLICIT", {0, 0, 1, 0, 1, 1, 1, 1}, "NCHW", head + "1 before C"},
        {"EXPLICIT", {3, 0, 1, 1, 1, 1, 0, 0}, "NHWC", head + "3 before N"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.line);
        // The padding replaces the default SAME, while the other two attributes are added. With no
        // pads the attribute is still present as an empty list, which SAME accepts and EXPLICIT
        // refuses.
        const std::vector<GraphNode> nodes{window_node(
            "MaxPool", {text("padding", c.padding), ints("explicit_paddings", c.pads), text("data_format", c.format)})};
        if (c.line.empty()) CHECK_NOTHROW(check_window_attributes(nodes));
        else CHECK_FAILS_WITH(check_window_attributes(nodes), ErrorKind::Assertion, c.line);
    }
}

TEST_CASE("an input's element type by the signature's default where the node lacks the type attribute") {
    // Sum(input: T, reduction_indices: Tidx), Tidx int32 unless the node says otherwise
    OpSignature sum;
    // A type of 0 leaves the element type to the attribute named next to it, so the first input
    // follows T and the second Tidx.
    sum.inputs = {ArgSignature{0, "T", "", "", true}, ArgSignature{0, "Tidx", "", "", true}};
    sum.outputs = {ArgSignature{0, "T", "", "", true}};
    AttrSignature t = attr_signature("T", "type");
    t.required = true;
    AttrSignature tidx = attr_signature("Tidx", "type");
    // The default is int32, used when a node has no Tidx of its own.
    tidx.default_type = 3;
    sum.attrs = {t, tidx};
    OpSignature konst;
    konst.outputs = {ArgSignature{0, "dtype", "", "", true}};
    AttrSignature dtype = attr_signature("dtype", "type");
    dtype.required = true;
    konst.attrs = {dtype};
    const std::map<std::string, OpSignature> signatures{{"Sum", sum}, {"Const", konst}};

    // `index_type` is what Const_1 gives, and `with_tidx` makes the Sum node ask for int64 (9)
    // instead of the default. T stays float32 in both forms, so only input 1 can disagree.
    auto graph = [](int index_type, bool with_tidx) {
        GraphNode x{"x", "Const", "", {}, {type("dtype", 1)}, {}, {}};
        GraphNode i{"Const_1", "Const", "", {}, {type("dtype", index_type)}, {}, {}};
        GraphNode y{"y", "Sum", "", {"x", "Const_1"}, {type("T", 1)}, {}, {}};
        if (with_tidx) y.attrs.push_back(type("Tidx", 9));
        return std::vector<GraphNode>{x, i, y};
    };
    CHECK_NOTHROW(check_signatures(graph(3, false), signatures));
    // Without Tidx the default asks for int32, but the constant gives float32.
    CHECK_FAILS_WITH(check_signatures(graph(1, false), signatures), ErrorKind::Assertion,
                     "[ERROR] node 'y' (Sum) takes tf.int32 as input 1 but 'Const_1' gives tf.float32");
    // the node's own attribute over the default
    CHECK_NOTHROW(check_signatures(graph(9, true), signatures));
    // An int32 index would suit the default, so this refusal shows that the node's int64 is the
    // one compared.
    CHECK_FAILS_WITH(check_signatures(graph(3, true), signatures), ErrorKind::Assertion,
                     "takes tf.int64 as input 1 but 'Const_1' gives tf.int32");
}

TEST_CASE("a list shorter than the signature's least length") {
    OpSignature pool;
    // Here the input's type is fixed as float32, with no attribute to look up.
    pool.inputs = {ArgSignature{1, "", "", "", true}};
    AttrSignature ksize = attr_signature("ksize", "list(int)");
    ksize.required = true;
    // The minimum comes with a flag of its own, set here together with the least length of 4.
    ksize.has_minimum = true;
    ksize.minimum = 4;
    pool.attrs = {ksize};
    // Placeholder has no entry in the signatures passed below, and the last check still succeeds,
    // so a node type without a signature is not refused for that.
    GraphNode x{"x", "Placeholder", "", {}, {}, {}, {}};
    GraphNode y{"y", "Pool", "", {"x"}, {ints("ksize", {1, 2, 2})}, {}, {}};
    CHECK_FAILS_WITH(check_signatures({x, y}, {{"Pool", pool}}), ErrorKind::Assertion,
                     "[ERROR] node 'y' (Pool): attribute 'ksize' holds 3 values, fewer than the least Pool takes, 4");
    // Four values meet the minimum exactly, so the bound is inclusive.
    y.attrs = {ints("ksize", {1, 2, 2, 1})};
    CHECK_NOTHROW(check_signatures({x, y}, {{"Pool", pool}}));
}

TEST_CASE("an _output_shapes attribute gives a shape for each output of the node at least") {
    // Split(split_dim, value: T) -> num_split outputs of T
    OpSignature split;
    // The split dimension is always int32, and the value's type follows T.
    split.inputs = {ArgSignature{3, "", "", "", true}, ArgSignature{0, "T", "", "", true}};
    // One declared output stands for num_split of them, so the node's output count has to be read
    // from its attribute.
    split.outputs = {ArgSignature{0, "T", "num_split", "", false}};
    AttrSignature t = attr_signature("T", "type");
    t.required = true;
    AttrSignature n = attr_signature("num_split", "int");
    n.required = true;
    split.attrs = {t, n};
    OpSignature konst;
    konst.outputs = {ArgSignature{0, "dtype", "", "", true}};
    konst.attrs = {attr_signature("dtype", "type")};
    const std::map<std::string, OpSignature> signatures{{"Split", split}, {"Const", konst}};
    // `shapes` is how many entries the list claims and `field` is the kind of its entries. Only
    // the count is filled in, with no shapes behind it.
    auto graph = [](int64_t shapes, const char* field) {
        AttrDecl listed;
        listed.name = "_output_shapes";
        listed.kind = "list";
        listed.list_field = shapes ? field : "";
        listed.list_size = shapes;
        AttrDecl splits;
        splits.name = "num_split";
        splits.kind = "i";
        // Three outputs, the number that the lists of shapes are measured against.
        splits.i = 3;
        GraphNode axis{"axis", "Const", "", {}, {type("dtype", 3)}, {}, {}};
        GraphNode x{"x", "Const", "", {}, {type("dtype", 1)}, {}, {}};
        GraphNode y{"y", "Split", "", {"axis", "x"}, {type("T", 1), splits, listed}, {}, {}};
        return std::vector<GraphNode>{axis, x, y};
    };
    // Exactly one shape per output is the smallest list that passes.
    CHECK_NOTHROW(check_signatures(graph(3, "shape"), signatures));
    CHECK_NOTHROW(check_signatures(graph(4, "shape"), signatures));  // shapes past the outputs pass, as TensorFlow's
    CHECK_NOTHROW(check_signatures(graph(1, "i"), signatures));      // no list of shapes: not read as one
    CHECK_FAILS_WITH(check_signatures(graph(2, "shape"), signatures), ErrorKind::Assertion,
                     "[ERROR] node 'y' (Split) has 3 outputs, but its attribute '_output_shapes' gives shapes for 2 "
                     "(TensorFlow's import refuses a graph whose _output_shapes disagrees with it)");
    // An empty list names no field, yet it is refused as too short, unlike the list of integers
    // above, which is passed over.
    CHECK_FAILS_WITH(check_signatures(graph(0, "shape"), signatures), ErrorKind::Assertion,
                     "gives shapes for 0");
}

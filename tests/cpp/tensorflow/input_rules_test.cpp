// The inputs of a graph's operations where the graph declares them (Consts, Placeholders,
// through Identity nodes; the rank of a Shape's, a Rank's or a Size's output) against the rules of TensorFlow's shape functions, and the loop
// Merges of a while loop: each refused in one line naming the node, the input and the rule.
#include <string>
#include <vector>

#include "tensorflow/graphdef_driver/graph_validation.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::graphdef_driver::validation;

namespace {

// An empty `dims` alone is a scalar, shape []. `unknown_rank` has to be set for a placeholder
// whose rank is not known, and the rank rules then let it pass. A dimension of -1 is one whose
// size is unknown.
GraphNode placeholder(const std::string& name, std::vector<int64_t> dims, bool unknown_rank = false) {
    GraphNode n{name, "Placeholder", "", {}, {}, {}, {}};
    ShapeDecl s;
    s.attr = "shape";
    s.unknown_rank = unknown_rank;
    s.dims = std::move(dims);
    n.shapes.push_back(s);
    return n;
}

// An int32 Const of the shape `dims` holding `values`.
GraphNode int_const(const std::string& name, std::vector<int64_t> dims, std::vector<int64_t> values) {
    GraphNode n{name, "Const", "", {}, {}, {}, {}};
    TensorDecl t;
    t.attr = "value";
    t.dtype = 3;
    t.shape.attr = "value";
    // The shape is kept apart from the values and nothing here compares their counts, so the same
    // four values can be declared as [2, 2], [4, 1] or [1, 4].
    t.shape.dims = std::move(dims);
    t.ints_read = true;
    t.ints = std::move(values);
    n.tensors.push_back(t);
    return n;
}

// The node declares no shape of its own, so what the checks know of its output has to come from
// its type and its inputs. Inputs are written as in a GraphDef: "name" or "name:0" for the first
// output, "name:1" for the second, "^name" for a control input.
GraphNode op(const std::string& name, const std::string& type, std::vector<std::string> inputs) {
    return GraphNode{name, type, "", std::move(inputs), {}, {}, {}};
}

// A StridedSlice whose entries add axes where `new_axis` has bits and shrink where `shrink` has.
GraphNode shrunk(const std::string& name, std::vector<std::string> inputs, int64_t new_axis = 0, int64_t shrink = 1) {
    // Both masks have one bit for each slice entry. The defaults add no axis and shrink entry 0; a
    // `new_axis` of 2 sets the bit of entry 1, and a `shrink` of 31 sets those of entries 0 to 4.
    GraphNode n = op(name, "StridedSlice", std::move(inputs));
    AttrDecl a;
    a.kind = "i";
    a.name = "new_axis_mask";
    a.i = new_axis;
    n.attrs.push_back(a);
    a.name = "shrink_axis_mask";
    a.i = shrink;
    n.attrs.push_back(a);
    return n;
}

}  // namespace

// Each row is a small graph passed whole to check_input_rules. The check follows Identity nodes
// back to a declaration and stops at a computed node: the same [2, 1] axes are refused through two
// Identity nodes and taken through a Relu. An input may name a node the graph lacks, as "h" and
// "f" of the TensorArrayReadV3 do; it is passed over, and the rank of "s" is what gets reported.
TEST_CASE("an operation's declared inputs: the rank its shape rule takes, Select's one shape, shape sizes") {
    // Rank-4 data shared by many rows. Its Shape is therefore a vector of length 4, while the
    // Shape of a computed input has the unknown length [-1] and is still known to be of rank 1.
    const GraphNode x = placeholder("x", {1, 8, 8, 4});
    // Select's operands are merged before its condition is checked: [-1, 8] and [2, -1] give [2,
    // 8], so a condition of length 2 fits and one of length 3 does not. For the block operations
    // the length M of the block shape sets both limits: two block dimensions need data of rank 1 +
    // 2 = 3 and paddings of shape [2, 2]. With M unknown the second size must still be 2, which is
    // why [3, 3] is refused.
    struct Case {
        std::string what;
        // Constants carry their values because some rules read them: Reshape infers one size, so
        // [-1, 64] passes and [-1, -1] does not, while Fill infers none and refuses [2, -1]. The
        // place of an input matters too: the axis is the last input of ConcatV2 and the first of
        // Concat, and the others are values of rank 1 or more.
        std::vector<GraphNode> nodes;
        // A line may be cut short, as in the Max row; it then has to match only a part of the
        // message.
        std::string line;  // "" : taken
    };
    // A slice's rank is its data's rank plus the added axes less the shrunk ones. A Shape sliced
    // with the default masks gives 1 - 1 = 0, a scalar that Range takes; without the shrink it
    // stays at 1 and is refused. Masks 2 and 1 on x give 4 + 1 - 1 = 4, too many for Fill. No rank
    // is derived, and so nothing is refused, where the bounds are not constants or where five
    // entries shrink data of rank 4.
    std::vector<Case> cases = {
        {"axes of rank 1", {x, int_const("a", {2}, {1, 2}), op("y", "Mean", {"x", "a"})}, ""},
        {"axes of rank 0", {x, int_const("a", {}, {1}), op("y", "Sum", {"x", "a"})}, ""},
        {"axes of rank 2", {x, int_const("a", {2, 1}, {1, 2}), op("y", "Mean", {"x", "a"})},
         "[ERROR] node 'y' (Mean): input 1 'a' is of rank 2 (shape [2, 1]), where Mean takes rank at most 1"},
        {"axes of rank 2 through Identity nodes",
         {x, int_const("a", {2, 1}, {1, 2}), op("i", "Identity", {"a"}), op("j", "Identity", {"i", "^x"}),
          op("y", "Max", {"x", "j"})},
         "[ERROR] node 'y' (Max): input 1 'a' is of rank 2"},
        {"a TensorArray size of rank 1", {int_const("n", {1}, {3}), op("ta", "TensorArrayV3", {"n"})},
         "[ERROR] node 'ta' (TensorArrayV3): input 0 'n' is of rank 1 (shape [1]), where TensorArrayV3 takes rank 0"},
        {"a ConcatV2 axis of rank 1, its last input",
         {x, int_const("axis", {1}, {3}), op("y", "ConcatV2", {"x", "x", "axis"})},
         "[ERROR] node 'y' (ConcatV2): input 2 'axis' is of rank 1 (shape [1]), where ConcatV2 takes rank 0"},
        {"a MatMul of a rank-3 Placeholder", {placeholder("m", {2, 4, 8}), op("y", "MatMul", {"m", "m"})},
         "[ERROR] node 'y' (MatMul): input 0 'm' is of rank 3 (shape [2, 4, 8]), where MatMul takes rank 2"},
        {"a slice of a scalar",
         {placeholder("s", {}), int_const("b", {1}, {0}), op("y", "StridedSlice", {"s", "b", "b", "b"})},
         "[ERROR] node 'y' (StridedSlice): input 0 's' is of rank 0 (shape []), where a slice takes data of rank at "
         "least 1"},
        {"a slice of data of unknown rank",
         {placeholder("s", {}, true), int_const("b", {1}, {0}), op("y", "StridedSlice", {"s", "b", "b", "b"})}, ""},
        {"a TensorArray read at a Shape, a vector whatever it reads",
         {op("i", "Relu", {}), op("s", "Shape", {"i"}), op("r", "TensorArrayReadV3", {"h", "s", "f"})},
         "[ERROR] node 'r' (TensorArrayReadV3): input 1 's' is of rank 1 (shape [-1]), where TensorArrayReadV3 takes "
         "rank 0"},
        {"a Shape is as long as its input's rank",
         {x, op("s", "Shape", {"x"}), op("y", "Range", {"s", "s", "s"})},
         "[ERROR] node 'y' (Range): input 0 's' is of rank 1 (shape [4]), where Range takes rank 0"},
        {"a Rank and a Size are scalars",
         {x, op("n", "Rank", {"x"}), op("z", "Size", {"x"}), op("y", "Range", {"n", "z", "n"})}, ""},
        {"a Shape read as a vector", {x, op("s", "Shape", {"x"}), op("y", "Reshape", {"x", "s"})}, ""},
        // a Range's limit sliced from a shape: a scalar where the slice shrinks its axis, a vector where not
        {"a slice that shrinks its axis, a scalar",
         {x, op("s", "Shape", {"x"}), int_const("b", {1}, {0}), int_const("e", {1}, {1}), int_const("one", {1}, {1}),
          int_const("zero", {}, {0}), shrunk("n", {"s", "b", "e", "one"}), op("y", "Range", {"zero", "n", "zero"})},
         ""},
        {"a slice that keeps its axis, a vector",
         {x, op("s", "Shape", {"x"}), int_const("b", {1}, {0}), int_const("e", {1}, {1}), int_const("one", {1}, {1}),
          int_const("zero", {}, {0}), op("n", "StridedSlice", {"s", "b", "e", "one"}),
          op("y", "Range", {"zero", "n", "zero"})},
         "[ERROR] node 'y' (Range): input 1 'n' is of rank 1 (shape [-1]), where Range takes rank 0"},
        {"a slice that adds an axis and shrinks one of rank-4 data",
         {x, int_const("b", {3}, {0, 0, 0}), shrunk("n", {"x", "b", "b", "b"}, 2, 1),
          op("y", "Fill", {"n", "b"})},
         "[ERROR] node 'y' (Fill): input 0 'n' is of rank 4 (shape [-1, -1, -1, -1]), where Fill takes rank 1"},
        {"a slice of bounds computed at run time, of a rank TensorFlow does not count",
         {x, placeholder("b", {1}), op("s", "Shape", {"x"}), op("n", "StridedSlice", {"s", "b", "b", "b"}),
          op("y", "Range", {"n", "n", "n"})},
         ""},
        {"a slice indexing more axes than its data has, TensorFlow's to word",
         {x, int_const("b", {5}, {0, 0, 0, 0, 0}), shrunk("n", {"x", "b", "b", "b"}, 0, 31),
          op("y", "Range", {"n", "n", "n"})},
         ""},
        {"a computed input is not looked at",
         {x, int_const("a", {2, 1}, {1, 2}), op("r", "Relu", {"a"}), op("y", "Mean", {"x", "r"})}, ""},
        {"a Reshape's sizes of one -1", {x, int_const("s", {2}, {-1, 64}), op("y", "Reshape", {"x", "s"})}, ""},
        {"a Reshape's size -2", {x, int_const("s", {2}, {1, -2}), op("y", "Reshape", {"x", "s"})},
         "[ERROR] node 'y' (Reshape): input 1 's' holds the size -2 in the shape [1, -2], where a size is at least 0, "
         "or -1 for one to infer"},
        {"a Reshape's two -1", {x, int_const("s", {2}, {-1, -1}), op("y", "Reshape", {"x", "s"})},
         "[ERROR] node 'y' (Reshape): input 1 's' holds the shape [-1, -1], where a Reshape infers one size at most"},
        {"a Fill's dimension -3", {int_const("d", {2}, {2, -3}), int_const("v", {}, {0}), op("y", "Fill", {"d", "v"})},
         "[ERROR] node 'y' (Fill): input 0 'd' holds the size -3"},
        {"a Select of one shape",
         {int_const("c", {1}, {1}), placeholder("t", {1, 8}), placeholder("e", {-1, 8}), op("y", "Select", {"c", "t", "e"})},
         ""},
        {"a Select of two shapes",
         {int_const("c", {1}, {1}), placeholder("t", {1, 8}), placeholder("e", {8, 8}), op("y", "Select", {"c", "t", "e"})},
         "[ERROR] node 'y' (Select): inputs 1 't' of shape [1, 8] and 2 'e' of shape [8, 8] differ, where Select takes "
         "two operands of one shape"},
        {"a Select of two ranks",
         {int_const("c", {1}, {1}), placeholder("t", {8}), placeholder("e", {8, 8}), op("y", "Select", {"c", "t", "e"})},
         "[ERROR] node 'y' (Select): inputs 1 't' of shape [8] and 2 'e' of shape [8, 8] differ"},
        {"a Select's condition as long as the operands' first dimension the other leaves unknown",
         {placeholder("c", {2}), placeholder("t", {-1, 8}), placeholder("e", {2, -1}), op("y", "Select", {"c", "t", "e"})},
         ""},
        {"a Select's condition of another length than the first dimension",
         {placeholder("c", {3}), placeholder("t", {-1, 8}), placeholder("e", {2, -1}), op("y", "Select", {"c", "t", "e"})},
         "[ERROR] node 'y' (Select): input 0 'c' of shape [3] does not fit input 1 't' of shape [2, 8], where Select "
         "takes a condition of its operands' shape, a scalar, or a vector as long as their first dimension"},
        {"a Select's vector condition beside scalar operands",
         {placeholder("c", {2}), placeholder("t", {}), op("y", "Select", {"c", "t", "t"})},
         "[ERROR] node 'y' (Select): input 0 'c' of shape [2] does not fit input 1 't' of shape []"},
        {"a Select's condition of the operands' rank and another shape",
         {placeholder("c", {2, 1}), placeholder("t", {2, 8}), op("y", "Select", {"c", "t", "t"})},
         "[ERROR] node 'y' (Select): input 0 'c' of shape [2, 1] does not fit input 1 't' of shape [2, 8]"},
        {"a Select's scalar condition", {placeholder("c", {}), x, op("y", "Select", {"c", "x", "x"})}, ""},
        {"a Fill's dimension -1, which a Fill cannot infer",
         {int_const("d", {2}, {2, -1}), int_const("v", {}, {0}), op("y", "Fill", {"d", "v"})},
         "[ERROR] node 'y' (Fill): input 0 'd' holds the size -1 in the shape [2, -1], where Fill takes sizes of at "
         "least 0"},
        {"a Tile's multiple -2", {x, int_const("m", {4}, {1, -2, 1, 1}), op("y", "Tile", {"x", "m"})},
         "[ERROR] node 'y' (Tile): input 1 'm' holds the size -2 in the multiples [1, -2, 1, 1]"},
        {"a scalar among a ConcatV2's values",
         {x, placeholder("s", {}), int_const("axis", {}, {0}), op("y", "ConcatV2", {"x", "s", "axis"})},
         "[ERROR] node 'y' (ConcatV2): input 1 's' is of rank 0 (shape []), where ConcatV2 takes rank at least 1"},
        {"a Concat's axis is its first input, a scalar value its last",
         {x, placeholder("s", {}), int_const("axis", {}, {0}), op("y", "Concat", {"axis", "x", "s"})},
         "[ERROR] node 'y' (Concat): input 2 's' is of rank 0 (shape []), where Concat takes rank at least 1"},
        {"a space-to-batch of two block dimensions on data of rank 2",
         {placeholder("d", {4, 4}), int_const("b", {2}, {2, 2}), int_const("p", {2, 2}, {0, 0, 0, 0}),
          op("y", "SpaceToBatchND", {"d", "b", "p"})},
         "[ERROR] node 'y' (SpaceToBatchND): input 0 'd' is of rank 2 (shape [4, 4]), where SpaceToBatchND with 2 block "
         "dimensions takes rank at least 3"},
        // the paddings (crops) a pair for each block dimension, [M, 2]: the same values in another shape are refused
        {"paddings [2, 2] for two block dimensions",
         {x, int_const("b", {2}, {2, 2}), int_const("p", {2, 2}, {2, 2, 2, 2}), op("y", "SpaceToBatchND", {"x", "b", "p"})},
         ""},
        {"paddings [4, 1]",
         {x, int_const("b", {2}, {2, 2}), int_const("p", {4, 1}, {2, 2, 2, 2}), op("y", "SpaceToBatchND", {"x", "b", "p"})},
         "[ERROR] node 'y' (SpaceToBatchND): input 2 'p' is of shape [4, 1], where SpaceToBatchND takes its paddings of "
         "shape [2, 2], a pair for each of its 2 block dimensions"},
        {"crops [1, 4]",
         {x, int_const("b", {2}, {2, 2}), int_const("c", {1, 4}, {0, 0, 0, 0}), op("y", "BatchToSpaceND", {"x", "b", "c"})},
         "[ERROR] node 'y' (BatchToSpaceND): input 2 'c' is of shape [1, 4], where BatchToSpaceND takes its crops of "
         "shape [2, 2]"},
        {"crops [1, 2] for two block dimensions",
         {x, int_const("b", {2}, {2, 2}), int_const("c", {1, 2}, {0, 0}), op("y", "BatchToSpaceND", {"x", "b", "c"})},
         "[ERROR] node 'y' (BatchToSpaceND): input 2 'c' is of shape [1, 2], where BatchToSpaceND takes its crops of "
         "shape [2, 2]"},
        {"paddings [3, 3], the block shape of unknown length",
         {x, placeholder("b", {-1}), int_const("p", {3, 3}, {0, 0, 0, 0, 0, 0, 0, 0, 0}),
          op("y", "SpaceToBatchND", {"x", "b", "p"})},
         "[ERROR] node 'y' (SpaceToBatchND): input 2 'p' is of shape [3, 3], where SpaceToBatchND takes its paddings of "
         "shape [M, 2], a pair for each of its M block dimensions"},
    };
    // an output's declared shape stands for the output, as TensorFlow's import takes it
    GraphNode declaring = op("i", "Identity", {"m"});
    // Nothing else in this graph gives i the rank 2: x, which m joins, has rank 4. The refusal
    // below therefore rests on the declared shape, which has to be added before the row copies the
    // node.
    ShapeDecl said;
    said.attr = "_output_shapes[0]";
    said.dims = {8, -1};
    declaring.shapes.push_back(said);
    cases.push_back({"a LoopCond reading an output declared of rank 2",
                     {x, op("m", "Merge", {"x", "x"}), declaring, op("y", "LoopCond", {"i"})},
                     "[ERROR] node 'y' (LoopCond): input 0 'i' is of rank 2 (shape [8, -1]), where LoopCond takes rank 0"});
    for (const Case& c : cases) {
        CAPTURE(c.what);
        if (c.line.empty()) CHECK_NOTHROW(check_input_rules(c.nodes));
        else CHECK_FAILS_WITH(check_input_rules(c.nodes), ErrorKind::Assertion, c.line);
    }
}

// Once a Merge reads a NextIteration as data, exactly one other data input must remain, however
// many NextIterations or control inputs it has. {"next", "enter", "^x"} has one and passes;
// {"next", "^x"} has none and {"enter", "x", "next"} has two, so both are refused. A Merge that
// reads no NextIteration is not held to this count.
TEST_CASE("a Merge's inputs are counted as TensorFlow's import counts them") {
    // x -> enter -> merge -> body -> next, next2 -> merge; next_x a NextIteration of x alone.
    // What the import of TensorFlow 2.21 does with each Merge: "" where it imports the
    // graph, else what it says (or that it ends the process)
    const std::vector<GraphNode> loop = {placeholder("x", {1, 4}), op("enter", "Enter", {"x"}),
                                         op("next", "NextIteration", {"body"}), op("next2", "NextIteration", {"body"}),
                                         op("next_x", "NextIteration", {"x"}), op("body", "Relu", {"merge"})};
    // The ending shared by the refusals over the count. The row with "^next" has its own, because
    // there the NextIteration is a control input.
    const std::string loop_rule = ", where a while loop's Merge reads its control inputs and one input more beside its "
                                  "NextIterations (its Enter)";
    struct Case {
        // The order of the inputs is free and a port suffix changes nothing: "next:0" is still
        // known as the NextIteration. The order does show in the message, which lists the inputs
        // as the Merge reads them.
        std::vector<std::string> inputs;
        std::string line;  // "" : taken
    };
    // 101 reads of one node and one NextIteration make 102 inputs, yet the message names just two,
    // with the repeats given as a count.
    std::vector<std::string> many_enters(101, "enter");
    many_enters.push_back("next");
    const std::vector<Case> cases = {
        {{"enter", "next"}, ""},
        {{"next:0", "enter:0"}, ""},
        {{"next", "enter", "^x"}, ""},
        {{"enter", "next", "next2"}, ""},
        {{"x", "enter"}, ""},  // a conditional's Merge reads no NextIteration
        {{"x", "next"}, ""},   // what a loop's Merge joins beside its NextIteration is the frame check's
        // "4 nodes in a cycle": nothing the import counts before the loop
        {{"next", "next2"}, "[ERROR] node 'merge' (Merge) reads 'next' (NextIteration) and 'next2' (NextIteration)" +
                                loop_rule},
        {{"next"}, "[ERROR] node 'merge' (Merge) reads 'next' (NextIteration)" + loop_rule},
        {{"next", "^x"}, "reads 'next' (NextIteration) and '^x' (Placeholder)" + loop_rule},
        {{"next", "^enter"}, "reads 'next' (NextIteration) and '^enter' (Enter)" + loop_rule},
        // a NextIteration's link never counts, even where that NextIteration is computed first
        {{"next_x", "next"}, "reads 'next_x' (NextIteration) and 'next' (NextIteration)" + loop_rule},
        {{"enter", "^next"}, "[ERROR] node 'merge' (Merge) reads 'enter' (Enter) and '^next' (NextIteration), where only "
                             "a while loop's Merge reads a NextIteration, as a data input beside its Enter"},
        // "Check failed: *current_pending_count > 0": the import ends the process
        // an input read more than once is named once, with its count
        {{"enter", "next", "enter"}, "reads 'enter' (Enter) 2 times and 'next' (NextIteration)" + loop_rule},
        {many_enters, "[ERROR] node 'merge' (Merge) reads 'enter' (Enter) 101 times and 'next' (NextIteration)" +
                          loop_rule},
        {{"enter", "x", "next"}, "reads 'enter' (Enter), 'x' (Placeholder) and 'next' (NextIteration)" + loop_rule},
        {{"enter", "next", "body"}, "reads 'enter' (Enter), 'next' (NextIteration) and 'body' (Relu)" + loop_rule},
    };
    for (const Case& c : cases) {
        CAPTURE(c.line);
        // Each case needs a fresh copy, since the Merge added below would otherwise join those of
        // earlier cases under the same name.
        std::vector<GraphNode> nodes = loop;
        // The Merge comes last although body, earlier in the list, reads it, so names have to be
        // resolved over the whole list and not in one pass forward.
        nodes.push_back(op("merge", "Merge", c.inputs));
        if (c.line.empty()) CHECK_NOTHROW(check_loop_merges(nodes));
        else CHECK_FAILS_WITH(check_loop_merges(nodes), ErrorKind::Assertion, c.line);
    }
}

// This Merge has one data input beside its NextIteration, the form check_loop_merges takes, so the
// refusal falls to check_acyclic. The way merge -> body -> next -> merge is the loop itself, and
// the link from next is left out of the search. "^body" closes a second way round, merge -> body
// -> merge, that no NextIteration breaks.
TEST_CASE("past its Merges, a graph TensorFlow's import cycles on is one with a cycle off the back edges") {
    // "4 nodes in a cycle" in TensorFlow: the Merge counts its Enter and the body it waits for
    const std::vector<GraphNode> refused = {placeholder("x", {1, 4}), op("enter", "Enter", {"x"}),
                                            op("next", "NextIteration", {"body"}), op("body", "Relu", {"merge"}),
                                            op("merge", "Merge", {"enter", "next", "^body"})};
    CHECK_FAILS_WITH(check_acyclic(refused, "", true), ErrorKind::Assertion,
                     "[ERROR] the graph has a cycle: 'body' reads 'merge', 'merge' reads 'body'");
    std::vector<GraphNode> taken = refused;
    // back() is the Merge because it stands last in `refused`; a node appended there would make
    // this line change the wrong one. Just the control input differs: x waits for nothing, where
    // body waits for the Merge.
    taken.back().inputs = {"enter", "next", "^x"};
    CHECK_NOTHROW(check_acyclic(taken, "", true));
}

// A refused Switch is answered with the Merges reached from it. sw gets to m by both ports,
// through f and t. sp gets there only by pivot_t and the control input "^pivot_t" of t, so control
// edges have to be followed too. lone ends at lone_t, and with no Merge to offer the message ends
// differently.
TEST_CASE("a conditional's Switch named as an output: refused naming the Merges that join its branches") {
    // x switched on p < 0 (data and predicate Switches, as tf.cond writes them), joined in m;
    // a loop's Switch on its LoopCond, whose ports reach an Exit and a NextIteration
    const std::vector<GraphNode> nodes = {
        placeholder("x", {1, 4}), op("p", "Less", {"x", "x"}),
        op("sw", "Switch", {"x", "p"}), op("sp", "Switch", {"p", "p"}),
        op("pivot_t", "Identity", {"sp:1"}), op("t", "Mul", {"sw:1", "x", "^pivot_t"}), op("f", "Neg", {"sw"}),
        op("m", "Merge", {"f", "t"}), op("out", "Identity", {"m"}),
        op("lm", "Merge", {"x", "next"}), op("lc", "LoopCond", {"p"}), op("ls", "Switch", {"lm", "lc"}),
        op("body", "Identity", {"ls:1"}), op("next", "NextIteration", {"body"}), op("exit", "Exit", {"ls"}),
        op("lone", "Switch", {"x", "x"}), op("lone_t", "Identity", {"lone:1"}),
    };
    const std::string refused = " Switch cannot be a model output: it hands its input to the branch its predicate "
                                "takes and holds no value of its own; ";
    struct Case {
        std::vector<std::string> outputs;
        std::string line;  // "": taken
    };
    // ls takes its predicate from a LoopCond, which marks it as a loop's and lets it pass;
    // followed like a conditional's Switch it would reach the Merge lm through body and next. In
    // {"out", "sw"} the first output is one that is taken alone, so the check has to go on through
    // the list.
    const std::vector<Case> cases = {
        {{"out"}, ""},
        {{"m", "x"}, ""},
        {{"exit"}, ""},
        {{"ls"}, ""},  // a loop's: the frame check's to answer
        {{"out", "sw"}, "[ERROR] sw" + refused + "name the conditional's output instead: m"},
        {{"sp"}, "[ERROR] sp" + refused + "name the conditional's output instead: m"},
        {{"lone"}, "[ERROR] lone" + refused + "no Merge joins its conditional's branches: name a node they compute instead"},
    };
    for (const Case& c : cases) {
        // The last output identifies a case, being the Switch wherever one is refused; back() also
        // needs each list to hold at least one name.
        CAPTURE(c.outputs.back());
        if (c.line.empty()) CHECK_NOTHROW(check_switch_outputs(nodes, c.outputs));
        else CHECK_FAILS_WITH(check_switch_outputs(nodes, c.outputs), ErrorKind::Assertion, c.line);
    }
}

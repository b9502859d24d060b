// How the PyTorch driver lays a model constant out for its readers
// (torch_driver/constant_layouts): the names of the operators made for them, which readers
// read a computed value through an operator of their own layout, and which computed weights
// hold nothing while compiling.
#include "test_support.hpp"
#include "torch/torch_driver/constant_layouts.hpp"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace npu;
using namespace npu::torch_driver;

TEST_CASE("a constant made for a reader takes a name no record has") {
    const std::set<std::string> taken = {"w_broadcast_add", "w_broadcast_add_"};
    const auto is_taken = [&](const std::string& n) { return taken.count(n) > 0; };
    CHECK(unused_name("w_broadcast_add", is_taken) == "w_broadcast_add__");
    CHECK(unused_name("w_broadcast_mul", is_taken) == "w_broadcast_mul");
}

TEST_CASE("an arithmetic reader of a computed value broadcast in full reads an operator of its own layout") {
    CHECK(reads_own_layout("Mul", {1, 4, 4, 4}, {1, 4, 1, 1}));  // broadcast over the map
    CHECK(reads_own_layout("Div", {1, 4, 1, 1}, {4, 1, 1}));     // one per channel, of the other's rank
    CHECK_FALSE(reads_own_layout("Mul", {1, 4, 1, 1}, {1, 4, 1, 1}));  // read as computed
    CHECK_FALSE(reads_own_layout("Add", {1, 4}, {4}));                 // a vector of rank 2: no layout moves it
    CHECK_FALSE(reads_own_layout("Conv2d", {1, 4, 4, 4}, {4}));        // no arithmetic: reads it as its converter laid it
}

TEST_CASE("the inputs a reader lays out as constants are its kind's laid-out or folded operands") {
    const auto of = [](const char* kind) { return constant_inputs(npu::torch_ops::tables::node_kind(kind)); };
    struct Case {
        const char* kind;
        size_t first, end;
        bool every_computed;
    };
    // a kernel, a weight, a bias, slopes: read so where the value holds nothing while
    // compiling; a batch norm's four: every computed value; a GRU every input from the third
    // on (its list of each layer's weights and biases), not its initial state
    const Case cases[] = {
        {"aten::linear", 1, SIZE_MAX, false},      {"aten::_convolution", 1, SIZE_MAX, false},
        {"aten::matmul", 1, SIZE_MAX, false},      {"aten::batch_norm", 1, SIZE_MAX, true},
        {"aten::prelu", 1, SIZE_MAX, false},       {"aten::gru", 2, SIZE_MAX, false},
        {"aten::mul", 0, 0, false},                {"aten::slice", 0, 0, false},
        {"aten::no_such_kind", 0, 0, false},
    };
    for (const Case& c : cases) {
        CAPTURE(c.kind);
        const ConstantInputs read = of(c.kind);
        CHECK(read.first == c.first);
        CHECK(read.end == c.end);
        CHECK(read.every_computed == c.every_computed);
    }
}

TEST_CASE("a computed weight from slices and joins holds nothing while compiling") {
    const std::set<std::string> computed = {"w_slice", "w_cat", "w_neg", "w_scaled", "loop"};
    ComputedProducers producers([&](const std::string& n) { return computed.count(n) > 0; });
    producers.note("w_slice", "TempSlice", {"w"});
    producers.note("w_cat", "Concat", {"w_slice", "w_slice"});
    producers.note("w_neg", "Neg", {"w_cat"});
    producers.note("w_scaled", "Mul", {"w", "scale"});  // over a parameter: it holds its values
    producers.note("loop", "Neg", {"loop"});             // reads itself: answers no, and ends
    CHECK(producers.computes_nothing("w_slice"));
    CHECK(producers.computes_nothing("w_cat"));
    CHECK(producers.computes_nothing("w_neg"));
    CHECK_FALSE(producers.computes_nothing("w_scaled"));
    CHECK_FALSE(producers.computes_nothing("loop"));
    CHECK_FALSE(producers.computes_nothing("never_converted"));
}

TEST_CASE("an operator over a value that holds nothing while compiling is not computed then") {
    const std::set<std::string> computed = {"a_slice", "a", "p_view", "q_view"};
    ComputedProducers producers([&](const std::string& n) { return computed.count(n) > 0; });
    producers.note("a_slice", "TempSlice", {"shared"});
    producers.note("a", "Reshape", {"a_slice"});
    producers.note("p_view", "Reshape", {"p"});
    producers.note("q_view", "Reshape", {"q"});
    producers.note("x_slice", "TempSlice", {"x"});  // a run-time value: no computed one
    CHECK_FALSE(producers.hold_values({"a", "p_view"}));  // a slice's reshape times a broadcast
    CHECK_FALSE(producers.hold_values({"p_view", "a_slice"}));
    CHECK(producers.hold_values({"q_view", "p_view"}));  // views of parameters hold their values
    CHECK(producers.hold_values({"q", "p_view"}));       // a parameter itself
    CHECK(producers.hold_values({"x_slice", "p_view"}));  // answers for computed values only
    CHECK(producers.hold_values({}));
}

namespace {

// The ranges the rule gives, as "parameter:range" texts; every value known, each holding the
// elements `counts` gives (the parameters 1024, a value not named 32).
std::vector<std::string> own_ranges(const std::vector<ViewedOperator>& ops, const std::set<std::string>& returned = {},
                                    const std::map<std::string, int64_t>& counts = {},
                                    const std::set<std::string>& unknown = {}) {
    const std::set<std::string> parameters = {"w", "v"};
    std::vector<std::string> texts;
    for (const OwnRange& r : ranges_of_their_own(
             ops, parameters, [&](const std::string& n) { return returned.count(n) > 0; },
             [&](const std::string& n) {
                 auto it = counts.find(n);
                 return it != counts.end() ? it->second : parameters.count(n) ? int64_t{1024} : int64_t{32};
             },
             [&](const std::string& n) { return unknown.count(n) == 0; }))
        texts.push_back(r.parameter + ":" + r.range);
    return texts;
}

ViewedOperator op(std::string name, Bytes bytes, std::vector<std::string> inputs,
                  std::vector<std::string> outputs = {}) {
    return ViewedOperator{std::move(name), std::move(outputs), bytes, std::move(inputs), {}};
}

}  // namespace

TEST_CASE("a parameter read only through ranges of it stores the ranges it is read in") {
    using B = Bytes;
    // x * w[0]: the select is read by a product
    CHECK(own_ranges({op("w", B::Computed, {}), op("s", B::Range, {"w"}), op("mul", B::Computed, {"x", "s"})}) ==
          std::vector<std::string>{"w:s"});
    // w.view(32, 32)[1:3].view(64) + x: a range between views; the last view is what is read
    CHECK(own_ranges({op("w", B::Computed, {}), op("r", B::InOrder, {"w"}), op("s", B::Range, {"r"}),
                      op("f", B::InOrder, {"s"}), op("add", B::Computed, {"f", "x"})}) ==
          std::vector<std::string>{"w:f"});
    // a convolution whose data is a slice of its own weight: the weight is laid out as its
    // kernel, a stream of its own, so the slice's values are read nowhere else
    ViewedOperator conv = op("conv", B::Computed, {"s", "w", "b"});
    conv.laid = constant_inputs(npu::torch_ops::tables::node_kind("aten::_convolution"));
    CHECK(own_ranges({op("w", B::Computed, {}), op("s", B::Range, {"w"}), conv}) == std::vector<std::string>{"w:s"});
    ViewedOperator twice = op("conv", B::Computed, {"w", "w", "b"});  // the weight as data too: read whole
    twice.laid = constant_inputs(npu::torch_ops::tables::node_kind("aten::_convolution"));
    CHECK(own_ranges({op("w", B::Computed, {}), op("s", B::Range, {"w"}), op("mul", B::Computed, {"x", "s"}), twice})
              .empty());
    // a transpose computes values of their own order while compiling (a product's weight
    // `x @ w`): the values as they lie are read by the select alone
    CHECK(own_ranges({op("w", B::Computed, {}), op("t", B::Reordered, {"w"}), op("mm", B::Computed, {"x", "t"}),
                      op("s", B::Range, {"w"}), op("mul", B::Computed, {"x", "s"})}) ==
          std::vector<std::string>{"w:s"});
    // a split's piece, read by its own name, and two selects of two parameters
    CHECK(own_ranges({op("w", B::Computed, {}), op("sp", B::Range, {"w"}, {"sp_0", "sp_1"}),
                      op("mul", B::Computed, {"x", "sp_1"})}) == std::vector<std::string>{"w:sp_1"});
    CHECK(own_ranges({op("w", B::Computed, {}), op("v", B::Computed, {}), op("a", B::Range, {"w"}),
                      op("b", B::Range, {"v"}), op("c", B::Range, {"w"}), op("mul", B::Computed, {"a", "b"}),
                      op("add", B::Computed, {"c", "mul"})}) == std::vector<std::string>{"w:a", "w:c", "v:b"});
}

TEST_CASE("a parameter some reader reads whole keeps its one stream, which its ranges are read in") {
    using B = Bytes;
    // x * w + x * w[0]; x * w.view(1, 1024) + x * w[0]; the parameter or a view of it returned
    CHECK(own_ranges({op("w", B::Computed, {}), op("s", B::Range, {"w"}), op("mul", B::Computed, {"x", "w"}),
                      op("mul2", B::Computed, {"x", "s"})})
              .empty());
    CHECK(own_ranges({op("w", B::Computed, {}), op("r", B::InOrder, {"w"}), op("s", B::Range, {"w"}),
                      op("mul", B::Computed, {"x", "r"}), op("mul2", B::Computed, {"x", "s"})})
              .empty());
    CHECK(own_ranges({op("w", B::Computed, {}), op("r", B::InOrder, {"w"}), op("s", B::Range, {"w"}),
                      op("mul", B::Computed, {"x", "s"})},
                     {"r"})
              .empty());
    // a range the model returns is read as it is: it becomes a constant of its own
    CHECK(own_ranges({op("w", B::Computed, {}), op("s", B::Range, {"w"})}, {"s"}) == std::vector<std::string>{"w:s"});
    // ranges that hold as much as the parameter, or one whose value is unknown while compiling
    CHECK(own_ranges({op("w", B::Computed, {}), op("a", B::Range, {"w"}), op("b", B::Range, {"w"}),
                      op("mul", B::Computed, {"a", "b"})},
                     {}, {{"a", 512}, {"b", 512}})
              .empty());
    CHECK(own_ranges({op("w", B::Computed, {}), op("s", B::Range, {"w"}), op("mul", B::Computed, {"x", "s"})}, {}, {},
                     {"s"})
              .empty());
    // a parameter nobody reads, and a range nobody reads: nothing to store of their own
    CHECK(own_ranges({op("w", B::Computed, {}), op("s", B::Range, {"w"})}).empty());
}

TEST_CASE("the views of a parameter that nothing reads once its ranges are constants of their own leave") {
    using B = Bytes;
    const auto returned = [](const std::string& n) { return n == "kept"; };
    // w -> r (view) -> s (range, now read as its constant), w -> t (transpose, read), w -> sp
    // (a split whose piece sp_1 the model returns), u a view of another parameter
    const std::vector<ViewedOperator> ops = {op("w", B::Computed, {}),
                                             op("r", B::InOrder, {"w"}),
                                             op("s", B::Range, {"r"}),
                                             op("t", B::Reordered, {"w"}),
                                             op("mm", B::Computed, {"x", "t"}),
                                             op("sp", B::Range, {"w"}, {"sp_0", "kept"}),
                                             op("u", B::InOrder, {"v"}),
                                             op("mul", B::Computed, {"x", "s_constant"})};
    CHECK(unread_views(ops, {"w"}, returned) == std::set<std::string>{"r", "s"});
    CHECK(unread_views(ops, {}, returned).empty());  // a parameter whose ranges stay views keeps them
}

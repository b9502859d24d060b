// torch_driver's core: how a model input is held on the NPU, and the kinds the driver records.
#include "test_support.hpp"
#include "torch/torch_driver/input_layout.hpp"
#include "torch/torch_driver/input_shape_check.hpp"
#include "torch/torch_driver/model_checks.hpp"

using namespace npu;
using namespace npu::torch_driver;

// Checks the driver's decisions about inputs and refusals on plain values: shapes, node places and
// trace text go in, and layouts, message lines or exceptions come out, with no model loaded. The
// refusal tests share one convention: a list of NodePlace and a list of KindRefusal run in
// parallel, so entry i of one describes entry i of the other. Model-wide lists add entries that
// either index into those two lists or carry lines of their own. Most messages are compared whole,
// so a change of wording, punctuation or order shows up here.
TEST_CASE("an input keeps the model's layout unless it arrives channels last") {
    const InputLayout kept = input_layout("x", {1, 3, 8, 8}, false);
    CHECK(kept.npu_shape == Shape{1, 3, 8, 8});
    CHECK_FALSE(kept.transpose_dim.has_value());
    // The rank limit belongs to channels-last inputs; a single dimension passes otherwise.
    CHECK(input_layout("x", {7}, false).npu_shape == Shape{7});

    // The model's [1, 3, 8, 5] is held as [1, 8, 5, 3], and transpose_dim leads back: axes 0, 3,
    // 1, 2 of the held shape give 1, 3, 8, 5. Height and width differ so that swapping them would
    // be noticed.
    const InputLayout image = input_layout("x", {1, 3, 8, 5}, true);
    CHECK(image.npu_shape == Shape{1, 8, 5, 3});
    CHECK(*image.transpose_dim == Shape{0, 3, 1, 2});
    // With three dimensions the channel axis trades places with the length, and the same
    // permutation undoes it.
    const InputLayout sequence = input_layout("x", {2, 3, 5}, true);
    CHECK(sequence.npu_shape == Shape{2, 5, 3});
    CHECK(*sequence.transpose_dim == Shape{0, 2, 1});

    CHECK_THROWS_WITH(input_layout("x", {2, 3}, true),
                      "[ERROR] model input x is declared channel last, but its shape [2, 3] has neither 3 nor 4 "
                      "dimensions");
    // Dimensions are checked even when no transpose is asked for.
    CHECK_THROWS_WITH(input_layout("y", {1, 0, 4}, false), "[ERROR] model input y: shape [1, 0, 4] has a dimension below 1");
}

TEST_CASE("the driver records constants, attribute reads, lists and tuples itself") {
    for (const char* kind : {"prim::Constant", "prim::GetAttr", "prim::ListConstruct", "prim::ListUnpack",
                             "prim::TupleConstruct", "prim::TupleUnpack"})
        CHECK(is_structural_kind(kind));
    // The prim:: prefix alone does not make a kind structural: control flow and prim::NumToTensor
    // must still be answered for elsewhere.
    for (const char* kind : {"prim::If", "prim::Loop", "aten::detach", "prim::NumToTensor", ""})
        CHECK_FALSE(is_structural_kind(kind));
}

TEST_CASE("a refused node is named by its module path and the first line of the user's source") {
    // The type in parentheses is dropped from each step and the names are joined by dots.
    CHECK(module_path_of("features(Sequential).0(Sequential).0(Conv2d)") == "features.0.0");
    CHECK(module_path_of("lstm(LSTM)") == "lstm");
    CHECK(module_path_of("") == "");

    // a module held in a container that never runs is recorded by its name in the container:
    // its path is the one named_modules() gives
    const std::vector<ModuleName> modules = {
        {"", "Net"},          {"blocks", "ModuleList"}, {"blocks.0", "Block"},     {"blocks.0.norm", "BatchNorm2d"},
        {"blocks.1", "Block"}, {"blocks.1.norm", "BatchNorm2d"}, {"head", "Sequential"}, {"head.0", "Linear"},
        {"encoder", "Encoder"}, {"encoder.layer", "ModuleList"}, {"encoder.layer.0", "Layer"},
        {"encoder.layer.0.output", "Output"}, {"encoder.layer.0.output.LayerNorm", "LayerNorm"}};
    // The recorded hierarchy leaves out containers such as blocks and encoder.layer, so the lookup
    // has to put them back. A bare 0 is ambiguous here, as blocks.0 and head.0 both end in it; the
    // type Block and the child norm fit just the first.
    const std::pair<const char*, const char*> paths[] = {
        {"0(Block).norm(BatchNorm2d)", "blocks.0.norm"},
        {"1(Block).norm(BatchNorm2d)", "blocks.1.norm"},
        {"head(Sequential).0(Linear)", "head.0"},
        {"encoder(Encoder).0(Layer).output(Output).LayerNorm(LayerNorm)", "encoder.layer.0.output.LayerNorm"},
        {"", ""},
        {"9(Block)", "9"},  // no such module: the names as recorded
    };
    for (const auto& [hierarchy, path] : paths) CHECK(module_path_of(hierarchy, modules) == path);

    // Frames run from the innermost call outwards. The two torch frames, one under dist-packages
    // and one under site-packages, are passed over, and the first remaining frame wins: net.py at
    // 10, not the outer trace.py at 3.
    const std::string traced = "/usr/lib/python3/dist-packages/torch/nn/modules/conv.py(560): _conv_forward\n"
                               "/venv/lib/python3.11/site-packages/torch/nn/modules/module.py(1768): _slow_forward\n"
                               "/home/me/net.py(10): forward\n"
                               "/home/me/trace.py(3): <module>\n"
                               "Serialized   File \"code/__torch__.py\", line 12\n";
    CHECK(source_of(traced) == "/home/me/net.py:10");
    // The other form of source text, File "...", line N, is reduced to the same path:line result.
    CHECK(source_of("  File \"/home/me/net.py\", line 8\n    def forward(self, x):\n") == "/home/me/net.py:8");
    // only torch's frames, or only the serialized code: no source line
    CHECK(source_of("/venv/lib/python3.11/site-packages/torch/nn/modules/rnn.py(1164): forward\n") == "");
    // The serialized marker ends the search, so the ordinary-looking File entry after it is not
    // taken as the user's source.
    CHECK(source_of("Serialized   File \"code/__torch__.py\", line 8\n  File \"/x.py\", line 2") == "");
    CHECK(source_of("") == "");
}

TEST_CASE("refusals name every refused kind once, with up to three nodes, the factory's message and its node first") {
    std::vector<NodePlace> nodes;
    std::vector<KindRefusal> why;
    // Appends to both lists together to keep their indices aligned. The name is built before the
    // push, so the first node is v0 and the lstm is v1.
    auto add = [&](const char* kind, const char* path, const char* source, KindRefusal r) {
        nodes.push_back({kind, "v" + std::to_string(nodes.size()), path, source, ""});
        why.push_back(r);
    };
    add("aten::_convolution", "features.0", "net.py:10", KindRefusal::unbuilt);
    add("aten::lstm", "rnn", "", KindRefusal::unsupported);
    // Four nodes of one kind go past the limit of three named places: the line still counts 4,
    // shows the empty path as forward and ends in an ellipsis.
    for (const char* path : {"a", "b", "", "d"}) add("aten::relu", path, "", KindRefusal::unbuilt);
    add("prim::If", "", "net.py:20", KindRefusal::unsupported);
    add("aten::add", "x", "", KindRefusal::none);
    // The first unsupported node supplies the factory message, and its kind follows directly
    // although the convolution came earlier in the list. The other kinds keep the order of their
    // first nodes. prim::If is unsupported too but adds no second factory message, and aten::add,
    // marked none, adds no line.
    CHECK(kind_refusal_lines(nodes, why) ==
          std::vector<std::string>{"[ERROR] NPU Complier does not support type aten::lstm operator, name: v1",
                                   "[ERROR] aten::lstm (1 node): rnn",
                                   "[ERROR] not built yet: aten::_convolution (1 node): features.0 (net.py:10)",
                                   "[ERROR] not built yet: aten::relu (4 nodes): a, b, forward, ...",
                                   "[ERROR] prim::If (1 node): forward (net.py:20)"});
    // kinds not built only: no factory message
    CHECK(kind_refusal_lines({nodes[0]}, {KindRefusal::unbuilt}) ==
          std::vector<std::string>{"[ERROR] not built yet: aten::_convolution (1 node): features.0 (net.py:10)"});
    CHECK(kind_refusal_lines({nodes.back()}, {KindRefusal::none}).empty());
    // a kind with a way round: its line, then the way round
    const std::vector<std::string> same = kind_refusal_lines(
        {{"aten::_convolution_mode", "v0", "conv", "net.py:4", ""}}, {KindRefusal::unsupported});
    // Stops the test here on a wrong count, since the next checks index into the list; entry 0 is
    // the factory message.
    REQUIRE(same.size() == 3);
    CHECK(same[1] == "[ERROR] aten::_convolution_mode (1 node): conv (net.py:4)");
    CHECK(same[2] == "[ERROR] aten::_convolution_mode \"v0\" at conv (net.py:4) is a convolution built with "
                     "padding=\"same\" or \"valid\": give the padding as a number, which compiles: padding=k // 2 for "
                     "an odd kernel size k computes the same as \"same\", padding=0 as \"valid\"");
    // each node the kind's line names has its way round, which names it
    const std::vector<std::string> two = kind_refusal_lines(
        {{"aten::_convolution_mode", "v0", "a", "net.py:4", ""}, {"aten::_convolution_mode", "v1", "b", "net.py:5", ""}},
        {KindRefusal::unsupported, KindRefusal::unsupported});
    // One factory message, one line for the kind with both nodes, then one way round per node.
    REQUIRE(two.size() == 4);
    CHECK(two[2].rfind("[ERROR] aten::_convolution_mode \"v0\" at a (net.py:4) is a convolution", 0) == 0);
    CHECK(two[3].rfind("[ERROR] aten::_convolution_mode \"v1\" at b (net.py:5) is a convolution", 0) == 0);
    // A kind without a known way round yields an empty string, so no extra line follows it.
    CHECK(kind_way_round({"aten::lstm", "v2", "rnn", "", ""}).empty());
}

TEST_CASE("every refusal of a model in one list: the kinds' lines where their first nodes stand, each node's own lines where it stands") {
    // Positions in this list are what the refusals in in_order refer to: 0 and 2 are the same
    // kind, 1 is the dropout.
    const std::vector<NodePlace> kinds = {{"aten::hardswish", "v0", "act", "", ""},
                                          {"aten::dropout_", "v1", "classifier.0", "net.py:9", ""},
                                          {"aten::hardswish", "v2", "act2", "", ""}};
    const std::vector<KindRefusal> why = {KindRefusal::unsupported, KindRefusal::unsupported, KindRefusal::unsupported};
    const std::vector<std::string> dw = {"[ERROR] Depthwise Conv2d operator 5 is not supported!",
                                         "[ERROR] at node 5 (aten::_convolution): features.1"};
    const std::vector<std::string> pool = {"[ERROR] MaxPool operator does not support padding!",
                                           "[ERROR] at node 8 (aten::max_pool2d): pool"};
    // graph order: a depthwise refusal, the first hardswish, the pool, the dropout, the second hardswish
    const std::vector<ModelRefusal> in_order = {{std::nullopt, dw}, {0, {}}, {std::nullopt, pool}, {1, {}}, {2, {}}};
    // Entry 0 brings the hardswish line with both nodes, so entry 2 adds nothing when its turn
    // comes. The factory message appears once, ahead of the first kind, and the dropout's line
    // waits until after the pool because its node stands there.
    CHECK(model_refusal_lines(kinds, why, in_order) ==
          std::vector<std::string>{"[ERROR] NPU Complier does not support type aten::hardswish operator, name: v0",
                                   "[ERROR] aten::hardswish (2 nodes): act, act2", dw[0], dw[1], pool[0], pool[1],
                                   "[ERROR] aten::dropout_ (1 node): classifier.0 (net.py:9)"});
    // no refused kind: the nodes' lines alone, in order
    CHECK(model_refusal_lines({}, {}, {{std::nullopt, pool}, {std::nullopt, dw}}) ==
          std::vector<std::string>{pool[0], pool[1], dw[0], dw[1]});
}

TEST_CASE("a refused operator's node is placed by module path and source line") {
    CHECK(node_place_line({"aten::_convolution", "input.1", "features.3.conv.1", "net.py:19", ""}) ==
          "[ERROR] at node input.1 (aten::_convolution): features.3.conv.1 (net.py:19)");
    // An empty path reads as forward, and an empty source leaves out the parentheses.
    CHECK(node_place_line({"aten::add", "7", "", "", ""}) == "[ERROR] at node 7 (aten::add): forward");
    // a node the compiler made of a Linear or a GRU is named by the kind the user wrote
    CHECK(node_place_line({"aten::_convolution", "39", "fc", "net.py:5", "Linear"}) ==
          "[ERROR] at node 39 (aten::linear, compiled as aten::_convolution): fc (net.py:5)");
    // When the node's kind already equals the one the module stands for, the "compiled as" part is
    // left out.
    CHECK(node_place_line({"aten::linear", "39", "fc", "net.py:5", "Linear"}) ==
          "[ERROR] at node 39 (aten::linear): fc (net.py:5)");
    CHECK(node_place_line({"aten::mm", "12", "rnn", "net.py:8", "GRU"}) ==
          "[ERROR] at node 12 (aten::gru, compiled as aten::mm): rnn (net.py:8)");
    // A Conv2d module does not rename the node: the recorded kind stands alone.
    CHECK(node_place_line({"aten::_convolution", "4", "conv", "net.py:3", "Conv2d"}) ==
          "[ERROR] at node 4 (aten::_convolution): conv (net.py:3)");
    // The type comes from the last step of the hierarchy, the innermost module, not from the
    // container around it.
    CHECK(module_type_of("features(Sequential).0(Conv2d)") == "Conv2d");
    CHECK(module_type_of("") == "");
}

TEST_CASE("a refusal printed before the last is one line, then the lines that place it") {
    struct Case {
        std::string message;
        std::vector<std::string> place_lines, lines;
    };
    const std::vector<Case> cases = {
        {"[ERROR] MaxPool operator does not support padding!", {"[ERROR] at node 12 (aten::max_pool2d): pool"},
         {"[ERROR] MaxPool operator does not support padding!", "[ERROR] at node 12 (aten::max_pool2d): pool"}},
        // a message of several lines, as the depthwise convolution's: stripped, joined by one blank
        {"[ERROR] Depthwise Conv2d operator 7 is not supported!\n NPU restrictions:\n\t- no padding;  \n\n",
         {"[ERROR] to compile it, pad explicitly", "[ERROR] at node 7 (aten::_convolution): dw"},
         {"[ERROR] Depthwise Conv2d operator 7 is not supported! NPU restrictions: - no padding;",
          "[ERROR] to compile it, pad explicitly", "[ERROR] at node 7 (aten::_convolution): dw"}},
        {"[ERROR] no place", {}, {"[ERROR] no place"}},
    };
    // Only the message is flattened: its tabs, trailing blanks and empty last lines go, while the
    // place lines follow unchanged, one entry each. With no place lines the message stands alone.
    for (const Case& c : cases) CHECK(refusal_lines(c.message, c.place_lines) == c.lines);
}

TEST_CASE("a given input keeps the traced rank and every dimension the trace fixed") {
    const std::vector<int64_t> traced{1, 3, 8, 8};
    // An empty read list marks no dimension as free, so the default call holds the input to the
    // whole traced shape.
    auto check = [&](std::vector<int64_t> given, std::vector<bool> read = {}) {
        check_traced_inputs({{"x", traced, read, given}}, "--input");
    };
    CHECK_NOTHROW(check({1, 3, 8, 8}));
    // A wrong rank is reported as such, before any single dimension is compared.
    CHECK_THROWS_WITH(check({1, 3, 8}), "[ERROR] --input x=1,3,8: the model was traced with x of shape [1, 3, 8, 8]: "
                                        "4 dimensions, not 3");
    CHECK_THROWS_WITH(check({2, 3, 8, 8}), "[ERROR] --input x=2,3,8,8: the model was traced with x of shape "
                                           "[1, 3, 8, 8], which fixes dimension 0 at 1: trace the model with the "
                                           "shape it is compiled for");
    // dimensions the graph reads back as sizes are free; the rank is not
    CHECK_NOTHROW(check({4, 3, 8, 8}, {true, false, false, false}));
    // Freeing dimension 0 does not loosen the others: 9 against the traced 8 is still refused.
    CHECK_THROWS_WITH(check({1, 3, 8, 9}, {true, false, false, false}),
                      doctest::Contains("which fixes dimension 3 at 8"));
    CHECK_THROWS(check({1, 3, 8}, {true, true, true, true}));
    // no traced shape kept (a scripted model): nothing to check against
    CHECK_NOTHROW(check_traced_inputs({{"x", std::nullopt, {}, {5}}}, "--input"));
}

TEST_CASE("no given input is larger than an NPU address space holds, traced shape or not") {
    // 1*16*8*10000000 float32 values: 5 GB, refused before torch makes the tensor
    CHECK_THROWS_WITH(check_traced_inputs({{"x", std::vector<int64_t>{1, 16, 8, 8}, {true, true, true, true},
                                            {1, 16, 8, 10000000}}}, "--input"),
                      "[ERROR] --input x of shape [1, 16, 8, 10000000] needs 5120000000 bytes, more than the "
                      "268435456 bytes an NPU address space holds");
    // 4 * 2147483647 values of 4 bytes overflow 32 bits, so the exact figure in the message needs
    // 64-bit arithmetic.
    CHECK_THROWS_WITH(check_traced_inputs({{"x", std::nullopt, {}, {1, 4, 2147483647}}}, "--input"),
                      doctest::Contains("needs 34359738352 bytes, more than the 268435456 bytes"));
    // Here even 64 bits are too few: a wrapped product would come out as -16 bytes and slip under
    // the bound, so the overflow has to be noticed and gets its own wording.
    CHECK_THROWS_WITH(check_traced_inputs({{"x", std::nullopt, {}, {INT64_MAX, 4}}}, "--input"),
                      doctest::Contains("needs more than 2^63 bytes"));
    // 16 * 1024 * 4096 * 4 is 268435456, so the bound itself is still accepted.
    CHECK_NOTHROW(check_traced_inputs({{"x", std::nullopt, {}, {1, 16, 1024, 4096}}}, "--input"));  // exactly the bound
}

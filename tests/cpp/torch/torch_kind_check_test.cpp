// The node-kind check and the choice of the graph optimiser's passes of the PyTorch driver
// (torch_driver/kind_check, torch_driver/graph_rewrite_choice).
#include "test_support.hpp"
#include "torch/torch_driver/graph_rewrite_choice.hpp"
#include "torch/torch_driver/kind_check.hpp"

using namespace npu;
using namespace npu::torch_driver;

// The third set given to KindCheck lists the kinds that a pass will replace before conversion. It
// lifts the unbuilt refusal for batch norm and GRU; lstm is not in it and stays refused. A kind
// missing from the known set, such as aten::foo, is unsupported either way.
TEST_CASE("a kind is refused when the table does not know it or its family is not built, but for rewritten kinds") {
    const std::set<std::string> known = {"aten::_convolution", "aten::batch_norm", "aten::gru", "aten::lstm"};
    const std::set<std::string> unbuilt = {"aten::batch_norm", "aten::gru", "aten::lstm"};
    const KindCheck plain(known, unbuilt, {});
    const KindCheck rewriting(known, unbuilt, rewritten_kinds(true, true));
    struct Case {
        const char* kind;
        KindRefusal as_loaded, rewritten;
    };
    const Case cases[] = {
        {"aten::_convolution", KindRefusal::none, KindRefusal::none},
        {"aten::batch_norm", KindRefusal::unbuilt, KindRefusal::none},
        {"aten::gru", KindRefusal::unbuilt, KindRefusal::none},
        {"aten::lstm", KindRefusal::unbuilt, KindRefusal::unbuilt},
        {"aten::foo", KindRefusal::unsupported, KindRefusal::unsupported},
        {"prim::Constant", KindRefusal::none, KindRefusal::none},  // recorded by the driver itself
        {"prim::ListUnpack", KindRefusal::none, KindRefusal::none},
    };
    for (const Case& c : cases) {
        CAPTURE(c.kind);
        CHECK(plain.of(c.kind) == c.as_loaded);
        CHECK(rewriting.of(c.kind) == c.rewritten);
    }
    // The first flag contributes batch norm and the second GRU, independently of each other.
    CHECK(rewritten_kinds(false, false).empty());
    CHECK(rewritten_kinds(true, false) == std::set<std::string>{"aten::batch_norm"});
    CHECK(rewritten_kinds(false, true) == std::set<std::string>{"aten::gru"});
    // The test looks for a member of the unbuilt set and nothing else: aten::add passes although
    // the known table above does not list it, and one unbuilt kind among several is enough to
    // fail.
    CHECK(all_built(unbuilt, {"aten::_convolution", "aten::add"}));
    CHECK_FALSE(all_built(unbuilt, {"aten::add", "aten::lstm"}));
}

TEST_CASE("an optimiser's pass runs where the settings ask for it and the graph has a node it rewrites") {
    // The choice combines fixed settings with the kinds given to the last see() call, so see()
    // must be called again after each pass that changes the graph.
    RewriteChoice choice(true, true, false, {});
    choice.see({"aten::gru", "aten::linear"});
    CHECK(choice.decompose_gru());
    CHECK_FALSE(choice.fuse_bn());  // asked for, but no batch norm
    // The linear rewrite has no request flag here. It depends on the graph holding a product, and
    // both aten::linear and, further down, aten::matmul count as one.
    CHECK(choice.linear());
    CHECK(choice.splits(true));
    CHECK_FALSE(choice.splits(false));  // the survey chose no weight cache
    // what a pass left is what the later ones see
    choice.see({"aten::matmul", "aten::batch_norm"});
    // The second see() replaces the first set instead of adding to it: the GRU is gone, so its
    // pass no longer applies, while the new batch norm makes the fusion apply.
    CHECK_FALSE(choice.decompose_gru());
    CHECK(choice.fuse_bn());
    CHECK(choice.linear());

    RewriteChoice unasked(false, false, false, {});
    unasked.see({"aten::gru", "aten::batch_norm", "aten::relu"});
    CHECK_FALSE(unasked.decompose_gru());
    CHECK_FALSE(unasked.fuse_bn());
    // Nothing in this graph is a product, so neither the linear rewrite nor the split has anything
    // to work on, even with splits(true).
    CHECK_FALSE(unasked.linear());
    CHECK_FALSE(unasked.splits(true));

    // compressed weights keep their products; a rewrite into an unbuilt kind waits for it
    RewriteChoice compressed(false, false, true, {});
    compressed.see({"aten::linear"});
    CHECK_FALSE(compressed.linear());
    // Compression stops the linear rewrite but not the split, so the two answers have to be asked
    // for separately.
    CHECK(compressed.splits(true));
    RewriteChoice waiting(false, false, false, {"aten::reshape", "aten::cat"});
    waiting.see({"aten::linear"});
    CHECK_FALSE(waiting.linear());
    CHECK_FALSE(waiting.splits(true));
}

TEST_CASE("the model's traffic through the optimiser, as VERBOSE reports it") {
    CHECK(traffic_line(1, {0, 0}) ==
          "[INFO] the model was loaded once and saved 0 times: the model file once, the graph optimiser's copies 0 "
          "loads and 0 saves");
    // The first total adds both sources of loads, 2 of the model file and 1 of a copy, giving 3.
    // The saves are those of the copies alone. Counts of the model and its file are worded as once
    // or twice, those of the copies stay digits.
    CHECK(traffic_line(2, {1, 1}) ==
          "[INFO] the model was loaded 3 times and saved once: the model file twice, the graph optimiser's copies 1 "
          "loads and 1 saves");
    CHECK((ModelTraffic{5, 7} - ModelTraffic{2, 3}).loads == 4);
}

TEST_CASE("a scripted module shows by its control flow or by its source ranges") {
    CHECK(is_scripted_kind("prim::If"));
    CHECK(is_scripted_kind("prim::Loop"));
    CHECK_FALSE(is_scripted_kind("aten::_convolution"));
    // TorchScript places scripted code with a File "...", line N header followed by source text,
    // whereas a traced node lists frames as path(line): function. The form of the text tells them
    // apart, not the path.
    CHECK(is_scripted_source("  File \"/src/net.py\", line 12\n    return F.conv2d(\n"));
    CHECK_FALSE(is_scripted_source("/src/net.py(12): forward\n/usr/lib/torch/nn/modules/module.py(1501): _call_impl"));
    CHECK_FALSE(is_scripted_source("  File \"code/__torch__.py\", line 11\n"));  // the saved code's own place
    // a constant torch.jit.freeze made, placed in the saved code
    CHECK(is_serialized_source("Serialized   File \"code/__torch__/___torch_mangle_0.py\", line 6\n"));
    // The Serialized prefix is what marks such a constant: an ordinary scripted range and a traced
    // frame both lack it.
    CHECK_FALSE(is_serialized_source("  File \"/src/net.py\", line 12\n"));
    CHECK_FALSE(is_serialized_source("/src/net.py(12): forward\n"));
    CHECK_FALSE(is_scripted_source(""));
    CHECK(scripted_refusal("m.pt", "why") ==
          "[ERROR] m.pt holds code made with torch.jit.script (why): only traced models compile: make the file with "
          "torch.jit.trace(model, example_inputs).save(path), in eval mode");
}

// The loop frames of a graph's node records, analysed once for a compile: the check's
// analysis (which refuses malformed frames) is the one the builder of the same nodes works
// by, and gives what the builder's own would; the Enters' frames are read in their bytes.
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/wire_format.hpp"
#include "firstgen/graph_builder/frame_analysis.hpp"
#include "ir/graphdef_fields.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::firstgen;
using graphdef::NodeRecord;

namespace {

using Records = std::vector<NodeRecord>;

// A node record; an Enter given `frame` holds it as its `frame_name` attribute.
NodeRecord record(const std::string& name, const std::string& op, std::vector<std::string> inputs = {},
                  const std::string& frame = {}) {
    std::vector<std::pair<std::string, std::string>> attrs;
    if (!frame.empty()) {
        std::string value;
        wire::put_bytes_field(value, graphdef::ATTR_S, frame);
        attrs.emplace_back("frame_name", value);
    }
    return graphdef::make_node_record(name, op, std::move(inputs), "", std::move(attrs));
}

// A counting loop whose Enters name its frame `frame` by attribute (their names do not
// carry it), over the value `value`; its result is "<p>exit_v".
void counting_loop(Records& g, const std::string& p, const std::string& frame, const std::string& value) {
    g.push_back(record(p + "enter_i", "Enter", {"zero"}, frame));
    g.push_back(record(p + "enter_v", "Enter", {value}, frame));
    g.push_back(record(p + "merge_i", "Merge", {p + "enter_i", p + "next_i"}));
    g.push_back(record(p + "merge_v", "Merge", {p + "enter_v", p + "next_v"}));
    g.push_back(record(p + "bound", "Const"));
    g.push_back(record(p + "less", "Less", {p + "merge_i", p + "bound"}));
    g.push_back(record(p + "cond", "LoopCond", {p + "less"}));
    g.push_back(record(p + "switch_i", "Switch", {p + "merge_i", p + "cond"}));
    g.push_back(record(p + "switch_v", "Switch", {p + "merge_v", p + "cond"}));
    g.push_back(record(p + "one", "Const"));
    g.push_back(record(p + "count", "AddV2", {p + "switch_i:1", p + "one"}));
    g.push_back(record(p + "twice", "AddV2", {p + "switch_v:1", p + "switch_v:1"}));
    g.push_back(record(p + "next_i", "NextIteration", {p + "count"}));
    g.push_back(record(p + "next_v", "NextIteration", {p + "twice"}));
    g.push_back(record(p + "exit_i", "Exit", {p + "switch_i"}));
    g.push_back(record(p + "exit_v", "Exit", {p + "switch_v"}));
}

// x, two loops one after the other, an output reading the second.
Records two_loops() {
    Records g{record("x", "Placeholder"), record("zero", "Const")};
    counting_loop(g, "a/", "first", "x");
    counting_loop(g, "b/", "second", "a/exit_v");
    g.push_back(record("out", "Relu", {"b/exit_v"}));
    return g;
}

Records reversed(const Records& g) { return Records(g.rbegin(), g.rend()); }

Records shuffled(Records g, unsigned seed) {
    std::mt19937 random(seed);
    std::shuffle(g.begin(), g.end(), random);
    return g;
}

std::vector<std::string> names_in(const Records& g, const std::vector<size_t>& order) {
    std::vector<std::string> out;
    for (size_t k : order) out.push_back(g[k].name);
    return out;
}

size_t index_of(const Records& g, const std::string& name) {
    return static_cast<size_t>(std::find_if(g.begin(), g.end(), [&](const NodeRecord& n) { return n.name == name; }) -
                               g.begin());
}

}  // namespace

TEST_CASE("the builder fed the check's analysis of its records analyses nothing again, and lays out as its own would") {
    const std::vector<std::string> outputs{"out"};
    const Records plain{record("x", "Placeholder"), record("y", "Relu", {"x"}), record("out", "Relu", {"y"})};
    const std::pair<std::string, Records> graphs[] = {
        {"no loop", plain}, {"two loops", two_loops()}, {"two loops shuffled", shuffled(two_loops(), 3)},
        {"two loops reversed", reversed(two_loops())}};
    for (const auto& [what, g] : graphs) {
        CAPTURE(what);
        const std::shared_ptr<const FrameAnalysis> checked = checked_frames(g, &outputs);
        CHECK(builder_frames(g, checked).get() == checked.get());
        const std::shared_ptr<const FrameAnalysis> own = builder_frames(g, nullptr);
        CHECK(own.get() != checked.get());
        CHECK(checked->order == own->order);
        CHECK(checked->exit_frames == own->exit_frames);
        // every node once, each after what it reads but a loop's way back
        std::vector<size_t> sorted = checked->order;
        std::sort(sorted.begin(), sorted.end());
        CHECK(sorted.size() == g.size());
        CHECK(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
        const std::vector<std::string> laid = names_in(g, checked->order);
        auto place = [&](const std::string& name) { return std::find(laid.begin(), laid.end(), name) - laid.begin(); };
        for (const NodeRecord& n : g)
            for (const std::string& input : n.inputs)
                if (n.op != "Merge") CHECK(place(input.substr(0, input.find(':'))) < place(n.name));
    }
    // the frames are the Enters' frame_name attributes, read in the records' bytes
    const Records g = two_loops();
    CHECK(checked_frames(g, &outputs)->exit_frames ==
          std::unordered_map<std::string, std::string>{
              {"a/exit_i", "first"}, {"a/exit_v", "first"}, {"b/exit_i", "second"}, {"b/exit_v", "second"}});
    CHECK(checked_frames(plain, &outputs)->order == std::vector<size_t>{0, 1, 2});
}

TEST_CASE("the check refuses what the builder's own analysis lets by; an analysis of other nodes is refused") {
    const std::vector<std::string> outputs{"out"};
    Records stray = two_loops();
    stray[index_of(stray, "b/exit_v")].inputs = {"x"};
    CHECK_THROWS_WITH(checked_frames(stray, &outputs),
                      "[ERROR] b/exit_v Exit does not leave a loop (port 0 of a loop's Switch): it belongs to no loop "
                      "frame");
    // the builder binds such an Exit by its name's frame: it has no resolved frame
    const std::shared_ptr<const FrameAnalysis> own = builder_frames(stray, nullptr);
    CHECK(own->exit_frames.count("b/exit_v") == 0);
    CHECK(own->exit_frames.at("a/exit_v") == "first");
    // an output inside a loop: refused where the outputs are given alone
    const std::vector<std::string> inside{"a/twice"};
    CHECK_THROWS_WITH(checked_frames(two_loops(), &inside),
                      "[ERROR] a/twice AddV2 lies inside the loop frame first: a model output is read outside every "
                      "loop, behind the loop's Exit");
    CHECK(checked_frames(two_loops(), nullptr)->nodes == two_loops().size());
    // the check's analysis of another graph is no builder's
    Records fewer = two_loops();
    fewer.pop_back();
    CHECK_THROWS_WITH(builder_frames(fewer, checked_frames(two_loops(), &outputs)),
                      "[BUG] the loop frames were analysed on 35 nodes, the graph builder takes 34");
}

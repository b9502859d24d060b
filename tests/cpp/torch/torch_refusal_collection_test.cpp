// The refusal collection of the PyTorch driver (torch_driver/refusal_collection): what the
// walk over a model's nodes refuses, listed in graph order, and how the compile ends on it.
#include <map>

#include "test_support.hpp"
#include "torch/torch_driver/refusal_collection.hpp"

using namespace npu;
using namespace npu::torch_driver;

namespace {

// The host's side: each refused node's lines, by id, and the ids asked for, in order.
struct HostLines {
    std::map<size_t, std::vector<std::string>> of;
    std::vector<size_t> asked;
    RefusalLinesOf lines() {
        return [this](size_t id) {
            asked.push_back(id);
            return of.at(id);
        };
    }
};

NodePlace node(const std::string& kind, const std::string& value, const std::string& path) {
    return {kind, value, path, "", ""};
}

}  // namespace

TEST_CASE("refused nodes and kinds are listed in graph order, a kind's line where its first node stands") {
    // nodes 0..6 of a graph: a record refused at 5, a converter's refusal at 2 (collected
    // later, but earlier in the graph), a node of an unbuilt kind at 3 and at 6
    RefusalCollection c;
    HostLines host;
    host.of[0] = {"[ERROR] record of x.5 refused", "[ERROR] at node x.5 (aten::mul): body"};
    host.of[1] = {"[ERROR] conv refused"};
    c.note_node(5, 0);
    c.note_kind(node("aten::lstm", "y", "rnn"), KindRefusal::unbuilt, 3);
    c.note_kind(node("aten::lstm", "z", "rnn2"), KindRefusal::unbuilt, 6);
    c.note_node(2, 1);
    CHECK(c.has_nodes());

    const std::vector<std::string> expected = {"[ERROR] conv refused", "[ERROR] not built yet: aten::lstm (2 nodes): rnn, rnn2",
                                               "[ERROR] record of x.5 refused", "[ERROR] at node x.5 (aten::mul): body"};
    CHECK(c.lines(host.lines()) == expected);
    CHECK(host.asked == std::vector<size_t>{1, 0});

    // with a refused kind the compile ends as the kind check would: the last line its exit
    HostLines again = host;
    again.asked.clear();
    const RefusalEnding end = c.ending(true, again.lines());
    CHECK(end.printed == std::vector<std::string>(expected.begin(), expected.end() - 1));
    CHECK(end.exit_line == expected.back());
    CHECK_FALSE(end.raised);
}

TEST_CASE("without a refused kind, every refused node but the last is printed and the last raised") {
    RefusalCollection c;
    HostLines host;
    host.of[7] = {"[ERROR] a"};
    host.of[8] = {"[ERROR] b", "[ERROR] at node b"};
    host.of[9] = {"[ERROR] c"};
    c.note_node(4, 9);
    c.note_node(1, 8);
    c.note_node(4, 7);  // one place twice: the one collected first first
    const std::vector<RefusedNode> order = c.nodes_in_order();
    REQUIRE(order.size() == 3);
    CHECK(order[0].id == 8);
    CHECK(order[1].id == 9);
    CHECK(order[2].id == 7);

    const RefusalEnding end = c.ending(false, host.lines());
    CHECK(end.printed == std::vector<std::string>{"[ERROR] b", "[ERROR] at node b", "[ERROR] c"});
    CHECK(end.raised == size_t{7});
    CHECK_FALSE(end.exit_line);
    CHECK(host.asked == std::vector<size_t>{8, 9});  // the raised one places itself

    RefusalCollection none;
    CHECK_FAILS_WITH(none.ending(false, host.lines()), ErrorKind::Assertion, "[BUG]");
    CHECK_FAILS_WITH(none.ending(true, host.lines()), ErrorKind::Assertion, "[BUG]");
}

TEST_CASE("an unsupported kind leads with the factory's message, before any node refused earlier") {
    RefusalCollection c;
    HostLines host;
    host.of[0] = {"[ERROR] first"};
    c.note_node(0, 0);
    c.note_kind(node("aten::foo", "v.1", ""), KindRefusal::unsupported, 2);
    const std::vector<std::string> lines = c.lines(host.lines());
    CHECK(lines == std::vector<std::string>{"[ERROR] NPU Complier does not support type aten::foo operator, name: v.1",
                                            "[ERROR] aten::foo (1 node): forward", "[ERROR] first"});
}

TEST_CASE("a value goes without a record, and so does every value computed from it") {
    RefusalCollection c;
    CHECK_FALSE(c.any_unrecorded());
    CHECK_FALSE(c.reads_unrecorded({"x"}));
    c.unrecord({"a", "b"});
    CHECK(c.any_unrecorded());
    const std::pair<std::vector<std::string>, bool> reads[] = {
        {{"x", "b"}, true}, {{"a"}, true}, {{"x", "y"}, false}, {{}, false}};
    for (const auto& [inputs, unrecorded] : reads) CHECK(c.reads_unrecorded(inputs) == unrecorded);
    CHECK(c.unrecorded({"z", "a"}));
    CHECK_FALSE(c.unrecorded({"z"}));
}

// The ties and floors of the PyTorch Q tuning, on hand-built operator lists.
#include <vector>

#include "graph_fixture.hpp"
#include "quantize/torch_qsearch/q_associations.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::torch_qsearch;

namespace {

// Operators of one list, each of a type and with inputs among those made before it.
struct OpList {
    graph_test::Graph g;
    std::vector<const ir::Operator*> ops;
    // The name joins type and uid, such as "Conv2d3", so distinct uids keep names apart within one
    // graph. Later calls pass the returned reference as an input, so operators are made in
    // dependency order.
    ir::Operator& add(const char* type, int64_t uid, std::vector<ir::Operator*> inputs = {}) {
        ir::Operator& op = g.tensor(std::string(type) + std::to_string(uid), {1}, 0);
        op.type_ = type;
        op.uid = uid;
        op.set_input_operators(inputs);
        ops.push_back(&op);
        return op;
    }
};

}  // namespace

TEST_CASE("tune ties: state pairs first, then the types in table order, operators in list order") {
    OpList l;
    ir::Operator& x = l.add("Placeholder", 1);
    ir::Operator& w = l.add("Const", 2);
    ir::Operator& conv = l.add("Conv2d", 3, {&x, &w});
    ir::Operator& relu = l.add("Relu", 4, {&conv});
    ir::Operator& cat = l.add("Concat", 5, {&relu, &x});
    ir::Operator& add = l.add("Add", 6, {&cat, &relu});
    ir::Operator& reshape = l.add("Reshape", 7, {&add});
    l.add("Copy", 8, {&reshape});
    ir::Operator& slice = l.add("FusedSlice", 9, {&reshape, &x});  // ties its first input alone
    l.add("Sigmoid", 10, {&slice});
    l.add("Mul", 11, {&slice, &x});  // no tie of its own
    const UidGroups lists = association_lists(l.ops, {{&x, &reshape}});
    // The pair handed in comes first, as {1, 7}. Add then ties its two inputs, 5 and 4, and leaves
    // its own uid 6 out, while Concat ties its inputs 4 and 1 and then itself, 5. FusedSlice,
    // Reshape, Relu and Copy tie their first input with themselves.
    CHECK(lists == UidGroups{{1, 7}, {5, 4}, {4, 1, 5}, {7, 9}, {6, 7}, {3, 4}, {7, 8}});
    // Lists that share a uid join transitively: {1, 7} meets {4, 1, 5} through 1, and 7 brings in
    // 9, 6 and 8. Uids 2, 10 and 11 stand in no list and so stay out.
    CHECK(merge_sublists(lists) == UidGroups{{1, 3, 4, 5, 6, 7, 8, 9}});
}

TEST_CASE("tune floors: a Sigmoid's input group at least 12, a Tanh's 13, in list order") {
    OpList l;
    ir::Operator& a = l.add("Conv2d", 1);
    ir::Operator& b = l.add("Conv2d", 2);
    l.add("Tanh", 3, {&a});
    l.add("Sigmoid", 4, {&b});
    const std::vector<ActivationFloor> floors = activation_floors(l.ops);
    REQUIRE(floors.size() == 2);
    CHECK((floors[0].input_uid == 1 && floors[0].floor == 13));
    CHECK((floors[1].input_uid == 2 && floors[1].floor == 12));
    const UidGroups groups{{5, 6}, {2, 7}, {7, 9}};
    CHECK(group_of(7, groups) == std::vector<int64_t>{2, 7});  // the first group holding it
    // A uid that no group holds forms a group of its own.
    CHECK(group_of(8, groups) == std::vector<int64_t>{8});
}

TEST_CASE("tune ties: an operator without the inputs its type ties is refused") {
    struct Case {
        const char* type;
        int inputs;
    };
    for (const Case& c : {Case{"Add", 1}, Case{"Sub", 0}, Case{"Relu", 0}, Case{"Copy", 0}, Case{"Split", 0}}) {
        CAPTURE(c.type);
        OpList l;
        ir::Operator& x = l.add("Placeholder", 1);
        // The same operator fills all the input slots, so just their number varies; Add with 1 is
        // one short of the two it ties.
        std::vector<ir::Operator*> inputs(static_cast<size_t>(c.inputs), &x);
        l.add(c.type, 2, inputs);
        CHECK_FAILS_WITH(association_lists(l.ops, {}), ErrorKind::Index, "list index out of range");
    }
    OpList l;
    l.add("Concat", 1);  // a join without inputs ties itself alone
    CHECK(association_lists(l.ops, {}) == UidGroups{{1}});
    l.add("Tanh", 2);
    // The floor is recorded under the input's uid, which a Tanh without inputs cannot supply.
    CHECK_FAILS_WITH(activation_floors(l.ops), ErrorKind::Index, "list index out of range");
}

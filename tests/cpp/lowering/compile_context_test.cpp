// The compile context and the lowering's shared operator helpers: the settings a compile
// graph hands its operators (and a hook outside a compile reads), a setting refused where
// it is read, the weight settings' choices, the placement check, the writes-nothing guard,
// runs stored on an operator with their traffic, and pruning and compression of weights
// against values worked out by hand.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/instr_gen/traffic.hpp"
#include "common/address_spaces.hpp"
#include "common/fp16.hpp"
#include "ir/compile_graph.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/stream_keys.hpp"
#include "lowering/copy.hpp"
#include "lowering/weight_request.hpp"
#include "lowering/weights.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::lower;

namespace {

std::shared_ptr<CompileContext> context_with_mac_num(int64_t mac_num) {
    auto c = std::make_shared<CompileContext>();
    Settings s;
    s.mac_num = mac_num;
    c->lowering = s;
    return c;
}

// An operator that keeps the traffic of its commands, as the front ends' do.
struct CountingOp : ir::Operator {
    using ir::Operator::Operator;
    instr::traffic::Traffic traffic;
    instr::traffic::Traffic* command_traffic_slot() override { return &traffic; }
};

// A one-row copy of `n` elements from DATA 0x100 to DATA 0x200.
CommandRun copy_run(int64_t cmd_offset, int64_t n) {
    CommandRun run(cmd_offset);
    ir::copy_plan::Block whole;
    whole.shape = {1, 1, n};
    whole.data_channel = whole.out_channel = n;
    copy_rows(run, {1, n, n, n}, whole, space_address("DATA", 0x100), space_address("DATA", 0x200), Settings{});
    return run;
}

}  // namespace

TEST_CASE("the compile graph hands its context to every operator of its order, however it entered") {
    ir::CompileGraph g;
    ir::Operator& before = g.make<ir::Operator>("before");
    auto context = context_with_mac_num(3);
    g.set_context(context);
    ir::Operator& appended = g.make<ir::Operator>("appended");
    ir::Operator inserted("inserted"), after("after"), replacement("replacement"), reordered("reordered");
    g.insert_before(appended, inserted);
    g.insert_after(appended, after);
    g.replace(after, replacement);
    for (ir::Operator* op : {&before, &appended, &inserted, &replacement}) {
        CHECK(op->graph_context() == context.get());
        CHECK(hook_settings(*op).mac_num == 3);
    }
    // What the order gave up keeps the settings of its compile; what enters by a new order takes them.
    CHECK(after.graph_context() == context.get());
    CHECK(reordered.graph_context() == nullptr);
    g.assign_order({&reordered, &before});
    CHECK(reordered.graph_context() == context.get());
    // A new context for the next compile reaches the order as it stands.
    auto next = context_with_mac_num(5);
    g.set_context(next);
    CHECK(hook_settings(before).mac_num == 5);
    CHECK(hook_settings(appended).mac_num == 3);  // out of the order since assign_order
    g.assign_order({&before});  // must not leave the graph pointing at destroyed operators
}

TEST_CASE("outside a compile a hook reads its settings through the module's reader, once per call") {
    ir::Operator loose("loose");
    int reads = 0;
    install_context_reader([&reads] {
        ++reads;
        return std::shared_ptr<const CompileContext>(context_with_mac_num(7));
    });
    CHECK(hook_settings(loose).mac_num == 7);
    CHECK(reads == 1);
    // An operator in a compile never calls the reader.
    ir::CompileGraph g;
    ir::Operator& held = g.make<ir::Operator>("held");
    g.set_context(context_with_mac_num(2));
    CHECK(hook_settings(held).mac_num == 2);
    CHECK(reads == 1);
    // Without a reader the defaults hold.
    install_context_reader(nullptr);
    CHECK(hook_settings(loose).mac_num == Settings{}.mac_num);
}

TEST_CASE("a setting the context refused fails where it is read, with the refusal it met") {
    Checked<int64_t> fine = int64_t{64};
    CHECK(fine.get() == 64);
    Checked<int64_t> refused = Checked<int64_t>::refused(std::make_exception_ptr(std::invalid_argument("MAC_UNIT")));
    for (int i = 0; i < 2; ++i) CHECK_THROWS_WITH_AS(refused.get(), "MAC_UNIT", std::invalid_argument);
}

TEST_CASE("weight settings: which family compresses which weight") {
    WeightSettings w;
    w.compress_matmul = true;
    w.compress_conv2d = true;
    w.excluded = std::vector<std::string>{"shared"};
    w.conv2d_excluded = std::vector<std::string>{"filter_only"};
    struct Case {
        bool conv2d;
        const char* name;
        bool compressed;
    };
    for (const Case& c : {Case{false, "w", true}, Case{true, "w", true}, Case{false, "shared", false},
                          Case{true, "shared", false}, Case{true, "filter_only", false}, Case{false, "filter_only", true}}) {
        CAPTURE(c.name);
        CHECK(w.compresses(c.conv2d, c.name) == c.compressed);
    }
    w.compress_conv2d = false;
    CHECK_FALSE(w.compresses(true, "w"));
    CHECK(w.compresses(false, "w"));
    // The exclusions are read only when a switch is on.
    WeightSettings off;
    off.excluded = Checked<std::vector<std::string>>::refused(std::make_exception_ptr(std::runtime_error("bad list")));
    CHECK_FALSE(off.compresses(false, "w"));
    off.compress_matmul = true;
    CHECK_THROWS_WITH(off.compresses(false, "w"), "bad list");
    // Without tables, a weight is neither pruned nor clipped.
    const WeightPolicy p = off.policy_of("w");
    CHECK_FALSE(p.prunes);
    CHECK_FALSE(p.range.get().has_value());
    // every name asked about is a weight of the compile, its switch on or off, listed once
    CHECK(w.looked_up->seen() == std::vector<std::string>{"w", "shared", "filter_only"});
    CHECK(off.looked_up->seen() == std::vector<std::string>{"w"});
}

TEST_CASE("addresses: a tensor the plan has not placed has none") {
    ir::Operator input("input"), out("out");
    input.io_type_ = ir::IoRole::In;
    out.io_type_ = ir::IoRole::SeparateOut;
    input.data_addr = 0x40;
    out.data_addr = -1;
    CHECK(operand_address(out, input) == (space_base("DATA_IN") | 0x40));
    CHECK_FAILS_WITH(output_address(out), ErrorKind::Assertion,
                     "[BUG] an address in DATA_OUT is asked for before the memory plan placed it");
    CHECK_FAILS_WITH(placed_address("DATA", -8), ErrorKind::Assertion, "an address in DATA is asked for");
    CHECK(placed_address("CMD", 0) == space_base("CMD"));
}

TEST_CASE("addresses: every helper of a placed block goes through the one placement check") {
    ir::Operator op("op"), weight("weight"), reader("reader");
    op.io_type_ = ir::IoRole::SeparateOut;
    op.ro_type = "const";
    weight.io_type_ = ir::IoRole::Const;
    ValueWeights store;
    const StreamKey key = held_key(weight, "Conv2D [1, 1, 2, 1] no bias");
    ask(op, weight, key, OperandRole::Kernel);
    struct Case {
        const char* helper;
        const char* space;
        std::function<int64_t(int64_t)> address;  // of the block placed at 0x100, 8 bytes in
        std::function<void(int64_t)> place;
    };
    const Case cases[] = {
        {"input", "DATA_OUT", [&](int64_t b) { return operand_address(reader, op, b); }, [&](int64_t o) { op.data_addr = o; }},
        {"output", "DATA_OUT", [&](int64_t b) { return output_address(op, b); }, [&](int64_t o) { op.data_addr = o; }},
        {"scratch", "DATA", [&](int64_t b) { return scratch_address(op, b); }, [&](int64_t o) { op.tmp_addr = o; }},
        {"read-only", "WEIGHT", [&](int64_t b) { return read_only_address(op, b); }, [&](int64_t o) { op.ro_addr = o; }},
        {"role", "WEIGHT", [&](int64_t b) { return role_address("const", op.ro_addr, b); },
         [&](int64_t o) { op.ro_addr = o; }},
        {"the weight's stream", "WEIGHT", [&](int64_t b) { return stream_address(store, op, weight) + b; },
         [&](int64_t o) { weight.data_addr = o; }},
    };
    for (const Case& c : cases) {
        CAPTURE(c.helper);
        c.place(0x100);
        CHECK(c.address(8) == (space_base(c.space) | 0x108));
        // An unplaced block is refused even where the bytes into it would make the offset positive.
        c.place(-1);
        CHECK_FAILS_WITH(c.address(8), ErrorKind::Assertion,
                         "[BUG] an address in " + std::string(c.space) + " is asked for before the memory plan placed it");
    }
    SUBCASE("a reader with a copy of its own reads it from its read-only data") {
        op.ro_addr = 0x300;
        weight.data_addr = 0x100;
        take_own_stream(op, store, key, {1.0f, 2.0f});
        REQUIRE(store.has_own_stream(op));
        CHECK(stream_address(store, op, weight) == (space_base("WEIGHT") | 0x300));
    }
}

TEST_CASE("the writes-nothing guard: compile-time contents and value views") {
    struct Case {
        bool prepared;
        ir::RefMode mode;
        bool nothing;
    };
    for (const Case& c : {Case{false, ir::RefMode::NoRef, false}, Case{true, ir::RefMode::NoRef, true},
                          Case{false, ir::RefMode::OptiValueRef, true}, Case{false, ir::RefMode::ValueRef, false},
                          Case{false, ir::RefMode::ShapeValueRef, false}}) {
        ir::Operator op("op");
        op.is_content_prepared_ = c.prepared;
        op.ref_mode = c.mode;
        CHECK(writes_nothing(op) == c.nothing);
    }
}

TEST_CASE("runs stored on an operator: words, kinds, traffic, and a run that continues them") {
    CountingOp op("op");
    op.cmd_addr = 0x80;
    CHECK_FALSE(op.cmd_kinds_listed);
    const CommandRun first = copy_run(op.cmd_addr, 16);
    store_run(op, first);
    CHECK(op.cmd_kinds_listed);
    CHECK(op.cmd_words == first.stream().words());
    const size_t data = 0;  // the index of DATA in the report's spaces
    CHECK(op.traffic.read[data] == 32);
    CHECK(op.traffic.write[data] == 32);
    // A continued run starts behind the words held; appending adds its words and traffic.
    CommandRun more = continued_run(op);
    CHECK(more.next_cmd_addr() == space_address("CMD", 0x80 + 4 * static_cast<int64_t>(first.stream().words().size())));
    more = copy_run(0x80 + 4 * static_cast<int64_t>(first.stream().words().size()), 8);
    append_run(op, more);
    CHECK(op.cmd_words.size() == first.stream().words().size() + more.stream().words().size());
    CHECK(op.traffic.read[data] == 48);
    // Storing replaces, clearing empties words and traffic alike.
    store_run(op, more);
    CHECK(op.traffic.read[data] == 16);
    clear_commands(op);
    CHECK(op.cmd_words.empty());
    CHECK(op.cmd_kinds.empty());
    CHECK(op.traffic.read[data] == 0);
    // An operator that keeps no traffic takes the words all the same.
    ir::Operator plain("plain");
    store_run(plain, first);
    CHECK(plain.cmd_words == first.stream().words());
}

TEST_CASE("pruning zeroes the smallest share of the magnitudes, rounded half up") {
    struct Case {
        std::vector<float> values;
        double share;
        std::vector<float> pruned;
    };
    const std::vector<Case> cases = {
        {{0.5f, -0.1f, 0.3f, -0.7f}, 50, {0.5f, 0.0f, 0.0f, -0.7f}},
        {{1, -2, 3, -4, 5}, 50, {0, 0, 0, -4, 5}},   // 2.5 rounds to 3
        {{1, -2, 3, -4, 5}, 0, {1, -2, 3, -4, 5}},
        {{1, -2, 3}, 100, {0, 0, 0}},
        {{2, -2, 2, 1}, 25, {2, -2, 2, 0}},          // equal to the gate: kept
        {{2, -2, 2, 1}, 50, {2, -2, 2, 0}},           // ties at the gate stay: fewer than the share go
    };
    for (const Case& c : cases) {
        std::vector<float> v = c.values;
        prune(v.data(), v.size(), c.share);
        CAPTURE(c.share);
        CHECK(v == c.pruned);
    }
    std::vector<float> none;
    prune(none.data(), 0, 50);
    CHECK_FAILS_WITH(prune(none.data(), 0, -1), ErrorKind::Assertion, "prune ratio");
}

TEST_CASE("compression: a mask word per 16 weights, then the fp16 codes of those not zero") {
    std::vector<float> v(18, 0.0f);
    v[1] = 1.5f;
    v[3] = -2.0f;
    v[17] = 0.25f;
    CompressedWeights c = compress(v.data(), v.size(), std::nullopt);
    CHECK(c.mask_count == 2);
    CHECK(c.scale == fp16::from_float(1.0f));
    CHECK(c.bias == 0);
    const std::vector<uint16_t> plain = {0x000A, 0x0002, fp16::from_float(1.5f), fp16::from_float(-2.0f),
                                         fp16::from_float(0.25f)};
    CHECK(c.words == plain);
    // A range clips the values first.
    c = compress(v.data(), v.size(), std::array<double, 2>{-1.0, 1.0});
    const std::vector<uint16_t> clipped = {0x000A, 0x0002, fp16::from_float(1.0f), fp16::from_float(-1.0f),
                                           fp16::from_float(0.25f)};
    CHECK(c.words == clipped);
}

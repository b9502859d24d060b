// The pooling family's hook bodies (MaxPool, AvgPool) on hand-built graphs: the shape step
// and its refusals, the commands against words composed from the pooling and copy field
// tables, and the request they record.
#include "commands/instr_gen/tables_data_move.hpp"
#include "common/fp16.hpp"
#include "family_test.hpp"
#include "tensorflow/graphdef_layers/pool.hpp"

namespace {

PoolFields window(int64_t kh, int64_t kw, const char* padding = "VALID") {
    PoolFields f;
    f.padding = padding;
    f.data_format = "NHWC";
    // Window and stride are set together because the shape step accepts only equal ones. The
    // entries follow NHWC, so the 1s at both ends leave batch and channel alone.
    f.ksize = f.strides = {1, kh, kw, 1};
    return f;
}

// A pooling operator reading one model input of `in_shape`, its output at DATA 0x200.
struct PoolGraph {
    // Must stay the first member: the two references are bound to operators created in it.
    Graph g;
    ir::Operator& input;
    ir::Operator& pool;
    explicit PoolGraph(ir::Shape in_shape)
        : input(g.tensor("x", std::move(in_shape), 0x40, "in")), pool(g.tensor("pool", {}, 0x200)) {
        // Removes the placeholder shape, so that a test can tell whether the shape step has set
        // one.
        pool.shape_.reset();
        pool.input_num_ = 1;
        // A byte address; the first command's link to its successor is computed from it.
        pool.cmd_addr = 0x100;
        Graph::link(pool, {&input});
    }
};

}  // namespace

TEST_CASE("pool shape: windows tiling the plane, VALID or SAME without padding") {
    for (const char* padding : {"VALID", "SAME"}) {
        CAPTURE(padding);
        // Height 4 / 2 and width 6 / 3 both give 2 without remainder, so SAME needs no padding and
        // must agree with VALID. Batch 2 and channel 16 pass through.
        PoolGraph p({2, 4, 6, 16});
        PoolFields f = window(2, 3, padding);
        REQUIRE(pool_gen_shape(p.pool, f));
        CHECK(*p.pool.shape_ == ir::Shape{2, 2, 2, 16});
        // 128 elements of two bytes each.
        CHECK(p.pool.size_ == 2 * 2 * 2 * 16 * 2);
        // The OR is zero only if all four paddings are zero.
        CHECK((f.pad_top | f.pad_bottom | f.pad_left | f.pad_right) == 0);
        CHECK(p.pool.extra_info_ == std::string("NHWC, strides: [1, 2, 3, 1], k_size: [1, 2, 3, 1], ") + padding);
        CHECK(pool_flops(p.pool, f) > 0);
    }
}

TEST_CASE("pool shape: an input without a shape waits, every other fault is refused") {
    SUBCASE("no input shape yet") {
        PoolGraph p({1, 4, 4, 8});
        // A missing input shape is no fault: the step returns false and leaves the output unset,
        // whereas the cases below raise an assertion.
        p.input.shape_.reset();
        PoolFields f = window(2, 2);
        CHECK_FALSE(pool_gen_shape(p.pool, f));
        CHECK_FALSE(p.pool.shape_.has_value());
    }
    struct Case {
        ir::Shape in;
        PoolFields f;
        const char* message;
    };
    // Stride 1 under a 2 x 2 window makes the windows overlap.
    PoolFields unequal = window(2, 2);
    unequal.strides = {1, 1, 1, 1};
    PoolFields nchw = window(2, 2);
    nchw.data_format = "NCHW";
    // Stride and window are widened together; otherwise the unequal-stride refusal could hide the
    // range check.
    PoolFields wide = window(2, 2);
    wide.ksize = wide.strides = {1, 2, 1000, 1};
    PoolFields odd = window(2, 2, "EXPLICIT");
    // Each row departs from a valid pool in one respect. In the fifth, a height of 5 under windows
    // of 2 leaves one row over (5 = 2 * 2 + 1), and in the second the input has three dimensions
    // instead of four.
    const Case cases[] = {
        {{1, 4, 4, 8}, unequal, "pool ksize is not equal to strides"},
        {{1, 4, 4}, window(2, 2), "pool Pool input0 shape error"},
        {{1, 4, 4, 8}, nchw, "pool Pool input0 shape error"},
        {{1, 4, 4, 8}, wide, "pool ksize must in range ["},
        {{1, 5, 4, 8}, window(2, 2), "pool input shape [1, 5, 4, 8] ksize [1, 2, 2, 1] not supported"},
        {{1, 4, 4, 8}, odd, "pool Pool padding not supported"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.message);
        PoolGraph p(c.in);
        // The cases are const, so the shape step works on its own copy of the fields.
        PoolFields f = c.f;
        CHECK_FAILS_WITH(pool_gen_shape(p.pool, f), ErrorKind::Assertion, c.message);
    }
}

TEST_CASE("pool commands: one pooling command per channel group, recorded under the request's names") {
    for (bool average : {false, true}) {
        CAPTURE(average);
        // Sixteen channels fit in one group, so exactly one command is expected; the word count
        // below checks that.
        PoolGraph p({1, 4, 6, 16});
        PoolFields f = window(2, 3);
        REQUIRE(pool_gen_shape(p.pool, f));
        lower::RequestRecord request;
        pool_write_op_cmd(p.pool, f, average, request);
        const Words& w = p.pool.cmd_words;
        REQUIRE(w.size() == static_cast<size_t>(stream_words("op")));
        CHECK(p.pool.cmd_kinds == std::vector<std::string>{"op"});
        CHECK(field(w, 0, NPU_FIELD(tables::POOL, "op_type")) == 1);
        CHECK(field(w, 0, NPU_FIELD(tables::POOL, "proc_type")) == 1);  // pooling
        // The next command starts right behind this one: the base 0x100 plus four bytes for each
        // word of the command, in the CMD space.
        CHECK(field(w, 0, NPU_FIELD(tables::POOL, "next_cmd_addr")) == (CMD | (0x100 + 4 * stream_words("op"))));
        CHECK(field(w, 0, NPU_FIELD(tables::POOL, "data_addr")) == (DATA_IN | 0x40));
        CHECK(field(w, 0, NPU_FIELD(tables::POOL, "out_addr")) == (DATA | 0x200));
        CHECK(field(w, 0, NPU_FIELD(tables::POOL, "pool_mode")) == (average ? 1 : 0));
        CHECK(field(w, 0, NPU_FIELD(tables::POOL, "height")) == 4);
        CHECK(field(w, 0, NPU_FIELD(tables::POOL, "width")) == 6);
        CHECK(field(w, 0, NPU_FIELD(tables::POOL, "channel")) == 16);
        CHECK(field(w, 0, NPU_FIELD(tables::POOL, "pool_height")) == 2);
        CHECK(field(w, 0, NPU_FIELD(tables::POOL, "pool_width")) == 3);
        // An average needs the divisor, 2 * 3 = 6 positions, encoded as a 16-bit float. A maximum
        // has no use for it and leaves the field 0.
        CHECK(field(w, 0, NPU_FIELD(tables::POOL, "para")) == (average ? fp16::from_float(2 * 3) : 0));  // the window's positions
        // Stops the test before the next line dereferences a missing entry.
        REQUIRE(request.get<std::string>("pool_mode"));
        CHECK(*request.get<std::string>("pool_mode") == (average ? "AvgPool" : "MaxPool"));
        CHECK(*request.get<int64_t>("cmd_addr") == (CMD | 0x100));
        CHECK(*request.get<int64_t>("data_addr") == (DATA_IN | 0x40));
        CHECK(*request.get<ir::Shape>("shape") == ir::Shape{1, 4, 6, 16});
        // The window's size is recorded for an average only; find returns null for a name that was
        // not recorded.
        CHECK((request.find("pool_h_w") != nullptr) == average);
    }
}

TEST_CASE("pool commands: a 1 x 1 maximum is a copy of the whole tensor; a prepared operator writes nothing") {
    PoolGraph p({1, 2, 2, 8});
    // The maximum over a single value is that value, so no pooling is needed.
    PoolFields f = window(1, 1);
    REQUIRE(pool_gen_shape(p.pool, f));
    lower::RequestRecord request;
    pool_write_op_cmd(p.pool, f, false, request);
    REQUIRE(p.pool.cmd_kinds == std::vector<std::string>{"op"});
    // The words are now read through the copy table instead of the pooling table, as the command
    // is of another kind.
    const Words& w = p.pool.cmd_words;
    CHECK(field(w, 0, NPU_FIELD(tables::COPY, "proc_type")) == 2);  // a copy
    CHECK(field(w, 0, NPU_FIELD(tables::COPY, "data_addr")) == (DATA_IN | 0x40));
    CHECK(field(w, 0, NPU_FIELD(tables::COPY, "out_addr")) == (DATA | 0x200));
    // The request follows the command: it carries the copy's entries and no pooling mode.
    CHECK(request.find("pool_mode") == nullptr);
    CHECK(*request.get<int64_t>("data_channel_bias_width") == 8);

    SUBCASE("prepared at compile time") {
        PoolGraph q({1, 2, 2, 8});
        REQUIRE(pool_gen_shape(q.pool, f));
        // Set by hand to reach the early return, since pool_prepare_content refuses to compute a
        // pool's content.
        q.pool.is_content_prepared_ = true;
        lower::RequestRecord none;
        pool_write_op_cmd(q.pool, f, true, none);
        CHECK(none.empty());
        CHECK(q.pool.cmd_words.empty());
    }
    SUBCASE("before the shape step") {
        PoolGraph q({1, 2, 2, 8});
        // These fields never went through pool_gen_shape. The write must assert instead of
        // composing a command from unset values.
        PoolFields unread;
        lower::RequestRecord none;
        CHECK_FAILS_WITH(pool_write_op_cmd(q.pool, unread, true, none), ErrorKind::Assertion, "gen_shape has not run");
    }
    SUBCASE("a compile-time input is refused") {
        PoolGraph q({1, 2, 2, 8});
        // An input whose value is already known could invite folding the pool at compile time. The
        // hook refuses, and its message names the operator type passed in.
        q.input.is_content_prepared_ = true;
        CHECK_FAILS_WITH(pool_prepare_content(q.pool, "AvgPool"), ErrorKind::Assertion,
                         "AvgPool prepare content is not supported");
    }
}

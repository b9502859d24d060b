// The one-input operators' hook bodies (Copy, Fp16ToFp32, Abs) on hand-built graphs: the
// shape step, the refusal of compile-time inputs, the commands against the words the
// field tables compose, and Abs's value at compile time.
#include <cmath>
#include <tuple>

#include "commands/instr_gen/tables_conversion.hpp"
#include "commands/instr_gen/tables_data_move.hpp"
#include "commands/instr_gen/tables_op.hpp"
#include "common/fp16.hpp"
#include "family_test.hpp"
#include "lowering/stream_keys.hpp"
#include "tensorflow/graphdef_layers/copies.hpp"

namespace {

// An operator reading `input`, its output at DATA_OUT 0x300 (a model output's copy).
ir::Operator& reader(Graph& g, ir::Operator& input, int64_t element_bytes, const char* word) {
    // The role "separate_out" puts the output in DATA_OUT, apart from the run-time inputs in DATA,
    // so the address checks can tell the two buffers apart.
    ir::Operator& op = g.tensor("out", {}, 0x300, "separate_out");
    op.shape_.reset();
    op.input_num_ = 1;
    op.cmd_addr = 0x80;
    Graph::link(op, {&input});
    // The shape step runs inside the helper, so each test receives an operator with shape and size
    // set. `element_bytes` affects the size only: 2 for fp16, 4 for fp32.
    REQUIRE(single_input_gen_shape(op, word, element_bytes));
    return op;
}

}  // namespace

TEST_CASE("single-input shape: the input's, sized by the output's element; the input count checked") {
    Graph g;
    ir::Operator& x = g.tensor("x", {1, 3, 5}, 0x40);
    ir::Operator& to32 = reader(g, x, 4, "Fp16ToFp32");
    CHECK(*to32.shape_ == ir::Shape{1, 3, 5});
    CHECK(to32.size_ == 15 * 4);
    // The recorded count becomes 2 while one input stays linked. In the message the 2 is the
    // recorded count and the 1 is the number of links.
    to32.input_num_ = 2;
    CHECK_FAILS_WITH(single_input_gen_shape(to32, "Copy", 2), ErrorKind::Assertion,
                     "[ERROR] out input num of Copy must be 2, but it's 1");
    // Set only after the shape step has run, so the refusal concerns the constant input and
    // nothing else.
    x.is_content_prepared_ = true;
    CHECK_FAILS_WITH(refuse_constant_input(to32, "Copy"), ErrorKind::Assertion,
                     "[ERROR] out Copy reads a tensor computed at run time, but its input x is known at compile time");
}

TEST_CASE("Copy: the input buffer into the output's own, in one copy command") {
    Graph g;
    ir::Operator& x = g.tensor("x", {1, 2, 2, 8}, 0x40);
    ir::Operator& copy = reader(g, x, 2, "Copy");
    lower::ValueWeights store;
    copy_write_op_cmd(copy, store);
    REQUIRE(copy.cmd_kinds == std::vector<std::string>{"op"});
    const Words& w = copy.cmd_words;
    CHECK(field(w, 0, NPU_FIELD(tables::COPY, "proc_type")) == 2);
    CHECK(field(w, 0, NPU_FIELD(tables::COPY, "data_addr")) == (DATA | 0x40));
    CHECK(field(w, 0, NPU_FIELD(tables::COPY, "out_addr")) == (DATA_OUT | 0x300));
    CHECK(field(w, 0, NPU_FIELD(tables::COPY, "channel")) == 8);
    // Only the product is checked, 1 * 2 * 2 = 4 positions of 8 channels, so the writer is free to
    // split them between height and width.
    CHECK(field(w, 0, NPU_FIELD(tables::COPY, "height")) * field(w, 0, NPU_FIELD(tables::COPY, "width")) == 4);
}

TEST_CASE("Copy of a constant named as an output: its values claimed in the weights step, read by their key") {
    Graph g;
    ir::Operator& c = g.constant("c", {8}, {1, 2, 3, 4, 5, 6, 7, 8});
    c.uid = 3;
    c.data_addr = 0x10;
    ir::Operator& copy = reader(g, c, 2, "Copy");
    lower::ValueWeights store;
    // The weights step must run before the write, with the same store: it claims the constant's
    // values, and the write then refers to them. A run-time input, as in the test above, needs no
    // claim.
    copy_update_weights(copy, store);
    copy_write_op_cmd(copy, store);
    // The source is now in WEIGHT at the constant's own address, not in DATA.
    CHECK(field(copy.cmd_words, 0, NPU_FIELD(tables::COPY, "data_addr")) == (WEIGHT | 0x10));
    REQUIRE(copy.stream_reads_.size() == 1);
    // The recorded read must carry the key under which the constant's plain values are held, or
    // the command could not be matched with its data.
    CHECK(copy.stream_reads_[0].key == lower::held_key(c, lower::values_layout()));
}

TEST_CASE("Fp16ToFp32: one conversion into the fp32 buffer; nothing once prepared") {
    Graph g;
    ir::Operator& x = g.tensor("x", {1, 4, 16}, 0x40);
    ir::Operator& to32 = reader(g, x, 4, "Fp16ToFp32");
    lower::ValueWeights store;
    fp16_to_fp32_write_op_cmd(to32, store);
    REQUIRE(to32.cmd_kinds.size() == 1);
    const Words& w = to32.cmd_words;
    CHECK(field(w, 0, NPU_FIELD(tables::FP16TOFP32, "data_addr")) == (DATA | 0x40));
    CHECK(field(w, 0, NPU_FIELD(tables::FP16TOFP32, "out_addr")) == (DATA_OUT | 0x300));
    // Emptied by hand, so any word found afterwards comes from the second call. The flag is set on
    // the output itself: its value is known, so no command is needed.
    to32.cmd_words.clear();
    to32.is_content_prepared_ = true;
    fp16_to_fp32_write_op_cmd(to32, store);
    CHECK(to32.cmd_words.empty());
}

TEST_CASE("Abs: max(x, 0) and min(x, 0) into the temporary buffer's halves, their difference into the output; |x| at compile time") {
    Graph g;
    ir::Operator& x = g.tensor("x", {2, 8}, 0x40);
    ir::Operator& abs = reader(g, x, 2, "Abs");
    abs_acquire_tmp_size(abs);
    // Two halves of 2 * 8 = 16 fp16 elements, 32 bytes each, 64 in all.
    CHECK(abs.tmp_size == 2 * 16 * 2);
    abs.tmp_addr = 0x1000;
    lower::RequestRecord request;
    abs_write_op_cmd(abs, request);
    REQUIRE(abs.cmd_kinds == std::vector<std::string>{"op", "op", "op"});
    const Words& w = abs.cmd_words;
    // Three commands of 17 words, so they begin at words 0, 17 and 34.
    REQUIRE(w.size() == 3 * 17);
    // The second half begins 32 bytes into the scratch, at 0x1020, right behind the maxima.
    const int64_t minima = DATA | (0x1000 + 16 * 2);
    // |x| is max(x, 0) - min(x, 0): -1.5 gives 0 - (-1.5) = 1.5, and 2 gives 2 - 0. Each tuple
    // holds a command's first word, its mode and its output; the `size_t` braces give both tuples
    // one type, which the loop's list requires.
    for (const auto& [at, mode, out] : {std::tuple{size_t{0}, 7, DATA | 0x1000}, std::tuple{size_t{17}, 8, minima}}) {
        CAPTURE(mode);  // 7 the larger, 8 the smaller of the tensor and the scalar 0
        CHECK(field(w, at, NPU_FIELD(tables::TENSOR_SCALAR, "proc_type")) == 6);
        CHECK(field(w, at, NPU_FIELD(tables::TENSOR_SCALAR, "tensor_proc_mode")) == mode);
        CHECK(field(w, at, NPU_FIELD(tables::TENSOR_SCALAR, "para")) == 0);
        CHECK(field(w, at, NPU_FIELD(tables::TENSOR_SCALAR, "data_addr")) == (DATA | 0x40));
        CHECK(field(w, at, NPU_FIELD(tables::TENSOR_SCALAR, "out_addr")) == out);
    }
    CHECK(field(w, 34, NPU_FIELD(tables::ELEMENT_WISE, "proc_type")) == 5);
    CHECK(field(w, 34, NPU_FIELD(tables::ELEMENT_WISE, "tensor_tensor_proc_mode")) == 1);  // the maxima less the minima
    // Order matters: the maxima are the first operand and the minima the second. Swapped, the
    // result would be -|x|.
    CHECK(field(w, 34, NPU_FIELD(tables::ELEMENT_WISE, "data0_addr")) == (DATA | 0x1000));
    CHECK(field(w, 34, NPU_FIELD(tables::ELEMENT_WISE, "data1_addr")) == minima);
    CHECK(field(w, 34, NPU_FIELD(tables::ELEMENT_WISE, "out_addr")) == (DATA_OUT | 0x300));
    CHECK(*request.get<std::string>("calc_type") == "Sub");

    SUBCASE("a second write goes on behind the first, as the writers that append do") {
        // Taken before the second call, because the writer adds to the same list and the old
        // length would be lost.
        const size_t first = abs.cmd_words.size();
        lower::RequestRecord again;
        abs_write_op_cmd(abs, again);
        CHECK(abs.cmd_words.size() == 2 * first);
    }
    SUBCASE("at compile time") {
        Graph c;
        ir::Operator& k = c.constant("k", {4}, {-1.5, 0.0, 2.0, -0.0});
        ir::Operator& a = reader(c, k, 2, "Abs");
        abs_prepare_content(a);
        CHECK(a.values() == std::vector<double>{1.5, 0.0, 2.0, 0.0});
        // The comparison above cannot see this, since -0.0 == 0.0 holds; only the sign bit shows
        // that the negative zero became a positive one.
        CHECK(!std::signbit(a.values()[3]));
    }
}

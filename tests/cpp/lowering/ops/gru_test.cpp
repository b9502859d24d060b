// The GRU plan on hand-built graphs: 13 commands a step in their order, chained from the
// operator's command address, with the addresses each layer and step reads and writes; one
// Copy of each layer's final state; a sequence of no step refused before any command; each
// layer's weights laid out with their biases and held to the compression limit in the
// caller's words; a weight another reader holds in another key read from the GRU's own
// copy, every weight read by the key its weights step asked for.
#include <map>

#include "commands/instr_gen/tables_data_move.hpp"
#include "commands/instr_gen/tables_mac.hpp"
#include "commands/instr_gen/tables_op.hpp"
#include "common/address_spaces.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/ops/gru.hpp"
#include "lowering/ops/matmul.hpp"
#include "lowering/stream_keys.hpp"
#include "tensorflow/graph_fixture.hpp"
#include "test_support.hpp"
#include "weight_settings.hpp"

using namespace npu;
using namespace npu::lower::ops;
using graph_test::field;
using graph_test::Graph;
using graph_test::Words;
namespace tables = npu::instr::tables;

namespace {

// Offsets inside their address spaces, without the base that data() and data_in() put on. They lie
// far enough apart that the regions cannot touch: the seven scratch rows of 32 bytes, for example,
// run from 0x4000 to 0x40E0. A command that mixes up two regions therefore shows a wrong address.
constexpr int64_t IN = 0x40, STATE = 0x400, OUT = 0x1000, TMP = 0x4000;

// A GRU of `layers` layers over `steps` steps of 8 inputs, hidden size `hidden`, with biases:
// the sequence and the state model inputs (DATA_IN), the output in DATA.
struct Gru {
    // The graph owns the operators that the pointers below refer to, so those pointers are good as
    // long as this fixture lives. weights and biases run in parallel: layer l has its input pair
    // at index 2 * l and its hidden-state pair at 2 * l + 1.
    Graph g;
    ir::Operator* op = nullptr;
    std::vector<ir::Operator*> weights, biases;
    GruRecord r;
    // Builds the inputs in the order data, state, then for each layer w_ih, w_hh, b_ih, b_hh. A
    // weight is held with its outputs first, [3 * hidden, columns], because one product yields the
    // rows for all three gates at once.
    Gru(int64_t layers, int64_t steps, int64_t hidden = 16, int64_t input = 8) {
        r = {steps, input, hidden, layers, true};
        ir::Operator& data = g.tensor("x", {steps, 1, input}, IN, "in");
        ir::Operator& state = g.tensor("h", {layers, 1, hidden}, STATE, "in");
        std::vector<ir::Operator*> inputs{&data, &state};
        for (int64_t l = 0; l < layers; ++l) {
            // The first layer reads the model's sequence, later ones the hidden rows of the layer
            // below, so their ih weight is [3 * hidden, hidden].
            const int64_t in = l == 0 ? input : hidden;
            for (const char* which : {"ih", "hh"}) {
                const int64_t cols = std::string(which) == "ih" ? in : hidden;
                weights.push_back(&g.constant(std::string("w_") + which + std::to_string(l), {3 * hidden, cols},
                                              tf_test::distinct(static_cast<size_t>(3 * hidden * cols), 0.5)));
                // The size is taken after the push, so addresses count from one: 0x800 and 0x1000
                // for layer 0, 0x1800 and 0x2000 for layer 1. At hidden size 16 the largest
                // stream, 17 * 48 two-byte values or 1632 bytes, fits in the 2048 bytes between
                // them.
                weights.back()->data_addr = 0x800 * static_cast<int64_t>(weights.size());
            }
            for (const char* which : {"ih", "hh"})
                biases.push_back(&g.constant(std::string("b_") + which + std::to_string(l), {3 * hidden},
                                             tf_test::distinct(static_cast<size_t>(3 * hidden), 1.0)));
            // The two weights just pushed go in before their two biases, which puts the weights of
            // layer 1 at input positions 6 and 7.
            inputs.insert(inputs.end(), {weights[weights.size() - 2], weights.back(), biases[biases.size() - 2],
                                         biases.back()});
        }
        // The output holds one row per step and behind them one final-state row per layer. Every
        // layer uses the same step rows, so the row count is steps + layers and not steps *
        // layers.
        op = &g.tensor("gru", {steps + layers, hidden}, OUT);
        op->cmd_addr = 0x100;
        op->tmp_addr = TMP;
        Graph::link(*op, inputs);
    }
};

// The commands of an operator's words: each kind's first word.
std::vector<std::pair<std::string, size_t>> commands_of(const ir::Operator& op) {
    // Walks the kinds and adds up their lengths, 9 words for an fc and 17 for an op. Any other
    // kind counts as no words, and so would copies leading an fc, so the total checked at the end
    // fails if either turns up with words of its own.
    std::vector<std::pair<std::string, size_t>> out;
    size_t at = 0;
    for (const std::string& kind : op.cmd_kinds) {
        out.emplace_back(kind, at);
        at += kind == "fc" ? 9 : kind == "op" ? 17 : 0;
    }
    CHECK(at == op.cmd_words.size());
    return out;
}

// The OR stands for an addition, which holds as long as the offset has no bit in common with the
// base. Sums of offsets are therefore formed inside the argument, before the base goes on.
int64_t data(int64_t a) { return BASE_DATA_ADDR | a; }
int64_t data_in(int64_t a) { return BASE_DATA_IN_ADDR | a; }

}  // namespace

// One layer over four steps gives 4 * 13 + 1 = 53 commands. The weights have to be laid out before
// the commands are written, since the writer takes the stream addresses and keys from that step.
TEST_CASE("gru plan: a step is 13 commands in order, a layer ends in one Copy, all chained from cmd_addr") {
    Gru gru(1, 4);
    tf_test::Weights weights;
    lay_out_gru_weights(*gru.op, gru.r, {}, weights);
    write_gru_commands(*gru.op, gru.r, weights);
    const auto cmds = commands_of(*gru.op);
    REQUIRE(cmds.size() == 13 * 4 + 1);
    const Words& w = gru.op->cmd_words;
    // each command's next-command word is the place of the words behind it, from 0x20000100 on
    int64_t place = 0x20000100;
    // Stops one short of the end, as the last command has no successor here to point at. The link
    // is read through the COPY table for either kind. Traced: the first fc points at 0x20000124,
    // the second at 0x20000148, and the first op, 68 bytes long, at 0x2000018C.
    for (size_t i = 0; i + 1 < cmds.size(); ++i) {
        place += (cmds[i].first == "fc" ? 9 : 17) * 4;
        CHECK(field(w, cmds[i].second, NPU_FIELD(tables::COPY, "next_cmd_addr")) == place);
    }
    // Bytes in one hidden row, 16 values of two bytes. Scratch is seven such rows: 0 to 2 take the
    // three parts of the input product, 3 to 5 those of the state product, and row 6 holds sums on
    // their way to a sigmoid.
    const int64_t H = 32;
    for (int64_t t = 0; t < 4; ++t) {
        CAPTURE(t);
        const size_t s = static_cast<size_t>(13 * t);
        std::vector<std::string> kinds;
        for (size_t i = 0; i < 13; ++i) kinds.push_back(cmds[s + i].first);
        CHECK(kinds == std::vector<std::string>{"fc", "fc", "op", "op", "op", "op", "op", "op", "op", "op", "op", "op", "op"});
        // The three helpers read a command by its place in the step, each through the field table
        // of one command layout. Asking for a field through the wrong table would read unrelated
        // bits.
        auto mm = [&](size_t i, const char* f) { return field(w, cmds[s + i].second, instr::field_of(tables::MATMUL, f)); };
        auto ew = [&](size_t i, const char* f) { return field(w, cmds[s + i].second, instr::field_of(tables::ELEMENT_WISE, f)); };
        auto act = [&](size_t i, const char* f) { return field(w, cmds[s + i].second, instr::field_of(tables::ACTIVE, f)); };
        // An input row is 8 values of two bytes, so a step moves the address on by 16, while the
        // weight address stays the same.
        CHECK(mm(0, "data_addr") == data_in(IN + t * 16));
        CHECK(mm(0, "weight_addr") == (BASE_WEIGHT_ADDR | 0x800));
        CHECK(mm(0, "out_addr") == data(TMP));
        CHECK(mm(0, "add_bias") == 1);
        // The row count is the 8 inputs alone; the bias row in the stream is announced by
        // add_bias. The 48 columns are 3 * 16, one hidden row for each of the three gate parts.
        CHECK(mm(0, "w_total_row") == 8);
        CHECK(mm(0, "w_total_col") == 48);
        // the state a step starts from: the initial state's row, then the step before's output
        CHECK(mm(1, "data_addr") == (t == 0 ? data_in(STATE) : data(OUT + (t - 1) * H)));
        CHECK(mm(1, "weight_addr") == (BASE_WEIGHT_ADDR | 0x1000));
        CHECK(mm(1, "out_addr") == data(TMP + 3 * H));
        // the gates: (proc type, mode, input 0, input 1, output) of each op command
        struct Op {
            // proc 0 is an activation and 5 a two-operand operation. Negative operands are
            // markers: in0 of -1 means the scalar constant, in0 of -2 the state the step starts
            // from, in1 of -1 no second input, and out of -3 the step's output row.
            int64_t proc, mode, in0, in1, out;
        };
        // The order matters because scratch rows are reused. mul_n writes over row 4, the z part
        // of the state product, so add_z must have read it by then. rsub_z writes over r in row 0,
        // which mul_n needs before that. The last three commands form n * (1 - z) + h * z.
        const Op gates[] = {
            {5, 0, TMP, TMP + 3 * H, TMP + 6 * H},          // add_r
            {0, 2, TMP + 6 * H, -1, TMP},                   // sigmoid_r
            {5, 0, TMP + H, TMP + 4 * H, TMP + 6 * H},      // add_z
            {0, 2, TMP + 6 * H, -1, TMP + H},               // sigmoid_z
            {5, 2, TMP, TMP + 5 * H, TMP + 4 * H},          // mul_n
            {5, 0, TMP + 2 * H, TMP + 4 * H, TMP + 3 * H},  // add_n
            {0, 3, TMP + 3 * H, -1, TMP + 2 * H},           // tanh_n
            {5, 1, -1, TMP + H, TMP},                       // rsub_z: 1 - z, the scalar first
            {5, 2, TMP + 2 * H, TMP, TMP + 5 * H},          // mul_nrz
            {5, 2, -2, TMP + H, TMP + 4 * H},               // mul_hz: h * z
            {5, 0, TMP + 5 * H, TMP + 4 * H, -3},           // add_o: into the step's output row
        };
        // The two products come first in a step, hence the 2 added to every index.
        for (size_t i = 0; i < 11; ++i) {
            CAPTURE(i);
            const Op& g = gates[i];
            CHECK(ew(2 + i, "proc_type") == g.proc);
            // An activation has a single input, so it is read through its own table and no second
            // address is compared.
            if (g.proc == 0) {
                CHECK(act(2 + i, "active_mode") == g.mode);
                CHECK(act(2 + i, "data0_addr") == data(g.in0));
            } else {
                CHECK(ew(2 + i, "tensor_tensor_proc_mode") == g.mode);
                // 0x3C00 is 1.0 in half precision. Being the first operand, it makes the
                // subtraction 1 - z and not z - 1.
                if (g.in0 == -1) CHECK(field(w, cmds[s + 2 + i].second, NPU_FIELD(tables::TENSOR_TENSOR, "para")) == 0x3C00);
                else if (g.in0 == -2) CHECK(ew(2 + i, "data0_addr") == (t == 0 ? data_in(STATE) : data(OUT + (t - 1) * H)));
                else CHECK(ew(2 + i, "data0_addr") == data(g.in0));
                CHECK(ew(2 + i, "data1_addr") == data(g.in1));
            }
            CHECK(ew(2 + i, "out_addr") == (g.out == -3 ? data(OUT + t * H) : data(g.out)));
        }
    }
    // the final state: the last step's row copied behind the sequence rows
    const size_t copy = cmds.back().second;
    // With four steps the rows 0 to 3 are the sequence, so the state is taken from row 3 and put
    // in row 4.
    CHECK(field(w, copy, NPU_FIELD(tables::COPY, "proc_type")) == 2);
    CHECK(field(w, copy, NPU_FIELD(tables::COPY, "data_addr")) == data(OUT + 3 * H));
    CHECK(field(w, copy, NPU_FIELD(tables::COPY, "out_addr")) == data(OUT + 4 * H));
}

// Both layers write the same step rows. Step t of layer 1 reads row t before its last command
// writes over it, and row t - 1 by then holds layer 1's own output, which is the state it goes on
// from. The Copy that closes layer 0 must therefore come before layer 1's first command, or its
// final state would be lost.
TEST_CASE("gru plan: a later layer reads the rows the layer below left and starts from its own initial state") {
    Gru gru(2, 3);
    tf_test::Weights weights;
    lay_out_gru_weights(*gru.op, gru.r, {}, weights);
    write_gru_commands(*gru.op, gru.r, weights);
    const auto cmds = commands_of(*gru.op);
    REQUIRE(cmds.size() == 2 * (13 * 3 + 1));
    const Words& w = gru.op->cmd_words;
    const int64_t H = 32;
    // Index of layer 1's first command: 39 step commands and one Copy come before it, so layer1 -
    // 1 is layer 0's Copy.
    const size_t layer1 = 13 * 3 + 1;
    auto mm = [&](size_t i, const char* f) { return field(w, cmds[i].second, instr::field_of(tables::MATMUL, f)); };
    for (int64_t t = 0; t < 3; ++t) {
        const size_t s = layer1 + static_cast<size_t>(13 * t);
        CHECK(mm(s, "data_addr") == data(OUT + t * H));  // layer 0's output row
        CHECK(mm(s, "w_total_row") == 16);
        CHECK(mm(s, "weight_addr") == (BASE_WEIGHT_ADDR | 0x1800));  // positions 6 and 7
        CHECK(mm(s + 1, "weight_addr") == (BASE_WEIGHT_ADDR | 0x2000));
        // The initial states lie one row per layer, so layer 1 starts from the second row, 32
        // bytes on.
        CHECK(mm(s + 1, "data_addr") == (t == 0 ? data_in(STATE + H) : data(OUT + (t - 1) * H)));
    }
    // Final states go behind the three sequence rows in layer order: row 3 for layer 0 and row 4
    // for layer 1. Layer 1 copies from row 2, the last step.
    CHECK(field(w, cmds[layer1 - 1].second, NPU_FIELD(tables::COPY, "out_addr")) == data(OUT + 3 * H));
    CHECK(field(w, cmds.back().second, NPU_FIELD(tables::COPY, "data_addr")) == data(OUT + 2 * H));
    CHECK(field(w, cmds.back().second, NPU_FIELD(tables::COPY, "out_addr")) == data(OUT + 4 * H));
    // Two layers need no more scratch than one, 224 bytes, because they run one after the other
    // over the same seven rows.
    CHECK(gru_scratch_bytes(gru.r) == 7 * 16 * 2);
}

// The layout is done with a valid record and the step count cleared afterwards, so the refusal is
// shown to come from the command writer. The operator must be left without words and kinds, not
// with a half-written chain.
TEST_CASE("gru plan: a sequence of no step is refused before any command") {
    Gru gru(1, 1);
    tf_test::Weights weights;
    lay_out_gru_weights(*gru.op, gru.r, {}, weights);
    gru.r.steps = 0;
    CHECK_FAILS_WITH(write_gru_commands(*gru.op, gru.r, weights), ErrorKind::Assertion,
                     "[ERROR] GRU operator gru: its input sequence has no time step");
    CHECK(gru.op->cmd_words.empty());
    CHECK(gru.op->cmd_kinds.empty());
}

TEST_CASE("gru plan: each layer's weights take their biases in, held to the compression limit in the caller's words") {
    auto context = graph_test::compressing_matmuls(16, 512);
    // The layout hands over the weight's name by role and layer, so the message says weight_ih_l0
    // although the constant in this graph is called w_ih0.
    GruOverLimitText text = [](const std::string& weight, const lower::AlignedCount& c) {
        return "[ERROR] " + weight + " co(" + std::to_string(c.out) + "->" + std::to_string(c.out_aligned) + "), ci(" +
               std::to_string(c.in) + "->" + std::to_string(c.in_aligned) + ")";
    };
    {  // hidden 8, input 4: [24, 4] counts 32 x 16 = 512, which passes
        // The input count includes the bias row: 4 + 1 = 5 is rounded up to 16, and the 24 outputs
        // to 32. The state weight, with 8 + 1 = 9 inputs, comes to the same 512, so both sit
        // exactly on the limit, which is still allowed.
        Gru gru(1, 2, 8, 4);
        gru.op->set_graph_context(context);
        tf_test::Weights weights;
        lay_out_gru_weights(*gru.op, gru.r, text, weights);
        for (ir::Operator* w : gru.weights) {
            CHECK(w->weights_processed_);
            CHECK(w->weights_compression_);
        }
        for (ir::Operator* b : gru.biases) CHECK(weights.kept[b].values->empty());  // laid into the streams
    }
    {  // input 20: ci 21 -> 32, 1024 values
        Gru gru(1, 2, 8, 20);
        gru.op->set_graph_context(context);
        tf_test::Weights weights;
        CHECK_FAILS_WITH(lay_out_gru_weights(*gru.op, gru.r, text, weights), ErrorKind::Assertion,
                         "[ERROR] weight_ih_l0 co(24->32), ci(21->32)");
        // The limit is checked before the weight is touched, so a refused layout leaves it
        // unprocessed.
        CHECK_FALSE(gru.weights[0]->weights_processed_);
    }
}

namespace {

// The key of every stream the GRU's commands read, by address: each weight's read is
// recorded once, at its stream's address.
std::map<int64_t, std::string> reads_of(const ir::Operator& op) {
    // A map keeps the first entry for an address and drops a later one, so the size comparison is
    // what reveals an address recorded twice. One entry per stream is expected even though each
    // step reads it again.
    std::map<int64_t, std::string> out;
    for (const ir::Operator::StreamRead& r : op.stream_reads_) out.emplace(r.addr, r.key.text());
    CHECK(out.size() == op.stream_reads_.size());
    return out;
}

// Works out the expected key from the weight's shape and its bias, apart from the plan. The bias
// belongs to the key because it is laid into the stream: the same weight with another bias would
// be other bytes.
std::string gru_key(ir::Operator& weight, ir::Operator& bias) {
    return lower::held_key(weight, lower::stream_key(matrix_stream_kind("OI"), *weight.shape(), &bias)).text();
}

}  // namespace

TEST_CASE("gru plan: every weight is read by the key asked, from the constant's stream or the GRU's own copy") {
    // The body runs afresh for each SUBCASE, so each one starts with constants that nobody has
    // claimed or laid out.
    Gru gru(2, 2);
    // A second reader of layer 0's input weight. The link alone claims nothing; the subcases
    // decide whether and when it claims the values.
    ir::Operator& mul = gru.g.tensor("mul", {48, 8}, 0x2000);
    Graph::link(mul, {gru.weights[0]});
    gru.op->ro_type = "const";
    // Where the GRU's own copies would go in the weight space, above the last constant's stream,
    // which starts at 0x2000 and ends below 0x2800.
    gru.op->ro_addr = 0x3000;
    tf_test::Weights weights;
    SUBCASE("read by the GRU alone: each layer's weights from their constants' streams") {
        lay_out_gru_weights(*gru.op, gru.r, {}, weights);
        CHECK_FALSE(weights.has_own_stream(*gru.op));
        write_gru_commands(*gru.op, gru.r, weights);
        std::map<int64_t, std::string> want;
        for (size_t k = 0; k < gru.weights.size(); ++k) {
            ir::Operator& w = *gru.weights[k];
            CHECK(w.weights_stream_ == lower::stream_key("MatMul OI", *w.shape(), gru.biases[k]));
            want[BASE_WEIGHT_ADDR | w.data_addr] = gru_key(w, *gru.biases[k]);
        }
        // The whole maps are compared, so an extra read fails as surely as a missing one or a
        // wrong key.
        CHECK(reads_of(*gru.op) == want);
    }
    SUBCASE("a weight an element-wise reader holds as it lies: the GRU reads its own copy, laid out with the bias") {
        // The claim has to come before the GRU's layout. Whoever claims first settles how the
        // constant's stream is held, and a later reader that needs another key must take a copy.
        CHECK(lower::claim_values(mul, *gru.weights[0], weights) == lower::StreamUse::LaysOut);
        lay_out_gru_weights(*gru.op, gru.r, {}, weights);
        REQUIRE(weights.has_own_stream(*gru.op));
        // the copy: [8 + 1 bias row, 48] laid out from the values before any layout
        CHECK(gru.op->ro_size == 9 * 48 * 2);
        REQUIRE(gru.op->own_streams_.size() == 1);
        CHECK(gru.op->own_streams_[0].key.text() == gru_key(*gru.weights[0], *gru.biases[0]));
        CHECK(gru.weights[0]->weights_stream_.empty());  // its stream stays its values
        write_gru_commands(*gru.op, gru.r, weights);
        const Words& w = gru.op->cmd_words;
        const auto cmds = commands_of(*gru.op);
        auto weight_at = [&](size_t i) { return field(w, cmds[i].second, instr::field_of(tables::MATMUL, "weight_addr")); };
        CHECK(weight_at(0) == (BASE_WEIGHT_ADDR | 0x3000));   // ih_mm of layer 0: the copy
        CHECK(weight_at(13) == (BASE_WEIGHT_ADDR | 0x3000));  // at every step
        CHECK(weight_at(1) == (BASE_WEIGHT_ADDR | 0x1000));   // hh_mm: the constant's own stream
        // Four streams are left: the copy, layer 0's state weight, and the two weights of layer 1,
        // which no other reader holds.
        const std::map<int64_t, std::string> reads = reads_of(*gru.op);
        CHECK(reads.at(BASE_WEIGHT_ADDR | 0x3000) == gru.op->own_streams_[0].key.text());
        CHECK(reads.at(BASE_WEIGHT_ADDR | 0x1000) == gru_key(*gru.weights[1], *gru.biases[1]));
        CHECK(reads.count(BASE_WEIGHT_ADDR | 0x800) == 0);  // never the values' stream
        CHECK(reads.size() == 4);
    }
    SUBCASE("a weight a reader laid out in the same key: the GRU shares the stream") {
        lay_out_gru_weights(*gru.op, gru.r, {}, weights);
        // The second operator reads the same weights with the same biases, so it asks for the same
        // keys and needs no copy of its own.
        ir::Operator& again = gru.g.tensor("gru2", {3, 16}, 0x5000);
        Graph::link(again, gru.op->input_operators());
        lay_out_gru_weights(again, gru.r, {}, weights);
        CHECK_FALSE(weights.has_own_stream(again));
        CHECK(lower::asked_key(again, *gru.weights[0]).text() == gru_key(*gru.weights[0], *gru.biases[0]));
    }
    SUBCASE("two weights held by other readers in other keys: the GRU holds a copy of each, one behind the other") {
        ir::Operator& add = gru.g.tensor("add", {48, 16}, 0x2800);
        Graph::link(add, {gru.weights[1]});
        // Both element-wise readers claim before the GRU does, so neither constant can take the
        // GRU's layout.
        lower::claim_values(mul, *gru.weights[0], weights);
        lower::claim_values(add, *gru.weights[1], weights);
        lay_out_gru_weights(*gru.op, gru.r, {}, weights);
        REQUIRE(gru.op->own_streams_.size() == 2);
        const ir::Operator::OwnStream &ih = gru.op->own_streams_[0], &hh = gru.op->own_streams_[1];
        CHECK(ih.key.text() == gru_key(*gru.weights[0], *gru.biases[0]));
        CHECK(hh.key.text() == gru_key(*gru.weights[1], *gru.biases[1]));
        // [8 + 1, 48] and then [16 + 1, 48], the second from the next 64-byte boundary
        CHECK(ih.offset == 0);
        CHECK(ih.bytes == 9 * 48 * 2);
        CHECK(hh.offset == 896);  // 9 * 48 * 2 = 864, up to the next 64-byte boundary
        CHECK(hh.bytes == 17 * 48 * 2);
        // The copies end with the second stream, with no padding behind it: 896 + 1632 = 2528
        // bytes. The codes are two bytes each, 1264 of them, and the gap between the streams is
        // counted in.
        CHECK(gru.op->ro_size == hh.offset + hh.bytes);
        CHECK(weights.kept[gru.op].own_codes.size() == static_cast<size_t>(gru.op->ro_size / 2));
        CHECK(gru.weights[0]->weights_stream_.empty());
        CHECK(gru.weights[1]->weights_stream_.empty());
        write_gru_commands(*gru.op, gru.r, weights);
        const Words& w = gru.op->cmd_words;
        const auto cmds = commands_of(*gru.op);
        auto weight_at = [&](size_t i) { return field(w, cmds[i].second, instr::field_of(tables::MATMUL, "weight_addr")); };
        CHECK(weight_at(0) == (BASE_WEIGHT_ADDR | 0x3000));
        // The offset is added to the operator's address before the base goes on: 0x3000 + 896 =
        // 0x3380.
        CHECK(weight_at(1) == (BASE_WEIGHT_ADDR | (0x3000 + hh.offset)));
        const std::map<int64_t, std::string> reads = reads_of(*gru.op);
        CHECK(reads.at(BASE_WEIGHT_ADDR | 0x3000) == ih.key.text());
        CHECK(reads.at(BASE_WEIGHT_ADDR | (0x3000 + hh.offset)) == hh.key.text());
    }
}

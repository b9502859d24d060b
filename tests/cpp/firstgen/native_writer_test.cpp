// The typed native writer and the operator writes over it, run against the native library
// stand-in opened as a shared object (no interpreter): a Select's MCU command, a Fill's
// constant data, their information records, the link between commands and the fills of
// vacant input slots, read back from the image's files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/fp16.hpp"
#include "firstgen/native_cmdlib/native_writer.hpp"
#include "firstgen/ops/conv_writes.hpp"
#include "firstgen/ops/copy_writes.hpp"
#include "firstgen/ops/operator_writes.hpp"
#include "ir/compile_graph.hpp"
#include "platform/native_cmdlib/image_format.hpp"
#include "native_fixture.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::firstgen;
using namespace npu::native;
using namespace npu::native_image;
using npu::firstgen::testing::Book;
using npu::firstgen::testing::Image;
using npu::firstgen::testing::standin;

namespace {

struct Node : ir::Operator {
    using ir::Operator::Operator;
};

// A hand-built graph: Placeholder x, Const c (the condition), Fill f (a compile-time
// constant of 3 elements), Select s(c, x, f).
struct Graph {
    ir::CompileGraph g;
    Node &x = g.make<Node>("x"), &c = g.make<Node>("c"), &f = g.make<Node>("f"), &s = g.make<Node>("s");
    Graph() {
        ir::CompileGraph::link(c, s);
        ir::CompileGraph::link(x, s);
        ir::CompileGraph::link(f, s);
    }
    std::vector<int64_t> input_ids(const ir::Operator& op) const {
        std::vector<int64_t> ids;
        for (const ir::OpRef& in : op.input_links()) ids.push_back(static_cast<int64_t>(g.index_of(*in)));
        return ids;
    }
};

constexpr int64_t SELECT_TYPE = 41, FILL_TYPE = 17;

}  // namespace

TEST_CASE("a Select's command, a Fill's data and their records land in the image as written") {
    const NativeWriter& w = standin();
    Image image(w);
    Graph graph;
    Book book;
    book.at = AreaEnds{8, 0, 64, 32};

    // Fill: its constant data at the common end, reported as common bytes.
    const std::vector<uint16_t> codes{fp16::from_float(1.5f), fp16::from_float(-2.0f), fp16::from_float(3.0f)};
    const AddressRecord fill = write_constant_data(w, book, 6, codes.data(), 3);
    CHECK(fill == AddressRecord{64, -1, -1, 6, 0, 0});
    REQUIRE(book.reports.size() == 1);
    CHECK(book.reports[0].cpu_common_size == 6);
    CHECK(book.reports[0].cpu_common_offs == 64);

    // Select: its MCU command at the NPU end, into an output area, appended.
    int32_t tail = -1;
    McuWrite select;
    select.cpu_type = CPU_OUT_ADDR;
    select.size = 8;
    select.type_id = SELECT_TYPE;
    select.append = 1;
    select.tail = &tail;
    const AddressRecord sel = write_mcu_command(w, book, select);
    CHECK(tail == 32);
    CHECK(sel == AddressRecord{0, -1, 32, 8, 0, 4 * 4});
    CHECK(book.at.npu == 32 + 16);
    CHECK(book.at.cpu_out == 8);
    CHECK(link_next_command(w, tail, 4096));

    // Records in order: the Fill, then the Select naming its three inputs.
    VacancyInfo fill_info{}, select_info{};
    InfoRecord fill_rec{"f", 2, FILL_TYPE, graph.input_ids(graph.f), fill.cpu_offs, fill.npu_offs, CPU_COMMON_ADDR, {3}, {}};
    InfoRecord select_rec{"s", 3, SELECT_TYPE, graph.input_ids(graph.s), sel.cpu_offs, sel.npu_offs, CPU_OUT_ADDR, {1, 4}, {7, -1}};
    write_info_record(w, fill_rec, fill_info);
    write_info_record(w, select_rec, select_info);
    CHECK(select_info.op_offset == 4 * (9 + 1));
    CHECK(std::vector<int32_t>(select_info.op_input_ops_index, select_info.op_input_ops_index + 4) ==
          std::vector<int32_t>{1, 1, 1, 0});

    // Only the Fill's slot is filled (slots 0 and 1 stay vacant), as the inputs' records say.
    select_info.op_input_ops_index[0] = select_info.op_input_ops_index[1] = 0;
    VacancyData data{};
    fill_vacancies(w, "s", select_info, 3, {-1, -1, fill_info.op_offset}, data, false);
    CHECK(data.op_input_ops_num == 3);
    CHECK(data.op_offset_addr[2] == select_info.op_input_ops_base_offset + 8);

    CHECK(w.flush() == 48);
    const std::vector<uint32_t> cmd = read_words(image.path("cmd"));
    REQUIRE(cmd.size() == 12);
    CHECK(std::vector<uint32_t>(cmd.begin() + 8, cmd.end()) ==
          std::vector<uint32_t>{header_word(KIND_MCU, 4, true), 4096, SELECT_TYPE, 0});
    const std::vector<uint32_t> ops = read_words(image.path("ops"));
    const std::vector<uint32_t> want_fill{10, 2, FILL_TYPE, 0, 64, 1, 0, 0xFFFFFFFFu, CPU_COMMON_ADDR, 3};
    const std::vector<uint32_t> want_select{9 + 6 + 2 + 2, 3, SELECT_TYPE, 3, 0, 2, 8, 32, CPU_OUT_ADDR,
                                            1, 0, 2,                             // inputs c, x, f by position
                                            0xFFFFFFFFu, 0xFFFFFFFFu, 0,         // slots: only f's filled
                                            1, 4, 7, 0xFFFFFFFFu};
    REQUIRE(ops.size() == want_fill.size() + want_select.size());
    CHECK(std::vector<uint32_t>(ops.begin(), ops.begin() + 10) == want_fill);
    CHECK(std::vector<uint32_t>(ops.begin() + 10, ops.end()) == want_select);
    const std::vector<uint32_t> constant = read_words(image.path("data"));
    CHECK(constant == std::vector<uint32_t>{CPU_COMMON_ADDR, 64, 3, uint32_t(codes[1]) << 16 | codes[0], codes[2]});
}

TEST_CASE("a variable placement takes the block the manager offers; silent tails link nothing") {
    const NativeWriter& w = standin();
    Image image(w);
    Book book;
    book.at = AreaEnds{0, 0, 40, 24};
    book.free_block = 256;
    CHECK(place(book, CPU_COMMON_ADDR, PlannedPlace{}, false, 16, 64) == AddressTriple{272, 256, 24});
    CHECK(place(book, CPU_COMMON_ADDR, PlannedPlace{}, true, 16, 64) == AddressTriple{56, 40, 24});
    CHECK(place(book, CPU_IN_ADDR, PlannedPlace{}, false, 0, 64) == AddressTriple{0, 256, 24});
    CHECK_FAILS_WITH(place(book, NPU_ADDR, PlannedPlace{}, true, 0, 4), ErrorKind::Assertion, "Unsupported address type \"2\"");
    const int32_t silent = -1;
    CHECK_FALSE(link_next_command(w, silent, 64));
    CHECK(w.flush() == 0);
}

TEST_CASE("every refusal of the library raises under the binding's name, and nothing is written") {
    const NativeWriter& w = standin();
    {
        Image image(w);
        Book book;
        int32_t tail = -1;
        McuWrite op;
        op.tail = &tail;
        op.type_id = SELECT_TYPE;
        // a command over an earlier one
        REQUIRE(write_mcu_command(w, book, op).npu_size == 16);
        book.at.npu = 0;
        CHECK_FAILS_WITH(write_mcu_command(w, book, op), ErrorKind::Assertion, "[BUG] tessel_mcu failed with status -6");
        CHECK(book.reports.size() == 1);
        VacancyInfo info{};
        info.op_input_ops_index[0] = 1;
        info.op_input_ops_base_offset = 400;  // no record was written
        VacancyData data{};
        CHECK_FAILS_WITH(fill_vacancies(w, "s", info, 1, {0}, data, false), ErrorKind::Assertion,
                         "[BUG] tessel_cmd_fill_vacancy_data failed with status -1");
        info.op_input_ops_index[1] = 1;
        CHECK_FAILS_WITH(fill_vacancies(w, "s", info, 2, {0}, data, false), ErrorKind::Index, "s has no input 1");
        CHECK_FAILS_WITH(fill_vacancies(w, "s", info, 33, {0}, data, true), ErrorKind::Assertion, "at most 32");
        CHECK_FAILS_WITH(w.vacancy_info(info), ErrorKind::Assertion, "[BUG] tessel_cmd_get_vacancy_info failed with status -1");
        CHECK(w.flush() == 16);
    }
    CHECK_FAILS_WITH(w.flush(), ErrorKind::Assertion, "[BUG] tessel_cmd_flush failed with status -4");
    // a library without the entry points is refused when the writer resolves them
    Library libc("libc.so.6");
    CHECK_FAILS_WITH(NativeWriter{libc}, ErrorKind::Attribute, "TESSEL_CMD_Init");
}

TEST_CASE("the plane copy: one copy per plane, each into its grown plane at the top-left pads") {
    const NativeWriter& w = standin();
    Image image(w);
    int32_t tail = -1;
    CommandCursor cmds(w, 0, 0, &tail);
    // [1, 2, 3, 4] planes of 4-byte elements, padded top 1, bottom 0, left 2, right 1
    write_padding_copy(cmds, {CPU_IN_ADDR, 0}, {CPU_COMMON_ADDR, 0}, {1, 2, 3, 4}, {1, 0, 2, 1}, 4);
    CHECK(cmds.written() == 2 * 48);
    CHECK(tail == 48);
    w.flush();
    const std::vector<uint32_t> cmd = read_words(image.path("cmd"));
    REQUIRE(cmd.size() == 24);
    CHECK(cmd[0] == header_word(KIND_MATRIX_COPY, 12, false));
    CHECK(cmd[12] == header_word(KIND_MATRIX_COPY, 12, true));
    CHECK(std::vector<uint32_t>(cmd.begin() + 2, cmd.begin() + 12) ==
          std::vector<uint32_t>{CPU_IN_ADDR, 0, 3, 4, CPU_COMMON_ADDR, 0, 4, 7, 1, 2});
    CHECK(std::vector<uint32_t>(cmd.begin() + 14, cmd.end()) ==
          std::vector<uint32_t>{CPU_IN_ADDR, 48, 3, 4, CPU_COMMON_ADDR, 112, 4, 7, 1, 2});
    // a negative amount never reaches the library
    CommandCursor more(w, 96, 1, &tail);
    CHECK_FAILS_WITH(write_padding_copy(more, {CPU_IN_ADDR, 0}, {CPU_COMMON_ADDR, 0}, {1, 1, 2, 2}, {-1, 0, 0, 0}, 2),
                     ErrorKind::Assertion, "negative padding");
    CHECK(more.written() == 0);
}

TEST_CASE("the zero border of a padded tensor: its runs, loaded in the common area, a fill elsewhere") {
    // [1, 2, 2, 3] planes of 2-byte elements, padded top 1, bottom 0, left 2, right 1: planes
    // of 3 x 6; a row's right border joins the next row's left one, a plane's last row the
    // next plane's first
    const std::vector<ByteRun> runs = border_runs({1, 2, 2, 3}, {1, 0, 2, 1}, 2);
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const ByteRun& r : runs) got.emplace_back(r.start, r.length);
    CHECK(got == std::vector<std::pair<int64_t, int64_t>>{{0, 16}, {22, 6}, {34, 18}, {58, 6}, {70, 2}});
    CHECK(border_runs({1, 2, 2, 3}, {0, 0, 0, 0}, 2).empty());
    CHECK_FAILS_WITH(border_runs({1, 1, 2, 2}, {0, -1, 0, 0}, 2), ErrorKind::Assertion, "negative padding");

    const NativeWriter& w = standin();
    Image image(w);
    int32_t tail = -1;
    CommandCursor cmds(w, 0, 0, &tail);
    // the small tensor: one entry of all 36 elements takes fewer words than five runs
    write_border_zeros(cmds, {CPU_COMMON_ADDR, 100}, {}, {1, 2, 2, 3}, {1, 0, 2, 1}, 2);
    // a wide plane: only its one-column border runs, rows 1 and 2 ([1, 1, 2, 40] padded
    // left 1 and right 1: at bytes 200, 282 (the right border and the next row's left) and 366)
    write_border_zeros(cmds, {CPU_COMMON_ADDR, 200}, {}, {1, 1, 2, 40}, {0, 0, 1, 1}, 2);
    CHECK(cmds.written() == 0);  // loaded data costs no command
    // outside the common area: one broadcast of the zero element over the whole tensor
    write_border_zeros(cmds, {CPU_OUT_ADDR, 8}, {CPU_COMMON_ADDR, 4}, {1, 1, 2, 2}, {1, 1, 0, 0}, 2);
    CHECK(cmds.written() == 40);
    w.flush();
    const std::vector<uint32_t> data = read_words(image.path("data"));
    std::vector<uint32_t> want = {CPU_COMMON_ADDR, 100, 36};
    want.resize(want.size() + 18, 0);
    for (uint32_t at : {200u, 282u, 366u}) {
        const uint32_t elements = at == 282u ? 2u : 1u;
        want.insert(want.end(), {CPU_COMMON_ADDR, at, elements, 0u});
    }
    CHECK(data == want);
    const std::vector<uint32_t> cmd = read_words(image.path("cmd"));
    REQUIRE(cmd.size() == 10);
    CHECK(cmd[0] == header_word(KIND_BROADCAST, 10, false));
    CHECK(std::vector<uint32_t>(cmd.begin() + 2, cmd.end()) ==
          std::vector<uint32_t>{CPU_COMMON_ADDR, 4, 1, 1, CPU_OUT_ADDR, 8, 1, 8});
}

TEST_CASE("batched matrix products: one command a pair, every operand stepped by its pair") {
    const NativeWriter& w = standin();
    Image image(w);
    int32_t tail = -1;
    CommandCursor cmds(w, 0, 0, &tail);
    MatmulPairs p;
    p.batch = 2;
    p.m = 3;
    p.k = 4;
    p.n = 5;
    p.x = {CPU_IN_ADDR, 0};
    p.y = {CPU_COMMON_ADDR, 0};
    p.output = {CPU_OUT_ADDR, 0};
    write_matmul_pairs(cmds, p);
    w.flush();
    const std::vector<uint32_t> cmd = read_words(image.path("cmd"));
    REQUIRE(cmd.size() == 2 * 16);
    // pair 1 at x + 12 E, y + 20 E, out + 15 E (E = 2 bytes)
    CHECK(std::vector<uint32_t>(cmd.begin() + 18, cmd.begin() + 30) ==
          std::vector<uint32_t>{CPU_IN_ADDR, 24, 3, 4, CPU_COMMON_ADDR, 40, 4, 5, CPU_OUT_ADDR, 30, 3, 5});
    CHECK(cmd[16] == header_word(KIND_MATMUL, 16, true));
    p.batch = 0;
    CHECK_FAILS_WITH(write_matmul_pairs(cmds, p), ErrorKind::Assertion, "of 0 matrices");
}

TEST_CASE("slice and join copies: their commands' words, records and size reports") {
    const NativeWriter& w = standin();
    Image image(w);
    Book book;
    book.at = AreaEnds{0, 0, 100, 0};
    int32_t tail = -1;
    CommandWriter op;
    op.tail = &tail;

    // a strided slice of [4, 3] rows 0 and 2 into the common area
    op.size = 12;
    SliceWindow window;
    window.data_shape = {4, 3};
    window.no_shrink_shape = {2, 3};
    window.begin = {0, 0};
    window.end = {4, 3};
    window.step = {2, 1};
    const AddressRecord sliced = write_slice(w, book, op, Region{CPU_IN_ADDR, 8}, window);
    const int64_t slice_words = 2 + 5 * 2 + 2 * 3;
    CHECK(sliced == AddressRecord{100, -1, 0, 12, 0, 4 * slice_words});
    CHECK(tail == 0);

    // [2, 3, 4] and [2, 5, 4] on axis 1: 2 x 12 at column 0, 2 x 20 at column 12, into 2 x 32
    op.size = 64 * 2;
    op.cpu_type = CPU_OUT_ADDR;
    const AddressRecord joined =
        write_join_copies(w, book, op, {Region{CPU_COMMON_ADDR, 100}, Region{CPU_IN_ADDR, 0}},
                          {{2, 3, 4}, {2, 5, 4}}, {2, 8, 4}, 1);
    CHECK(joined == AddressRecord{0, -1, 4 * slice_words, 128, 0, 2 * 4 * 12});

    // three [4, 1] on the last axis: rows of 4 in the scratch, then the MCU command
    op.size = 12 * 2;
    op.cpu_type = CPU_COMMON_ADDR;
    const int64_t common = book.at.cpu_common;
    const LastAxisJoin last = write_last_axis_join(
        w, book, op, {Region{CPU_IN_ADDR, 0}, Region{CPU_IN_ADDR, 8}, Region{CPU_IN_ADDR, 16}}, {4, 3}, 10016, 2);
    CHECK(last.priv_attr == std::vector<int64_t>{1, 0, 3, 4, common});
    CHECK(last.record.common_offs == common);
    CHECK(last.record.cpu_offs == common + 24);
    CHECK(last.record.common_size == 24);
    CHECK(last.record.npu_size == 3 * 8 * 4 + 4 * 4);
    CHECK(book.reports.back().cpu_common_size == 48);

    w.flush();
    const std::vector<uint32_t> cmd = read_words(image.path("cmd"));
    const std::vector<uint32_t> want_slice{header_word(KIND_SLICE, slice_words, false), 0xFFFFFFFFu,
                                           CPU_IN_ADDR, 8, 2, 4, 3, CPU_COMMON_ADDR, 100, 2, 2, 3,
                                           0, 0, 4, 3, 2, 1};
    CHECK(std::vector<uint32_t>(cmd.begin(), cmd.begin() + slice_words) == want_slice);
    const size_t j = slice_words;
    CHECK(std::vector<uint32_t>(cmd.begin() + j, cmd.begin() + j + 12) ==
          std::vector<uint32_t>{header_word(KIND_MATRIX_COPY, 12, false), 0xFFFFFFFFu, CPU_COMMON_ADDR, 100, 2, 12,
                                CPU_OUT_ADDR, 0, 2, 32, 0, 0});
    CHECK(std::vector<uint32_t>(cmd.begin() + j + 12, cmd.begin() + j + 24) ==
          std::vector<uint32_t>{header_word(KIND_MATRIX_COPY, 12, true), 0xFFFFFFFFu, CPU_IN_ADDR, 0, 2, 20,
                                CPU_OUT_ADDR, 0, 2, 32, 0, 12});
    const size_t v = j + 24;
    for (uint32_t i = 0; i < 3; ++i)
        CHECK(std::vector<uint32_t>(cmd.begin() + v + 8 * i, cmd.begin() + v + 8 * i + 8) ==
              std::vector<uint32_t>{header_word(KIND_VECTOR_COPY, 8, i > 0), 0xFFFFFFFFu, CPU_IN_ADDR, 8 * i, 4,
                                    CPU_COMMON_ADDR, uint32_t(common + 8 * i), 4});
}

TEST_CASE("the library's fp16 converter through the writer: codes rounded as the IR rounds them") {
    const float values[] = {0.0f, -1.5f, 65504.0f, 1e-8f, 3.14159f, 70000.0f};
    uint32_t bits[6];
    std::memcpy(bits, values, sizeof bits);
    uint16_t codes[6] = {};
    standin().float_32_to_16(bits, codes, 6);
    for (int i = 0; i < 6; ++i) {
        CAPTURE(i);
        CHECK(codes[i] == fp16::from_float_bits(bits[i]));
    }
    CHECK_THROWS_WITH(standin().float_32_to_16(bits, codes, -1),
                      doctest::Contains("tessel_float_32_to_16 failed with status"));
}

TEST_CASE("element-wise, broadcast, convolution-form, fitted-series and square commands") {
    const NativeWriter& w = standin();
    Image image(w);
    int32_t tail = -1;
    CommandCursor cmds(w, 0, 0, &tail);
    auto vec = [](uint32_t type, int32_t offset, uint32_t length) { return CmdVector{type, offset, length, nullptr}; };
    const CmdVector a = vec(CPU_IN_ADDR, 0, 6), b = vec(CPU_COMMON_ADDR, 64, 6), out = vec(CPU_OUT_ADDR, 0, 6);
    using Binary = int32_t (NativeWriter::*)(const CmdVector&, const CmdVector&, const CmdVector&, CmdContent&) const;
    for (Binary op : {&NativeWriter::add, &NativeWriter::sub, &NativeWriter::mul}) {
        CmdContent c = cmds.next();
        cmds.wrote((w.*op)(a, b, out, c));
    }
    const int32_t from[] = {1, 3}, to[] = {2, 3};
    const CmdTensor source{CPU_IN_ADDR, 0, from, 2, nullptr}, destination{CPU_COMMON_ADDR, 0, to, 2, nullptr};
    CmdContent c = cmds.next();
    cmds.wrote(w.broadcast(source, destination, c));
    const int32_t params[] = {64, 1, 16};
    c = cmds.next();
    cmds.wrote(w.arith_by_conv(vec(CPU_IN_ADDR, 0, 1024), vec(CPU_COMMON_ADDR, 0, 16), params,
                               vec(CPU_OUT_ADDR, 0, 1024), c));
    c = cmds.next();
    cmds.wrote(w.one_multiplier(a, fp16::from_float(-1.0f), out, c));
    // a fitted set is held once the first command of its (type id, index) delivered it
    MaclaurinPara para{};
    para.type_id = 75;
    para.index = 2.0f;
    para.rank = 12;
    para.span[0] = fp16::from_float(-200.0f);
    para.span[1] = fp16::from_float(-2.0f);
    para.span[2] = fp16::from_float(2.0f);
    para.span[3] = fp16::from_float(200.0f);
    para.p_value[12 + 2] = 1.0f;
    const MaclaurinParaHead head{75, 2.0f};
    CHECK_FALSE(w.has_maclaurin_para(head));
    c = cmds.next();
    cmds.wrote(w.maclaurin(a, para, out, 1, c));
    CHECK(w.has_maclaurin_para(head));
    CHECK_FALSE(w.has_maclaurin_para(MaclaurinParaHead{75, 3.0f}));
    const int64_t square_at = cmds.offset();
    c = cmds.next();
    cmds.wrote(w.square(a, out, c));
    CHECK(tail == square_at);
    w.flush();

    // the commands back to back, each headed by its kind, its operands in call order
    const std::vector<uint32_t> words = read_words(image.path("cmd"));
    std::vector<int> kinds;
    for (size_t at = 0; at < words.size();) {
        kinds.push_back(static_cast<int>((words[at] & ~APPEND_BIT) >> KIND_SHIFT));
        at += words[at] & WORD_COUNT_MASK;
    }
    CHECK(kinds == std::vector<int>{KIND_ADD, KIND_SUB, KIND_MUL, KIND_BROADCAST, KIND_ARITH_BY_CONV,
                                    KIND_ONEMULTIPLIER, KIND_MACLAURIN, KIND_SQUARE});
    CHECK(std::vector<uint32_t>(words.begin() + 2, words.begin() + 11) ==
          std::vector<uint32_t>{CPU_IN_ADDR, 0, 6, CPU_COMMON_ADDR, 64, 6, CPU_OUT_ADDR, 0, 6});

    // operands whose extents disagree are refused under the binding's name
    c = cmds.next();
    CHECK_FAILS_WITH(w.add(a, vec(CPU_COMMON_ADDR, 64, 5), out, c), ErrorKind::Assertion,
                     "[BUG] tessel_add failed with status");
    const int32_t wide[] = {2, 4};
    const CmdTensor mismatched{CPU_COMMON_ADDR, 0, wide, 2, nullptr};
    CHECK_FAILS_WITH(w.broadcast(source, mismatched, c), ErrorKind::Assertion, "[BUG] tessel_broadcast failed with status");
    CHECK_FAILS_WITH(w.maclaurin(a, para, vec(CPU_OUT_ADDR, 0, 5), 1, c), ErrorKind::Assertion,
                     "[BUG] tessel_maclaurin failed with status");
}

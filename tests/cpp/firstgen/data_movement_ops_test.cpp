// The data-moving families' hooks on hand-built operators, without an interpreter, writing
// through the stand-in library: a slice's shape step and its view, native slice or MCU
// command; a join's matrix copies into its bands, or the last-axis form; the port
// operators that Split and Unpack make, and the places they read; a transpose's view,
// chunk copies or MCU form. Every expected word and record is worked out here from the
// tensors' layout (row-major, two bytes an element), not by the planners under test.
#include <string>
#include <vector>

#include "firstgen/ops/ops_control.hpp"
#include "firstgen/ops/ops_join_split.hpp"
#include "firstgen/ops/ops_rearrange.hpp"
#include "firstgen/ops/ops_slice.hpp"
#include "hand_built.hpp"
#include "native_fixture.hpp"
#include "test_support.hpp"

using namespace npu;
using namespace npu::firstgen;
using namespace npu::firstgen::testing;
using namespace npu::native_image;

namespace {

constexpr int64_t ELEMENT = 2;                  // bytes of an element (FLOAT_SIZE)
// Both ends are non-zero and differ, so an offset left at 0 or taken from the other area cannot
// equal the expected one. A first result in the common area lands at byte 64 and the first command
// at byte 32.
constexpr int64_t COMMON_END = 64, NPU_END = 32;  // where the book's common and NPU areas end
// Equals bytes_of(2): two words in front and two fields, four bytes a word, 16 bytes in all.
constexpr int64_t MCU_BYTES = 4 * 4;              // header, next, type id, flag

// The type ids of the table the MCU commands name.
constexpr uint32_t STRIDED_SLICE_ID = 30, UNPACK_ID = 75, TRANSPOSE_ID = 10016;

// One compile against the stand-in, its factory making the ports Split and Unpack ask for.
struct Compile : StandinCompile {
    std::vector<std::string> made;  // the classes the factory was asked for

    // The factory lambda captures this and appends to made, so a Compile has to stay where it was
    // built: a copy's factory would still use the graph and the list of the first object.
    Compile() : StandinCompile(AreaEnds{0, 0, COMMON_END, NPU_END}) {
        services.make = [this](const std::string& cls, Operator& like) {
            made.push_back(cls);
            if (cls == "OpsSplit_1") return ir::OpRef(&family_op<SplitPort>(g, like.name_, "Split_1", 1));
            if (cls == "OpsUnpack_1") return ir::OpRef(&family_op<UnpackPort>(g, like.name_, "Unpack_1", 1));
            // A class name other than the two port kinds ends in a failure here, so a producer
            // that asks for the wrong class cannot go on with a missing port.
            fail("[BUG] this compile makes no " + cls);
        };
    }
    // Writes `op`'s commands as an operator between two others (placed by the book).
    void write(Operator& op) {
        // The role has to be set before the address type is confirmed, because that step reads it,
        // and the address type before the commands are written. With "mid", results that are not
        // views are expected in the common area.
        op.io_type_ = "mid";
        op.confirm_cpu_addr_type();
        op.write_op_cmd(false);
    }
    // Reads back what write() put into the command image, cutting out the range that the
    // operator's own record names. Call it after write(), and for operators that write commands: a
    // view's record has offset -1 and size 0.
    std::vector<Command> commands(const Operator& op) {
        standin().flush();
        return commands_in(read_words(image->path("cmd")), op.addr_para_.npu_offs, op.addr_para_.npu_size);
    }
};

// The five address fields of an operator taken as one value, so that a single comparison covers
// place and sizes and a mismatch prints them together.
struct Record {
    int64_t cpu_type, cpu_offs, npu_offs, cpu_size, npu_size;
    bool operator==(const Record& o) const {
        return cpu_type == o.cpu_type && cpu_offs == o.cpu_offs && npu_offs == o.npu_offs && cpu_size == o.cpu_size &&
               npu_size == o.npu_size;
    }
};
// doctest finds this overload by argument-dependent lookup when a Record check fails. The
// temporary string outlives the c_str() call up to the end of the return expression, and
// doctest::String copies the characters.
doctest::String toString(const Record& r) {
    return ("{type " + std::to_string(r.cpu_type) + ", cpu " + std::to_string(r.cpu_offs) + ", npu " +
            std::to_string(r.npu_offs) + ", " + std::to_string(r.cpu_size) + " B, " + std::to_string(r.npu_size) +
            " B of commands}")
        .c_str();
}
Record record_of(const Operator& op) {
    const AddrPara& a = op.addr_para_;
    return {a.cpu_type, a.cpu_offs, a.npu_offs, a.cpu_size, a.npu_size};
}

// An empty shape gives 1, the empty product. The join test relies on this when its axis is 0 and
// there are no extents in front of it.
int64_t elements(const Dims& shape) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    return n;
}

// The bytes of a command of `fields` words behind its header and next word.
int64_t bytes_of(size_t fields) { return static_cast<int64_t>(4 * (2 + fields)); }

}  // namespace

TEST_CASE("a strided slice is a view of one block of its data, else a native slice or, asked to, the MCU's") {
    const Dims data{2, 3, 4};
    // A non-zero start, so an expected view offset shows whether the data's own place was added:
    // element 12 lies at byte 16 + 12 * 2 = 40.
    const int64_t data_at = 16;
    struct Case {
        const char* what;
        Dims begin, end, strides;
        // shrink is a bit mask over the axes: the value 2 is bit 1 and drops axis 1, which turns
        // the kept shape {1, 1, 4} into the output shape {1, 4}.
        int64_t shrink, space_optimization;
        Dims shape, kept;  // the output shape, and with the shrunk axes kept
        int64_t view_from;   // the first element of a view of the data; -1 for none
    };
    // A view needs elements without gaps. The box {0, 1, 0} to {2, 3, 4} covers elements 4 to 11
    // and 16 to 23, two blocks with a gap, so it has to be copied. The second matrix is elements
    // 12 to 23, and the single row is elements 20 to 23, so those two are views.
    const Case cases[] = {
        {"a box inside the data", {0, 1, 0}, {2, 3, 4}, {1, 1, 1}, 0, 0, {2, 2, 4}, {2, 2, 4}, -1},
        {"every second element of the last axis", {0, 0, 0}, {2, 3, 4}, {1, 1, 2}, 0, 0, {2, 3, 2}, {2, 3, 2}, -1},
        {"the second matrix", {1, 0, 0}, {2, 3, 4}, {1, 1, 1}, 0, 0, {1, 3, 4}, {1, 3, 4}, 1 * 12},
        {"one row, its axis shrunk", {1, 2, 0}, {2, 3, 4}, {1, 1, 1}, 2, 0, {1, 4}, {1, 1, 4}, 1 * 12 + 2 * 4},
        {"a box under SPACE_OPTIMIZATION", {0, 1, 0}, {2, 3, 4}, {1, 1, 1}, 0, 1, {2, 2, 4}, {2, 2, 4}, -1},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        Compile compile;
        // Set before the slice runs its steps, since this option moves the same box from the
        // native slice to the MCU command.
        compile.services.given.space_optimization = c.space_optimization;
        Operator& x = model_input(compile.g, "x", data, data_at);
        auto& slice = family_op<OpsStridedSlice>(compile.g, "s", "StridedSlice", 4);
        slice.masks_.shrink = c.shrink;
        compile.feed(slice, {&x, &integers_of(compile.g, "b", c.begin), &integers_of(compile.g, "e", c.end),
                             &integers_of(compile.g, "st", c.strides)});

        // REQUIRE ends the test case on failure, which keeps the next line from dereferencing a
        // shape that was never set.
        REQUIRE(slice.gen_shape());
        CHECK(*slice.shape_ == c.shape);
        const int64_t bytes = elements(c.shape) * ELEMENT;
        CHECK(slice.size_ == bytes);
        compile.write(slice);

        if (c.view_from >= 0) {
            // A view takes no room and no commands: its record points into the input area, with
            // command offset -1 and command size 0. For the single row that is byte 16 + 20 * 2 =
            // 56, with 8 bytes of data.
            CHECK(record_of(slice) == Record{native::CPU_IN_ADDR, data_at + c.view_from * ELEMENT, -1, bytes, 0});
            CHECK_FALSE(slice.writes_commands());
            continue;
        }
        std::vector<uint32_t> fields;
        Kind kind = KIND_SLICE;
        // The MCU command carries just a type id and a flag, so the geometry travels in priv_attr_
        // instead: data shape, kept shape, begin, end and strides, three values each and 15 in
        // all, in exactly this order.
        if (c.space_optimization > 0) {
            kind = KIND_MCU;
            put(fields, {STRIDED_SLICE_ID, 0});
            std::vector<int64_t> attrs;
            for (const Dims* part : {&data, &c.kept, &c.begin, &c.end, &c.strides})
                attrs.insert(attrs.end(), part->begin(), part->end());
            CHECK(slice.priv_attr_ == attrs);
            CHECK(compile.services.firmware == std::vector<std::string>{"StridedSlice"});
        } else {
            put_tensor(fields, native::CPU_IN_ADDR, data_at, data);
            // The destination is described with the shrunk axes kept, so that it has the same rank
            // as the data and the three bounds. Dropping axes changes the shape the operator
            // reports, not the bytes it writes.
            put_tensor(fields, native::CPU_COMMON_ADDR, COMMON_END, c.kept);
            for (const Dims* bound : {&c.begin, &c.end, &c.strides}) put_dims(fields, *bound);
            CHECK(compile.services.firmware.empty());
        }
        CHECK(record_of(slice) ==
              Record{native::CPU_COMMON_ADDR, COMMON_END, NPU_END, bytes, bytes_of(fields.size())});
        // With a single command, the tail is the same place as the start of the operator's
        // commands.
        CHECK(slice.tail_cmd_offset() == NPU_END);
        const std::vector<Command> written = compile.commands(slice);
        REQUIRE(written.size() == 1);
        CHECK(written[0].kind == kind);
        CHECK_FALSE(written[0].append);
        CHECK(written[0].fields == fields);
        // The book's end of the command area has to move by exactly the bytes written, or the next
        // operator's commands would overlap these or leave a gap.
        CHECK(compile.services.book.at.npu == NPU_END + bytes_of(fields.size()));
    }
}

TEST_CASE("a Slice of known data is its box, and a box outside the data is refused by name") {
    Compile compile;
    Operator& known = constant(compile.g, "k", {3, 4}, 1.0);  // 0 .. 11
    auto& slice = family_op<OpsSlice>(compile.g, "s", "Slice", 3);
    // A size of -1 reaches to the end of its axis: from column 1 of 4 that is 3 columns. The box
    // is therefore rows 1 and 2, columns 1 to 3, which hold 5, 6, 7 and 9, 10, 11.
    compile.feed(slice, {&known, &integers_of(compile.g, "b", {1, 1}), &integers_of(compile.g, "n", {2, -1})});
    REQUIRE(slice.gen_shape());
    CHECK(*slice.shape_ == Dims{2, 3});
    // With known data and bounds the slice can work out its own values. They are read after the
    // prepared flag has been checked, since the value state is dereferenced there.
    slice.prepare_content();
    REQUIRE(slice.is_content_prepared_);
    CHECK(slice.value_state.value().get()->doubles() == std::vector<double>{5, 6, 7, 9, 10, 11});

    auto& outside = family_op<OpsSlice>(compile.g, "o", "Slice", 3);
    // Two rows from row 2 would end at row 4, while the data has 3, so the shape step has to
    // refuse.
    compile.feed(outside, {&known, &integers_of(compile.g, "b2", {2, 0}), &integers_of(compile.g, "n2", {2, 4})});
    CHECK_FAILS_WITH(outside.gen_shape(), ErrorKind::Assertion, "[ERROR] o ");
}

TEST_CASE("a join copies each input into its band of the output, or takes the last-axis form") {
    struct Case {
        const char* what;
        Dims x, y;
        int64_t axis;
        Dims shape;
    };
    // Worked for the middle axis: -2 on rank 3 is axis 1, so the output {2, 3, 3} is seen as 2
    // rows of 9. The first input fills columns 0 to 5 and the second columns 6 to 8. For axis 0
    // there is one row of 9, with the second input again starting at column 6.
    const Case cases[] = {
        {"matrices side by side", {2, 3}, {2, 5}, 1, {2, 8}},
        {"matrices one under the other", {2, 3}, {1, 3}, 0, {3, 3}},
        {"a middle axis counted from the end", {2, 2, 3}, {2, 1, 3}, -2, {2, 3, 3}},
        {"columns of one element", {3, 1}, {3, 1}, -1, {3, 2}},
    };
    // The largest first input has 12 elements, 24 bytes, so the two inputs do not overlap and a
    // copy that reads from the wrong one shows in its source address.
    const int64_t x_at = 0, y_at = 64;
    for (const Case& c : cases) {
        CAPTURE(c.what);
        Compile compile;
        Operator& x = model_input(compile.g, "x", c.x, x_at);
        Operator& y = model_input(compile.g, "y", c.y, y_at);
        auto& join = family_op<OpsConcatV2>(compile.g, "j", "ConcatV2", 3);
        compile.feed(join, {&x, &y, &constant_of(compile.g, "a", {}, {static_cast<double>(c.axis)})});
        REQUIRE(join.gen_shape());
        CHECK(*join.shape_ == c.shape);
        const int64_t bytes = elements(c.shape) * ELEMENT;
        compile.write(join);
        const std::vector<Command> written = compile.commands(join);

        const int64_t axis = c.axis < 0 ? c.axis + static_cast<int64_t>(c.shape.size()) : c.axis;
        // Holds for the last case alone, where two inputs of one column each make an output of two
        // columns.
        if (c.shape.back() == 2 && c.x.back() == 1) {
            // each input's elements as one row of a scratch matrix in the common area, then
            // the MCU turns the rows into columns: the output lies behind the scratch
            CHECK(join.type_ == "Transpose");
            // With {3, 1} inputs the scratch is 2 rows of 3 elements, 12 bytes at 64. The second
            // row starts at 64 + 3 * 2 = 70, and the output starts behind the scratch at 64 + 12 =
            // 76.
            const int64_t rows = elements(c.x);
            // The third and fourth values are the scratch's extents, 2 rows of 3, and the last one
            // is the byte where the scratch starts.
            CHECK(join.priv_attr_ == std::vector<int64_t>{1, 0, 2, rows, COMMON_END});
            REQUIRE(written.size() == 3);
            std::vector<uint32_t> first, second, mcu;
            put(first, {native::CPU_IN_ADDR, x_at, rows, native::CPU_COMMON_ADDR, COMMON_END, rows});
            put(second, {native::CPU_IN_ADDR, y_at, rows, native::CPU_COMMON_ADDR, COMMON_END + rows * ELEMENT, rows});
            put(mcu, {TRANSPOSE_ID, 0});
            CHECK((written[0].kind == KIND_VECTOR_COPY && written[1].kind == KIND_VECTOR_COPY));
            CHECK(written[2].kind == KIND_MCU);
            CHECK(written[0].fields == first);
            CHECK(written[1].fields == second);
            CHECK(written[2].fields == mcu);
            // The record names the output behind the scratch, not the scratch itself, while its
            // command size covers both copies and the MCU command.
            CHECK(record_of(join) == Record{native::CPU_COMMON_ADDR, COMMON_END + bytes, NPU_END, bytes,
                                            bytes_of(first.size()) + bytes_of(second.size()) + MCU_BYTES});
            continue;
        }
        // the output seen as (the extents before the axis) x (the rest); each input a band
        const int64_t height = elements(Dims(c.shape.begin(), c.shape.begin() + axis));
        const int64_t width = elements(c.shape) / height;
        // column is where the next band starts, and last_at follows the start of the latest
        // command, which is what the tail offset has to name once both are written.
        int64_t column = 0, command_bytes = 0, last_at = NPU_END;
        REQUIRE(written.size() == 2);
        for (size_t k = 0; k < 2; ++k) {
            CAPTURE(k);
            const Dims& in = k == 0 ? c.x : c.y;
            const int64_t columns = elements(in) / height;
            std::vector<uint32_t> fields;
            put(fields, {native::CPU_IN_ADDR, k == 0 ? x_at : y_at, height, columns});
            // The destination gives the whole output's extents and then the row and column where
            // the band begins. The address stays at the start of the output for both copies; the
            // column alone moves.
            put(fields, {native::CPU_COMMON_ADDR, COMMON_END, height, width, 0, column});
            CHECK(written[k].kind == KIND_MATRIX_COPY);
            // The first command opens the operator's sequence and the later one is appended to it.
            CHECK(written[k].append == (k > 0));
            CHECK(written[k].fields == fields);
            column += columns;
            last_at = NPU_END + command_bytes;
            command_bytes += bytes_of(fields.size());
        }
        // The bands together have to fill the full width, so no output column is left unwritten.
        CHECK(column == width);
        CHECK(record_of(join) == Record{native::CPU_COMMON_ADDR, COMMON_END, NPU_END, bytes, command_bytes});
        CHECK(join.tail_cmd_offset() == last_at);
    }
}

TEST_CASE("Split and Unpack make a port operator per part read, which reads its part of the producer's place") {
    struct Case {
        const char* what;
        bool split;      // else an Unpack
        Dims data;
        int64_t axis, parts;
        Dims shape, part;  // the producer's shape and a part's
        bool view;         // the parts lie back to back in the data
    };
    // The producer's shape puts the parts on a new first axis: {1, 6, 4} split in 3 along axis 1
    // gives {3, 1, 2, 4}. Its parts lie back to back because the extent before the axis is 1. The
    // columns of a {2, 3} matrix are interleaved row by row, so they need computing.
    const Case cases[] = {
        {"a split behind an axis of extent 1", true, {1, 6, 4}, 1, 3, {3, 1, 2, 4}, {1, 2, 4}, true},
        {"an unpack of the first axis", false, {2, 3}, 0, 2, {2, 3}, {3}, true},
        {"an unpack of the columns", false, {2, 3}, 1, 3, {3, 2}, {2}, false},
    };
    const int64_t data_at = 8;
    for (const Case& c : cases) {
        CAPTURE(c.what);
        Compile compile;
        Operator& x = model_input(compile.g, "x", c.data, data_at);
        Operator* producer = nullptr;
        if (c.split) {
            auto& split = family_op<OpsSplit>(compile.g, "p", "Split", 2);
            split.num_split_ = c.parts;
            // Split takes its axis from a constant fed as the first input, with the data second;
            // Unpack below holds its axis in a field and reads the data alone.
            compile.feed(split, {&constant_of(compile.g, "a", {}, {static_cast<double>(c.axis)}), &x});
            producer = &split;
        } else {
            auto& unpack = family_op<OpsUnpack>(compile.g, "p", "Unpack", 1);
            unpack.dim_ = c.axis;
            unpack.num_ = c.parts;
            compile.feed(unpack, {&x});
            producer = &unpack;
        }
        REQUIRE(producer->expands_by_port());
        // The shape step also settles whether the producer is a view, so ref_op() is looked at
        // after it.
        REQUIRE(producer->gen_shape());
        CHECK(*producer->shape_ == c.shape);
        CHECK((producer->ref_op() == &x) == c.view);

        std::vector<Operator*> ports;
        for (int64_t p = 0; p < c.parts; ++p) {
            // Part 0 goes by the producer's bare name and later parts add a colon and their index,
            // giving p, p:1 and p:2.
            const std::string name = p > 0 ? "p:" + std::to_string(p) : "p";
            const ir::OpRef made = producer->make_port_operator(name, p);
            REQUIRE(made);
            Operator& port = firstgen_operator(*made);
            CHECK(port.name_ == name);
            CHECK_FALSE(port.need_expand_);
            compile.feed(port, {producer});
            REQUIRE(port.gen_shape());
            CHECK(*port.shape_ == c.part);
            ports.push_back(&port);
        }
        // One request per part and all for the same class, so a port made twice or of the wrong
        // kind fails here.
        CHECK(compile.made == std::vector<std::string>(static_cast<size_t>(c.parts), c.split ? "OpsSplit_1" : "OpsUnpack_1"));

        // The producer is written before its ports, because their places are offsets into the
        // place it gets here.
        compile.write(*producer);
        const int64_t part_bytes = elements(c.part) * ELEMENT;
        int64_t area = native::CPU_IN_ADDR, first = data_at;
        if (c.view) {
            CHECK_FALSE(producer->writes_commands());
            CHECK(record_of(*producer).cpu_type == native::CPU_IN_ADDR);
            CHECK(record_of(*producer).cpu_offs == data_at);
        } else {
            // the MCU computes the parts one after another into the common area
            area = native::CPU_COMMON_ADDR;
            first = COMMON_END;
            CHECK(producer->priv_attr_ == std::vector<int64_t>{c.axis, c.parts});
            // For the unpacked columns this is 3 parts of 2 elements, 12 bytes at 64, written by
            // one 16-byte command.
            CHECK(record_of(*producer) == Record{area, first, NPU_END, c.parts * part_bytes, MCU_BYTES});
            const std::vector<Command> written = compile.commands(*producer);
            REQUIRE(written.size() == 1);
            std::vector<uint32_t> mcu;
            put(mcu, {UNPACK_ID, 0});
            CHECK(written[0].kind == KIND_MCU);
            CHECK(written[0].fields == mcu);
        }
        for (int64_t p = 0; p < c.parts; ++p) {
            CAPTURE(p);
            compile.write(*ports[static_cast<size_t>(p)]);
            // Whether the producer is a view or computed, its ports are views. The split's parts
            // lie at bytes 8, 24 and 40, and the unpacked columns at 64, 68 and 72.
            CHECK(record_of(*ports[static_cast<size_t>(p)]) == Record{area, first + p * part_bytes, -1, part_bytes, 0});
            CHECK_FALSE(ports[static_cast<size_t>(p)]->writes_commands());
        }
    }
}

TEST_CASE("a model output read through a Split's part: the operator the Split views writes into the output area") {
    Compile compile;
    // a result of the MCU's, split behind an axis of extent 1: the parts lie back to back in it
    auto& data = compile.g.make<McuOp>("r");
    data.shape_ = Dims{1, 6, 4};
    data.size_ = elements({1, 6, 4}) * ELEMENT;
    data.exe_info_ = "exe";
    data.place_in_order(nullptr, Position::After);
    auto& split = family_op<OpsSplit>(compile.g, "p", "Split", 2);
    split.num_split_ = 3;
    compile.feed(split, {&constant_of(compile.g, "a", {}, {1.0}), &data});
    REQUIRE(split.gen_shape());
    REQUIRE(split.ref_op() == &data);
    Operator& port = firstgen_operator(*split.make_port_operator("p:1", 1));
    // The port has to be fed its producer and shaped before the Identity can read it. The chain of
    // views is then out, p:1, p, r.
    compile.feed(port, {&split});
    REQUIRE(port.gen_shape());
    // TensorFlow 2 freezes every output as an Identity
    auto& out = family_op<OpsIdentity>(compile.g, "out", "Identity", 1);
    compile.feed(out, {&port});
    REQUIRE(out.gen_shape());
    out.io_type_ = "out";

    // Confirming the Identity carries its output mark along the views to the operator that really
    // writes the bytes. Without that, the data would be placed in the common area and the model
    // output would name bytes nobody wrote there.
    for (ir::Operator* op : compile.services.graph.running_order().operators()) firstgen_operator(*op).confirm_cpu_addr_type();
    CHECK(data.io_type_ == ir::IoRole::Out);
    CHECK(split.io_type_ == ir::IoRole::None);  // a view: its record names the data's place
    // Written from the data outwards, as a view takes its place from the operator it views.
    for (Operator* op : std::vector<Operator*>{&data, &split, &port}) op->write_op_cmd(false);
    out.calc_common_addr(false);
    // A part is 2 * 4 elements, 16 bytes, so part 1 starts 16 bytes behind the start of the data.
    const int64_t part_bytes = 2 * 4 * ELEMENT;
    CHECK(record_of(data).cpu_type == native::CPU_OUT_ADDR);
    for (Operator* shows : std::vector<Operator*>{&port, &out}) {
        CAPTURE(shows->name_);
        CHECK(record_of(*shows).cpu_type == native::CPU_OUT_ADDR);
        CHECK(record_of(*shows).cpu_offs == data.addr_para_.cpu_offs + part_bytes);
    }
}

namespace {

// The chunk copies of a transpose that exchanges the first two axes of `shape` (its last
// axis, `shape[2]` elements, moves whole): one per (a, b), from [a][b] to [b][a].
std::vector<std::vector<uint32_t>> exchange_copies(const Dims& shape, int64_t data_at) {
    std::vector<std::vector<uint32_t>> out;
    const int64_t chunk = shape[2];
    for (int64_t a = 0; a < shape[0]; ++a)
        for (int64_t b = 0; b < shape[1]; ++b) {
            std::vector<uint32_t> fields;
            put(fields, {native::CPU_IN_ADDR, data_at + (a * shape[1] + b) * chunk * ELEMENT, 1, chunk});
            // The address already points at the chunk's own target, so the destination is one row
            // of chunk elements with row and column 0.
            put(fields, {native::CPU_COMMON_ADDR, COMMON_END + (b * shape[0] + a) * chunk * ELEMENT, 1, chunk, 0, 0});
            out.push_back(fields);
        }
    return out;
}

}  // namespace

TEST_CASE("a transpose is a view where only extents of 1 move, chunk copies for a block exchange, else the MCU") {
    enum Form { View, Copies, Mcu };
    struct Case {
        const char* what;
        Dims data, perm;
        Form form;
        std::vector<int64_t> mcu_attrs;
    };
    // In {1, 4, 1, 3} the extents 4 and 3 keep their order, so no element moves. The {2, 3, 4}
    // exchange of its first two axes keeps whole rows of 4 together and takes 2 * 3 = 6 copies. An
    // exchange of the last two axes moves single elements and goes to the MCU.
    const Case cases[] = {
        {"an axis of extent 1 moves", {1, 4, 1, 3}, {0, 2, 1, 3}, View, {}},
        {"rows and columns of each matrix exchange", {2, 3, 4}, {0, 2, 1}, Mcu, {1, 2, 3, 4}},
        {"the first two axes exchange over whole rows", {2, 3, 4}, {1, 0, 2}, Copies, {}},
        {"no single exchange of two blocks", {2, 2, 2, 2, 2}, {1, 3, 0, 2, 4}, Mcu, {0, 0, 0, 0}},
    };
    const int64_t data_at = 4;
    for (const Case& c : cases) {
        CAPTURE(c.what);
        Compile compile;
        Operator& x = model_input(compile.g, "x", c.data, data_at);
        auto& t = family_op<OpsTranspose>(compile.g, "t", "Transpose", 2);
        compile.feed(t, {&x, &integers_of(compile.g, "perm", c.perm)});
        REQUIRE(t.gen_shape());
        Dims shape;
        // Output axis i takes the extent of input axis perm[i]: {2, 3, 4} under {0, 2, 1} becomes
        // {2, 4, 3}.
        for (int64_t axis : c.perm) shape.push_back(c.data[static_cast<size_t>(axis)]);
        CHECK(*t.shape_ == shape);
        const int64_t bytes = elements(shape) * ELEMENT;
        CHECK(t.size_ == bytes);
        compile.write(t);

        if (c.form == View) {
            CHECK(t.device_ == "ignore");
            CHECK(record_of(t) == Record{native::CPU_IN_ADDR, data_at, -1, bytes, 0});
            CHECK_FALSE(t.writes_commands());
            continue;
        }
        const std::vector<Command> written = compile.commands(t);
        if (c.form == Mcu) {
            CHECK(t.priv_attr_ == c.mcu_attrs);
            REQUIRE(written.size() == 1);
            std::vector<uint32_t> mcu;
            put(mcu, {TRANSPOSE_ID, 0});
            CHECK(written[0].kind == KIND_MCU);
            CHECK(written[0].fields == mcu);
            CHECK(record_of(t) == Record{native::CPU_COMMON_ADDR, COMMON_END, NPU_END, bytes, MCU_BYTES});
            continue;
        }
        CHECK(t.device_ == "npu");
        const std::vector<std::vector<uint32_t>> copies = exchange_copies(c.data, data_at);
        // The counts have to agree before the loop, which indexes both lists by the same k.
        REQUIRE(written.size() == copies.size());
        int64_t command_bytes = 0;
        for (size_t k = 0; k < copies.size(); ++k) {
            CAPTURE(k);
            CHECK(written[k].kind == KIND_MATRIX_COPY);
            CHECK(written[k].append == (k > 0));
            CHECK(written[k].fields == copies[k]);
            command_bytes += bytes_of(copies[k].size());
        }
        CHECK(record_of(t) == Record{native::CPU_COMMON_ADDR, COMMON_END, NPU_END, bytes, command_bytes});
    }
}

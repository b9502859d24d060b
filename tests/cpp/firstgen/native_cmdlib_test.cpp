// Opening a shared library and looking up its symbols, with the loader's messages; the
// entry-point table; the records' field tables against the C declarations.
#include <cstddef>
#include <set>
#include <string>

#include "firstgen/native_cmdlib/entry_points.hpp"
#include "firstgen/native_cmdlib/library.hpp"
#include "firstgen/native_cmdlib/native_api.hpp"
#include "firstgen/native_cmdlib/record_fields.hpp"
#include "test_support.hpp"

using namespace npu::native;

TEST_CASE("symbols are found in an opened library; failures name what is missing") {
    // A bare soname, so the dynamic loader finds the library on its own search path; path() gives
    // back the name as passed, not the resolved file.
    Library libc("libc.so.6");
    CHECK(libc.path() == "libc.so.6");
    CHECK(libc.symbol("strlen") != nullptr);
    // Each failure is checked for its kind as well as its text: a missing symbol is an Attribute
    // error naming the symbol, a library that can't be opened an OS error naming the path.
    CHECK_FAILS_WITH(libc.symbol("npu_no_such_symbol"), npu::ErrorKind::Attribute, "npu_no_such_symbol");
    CHECK_FAILS_WITH(Library("/nonexistent/libnpu.so"), npu::ErrorKind::OS, "/nonexistent/libnpu.so");
}

TEST_CASE("entry points are bound under distinct names and symbols") {
    std::set<std::string> bindings, symbols;
    bool pool_modes_anchor = false;
    for (const auto& e : ENTRY_POINTS) {
        // insert().second is false for a name already in the set, so a duplicate fails at the
        // second entry that carries it.
        CHECK(bindings.insert(e.binding).second);
        CHECK(symbols.insert(e.symbol).second);
        // rfind with position 0 can match only at the very start, so 0 means the prefix is there.
        CHECK(std::string(e.symbol).rfind("TESSEL_", 0) == 0);
        pool_modes_anchor = pool_modes_anchor || std::string(e.binding) == POOL_MODES_BEFORE;
    }
    // POOL_MODES_BEFORE must equal some entry's binding; renaming or dropping that entry fails
    // here.
    CHECK(pool_modes_anchor);
}

namespace {

// What the compiler makes of one record: its size and the offset of one field. That offset depends
// on the width and alignment of the fields in front of it, so it checks more than the field
// itself.
struct Expected {
    const char* record;
    size_t size;
    const char* field;
    size_t offset;
};

// A field the layout lacks gives -1, which no offsetof equals, so a misspelt name can't pass as
// the field at offset 0.
int64_t offset_in(const RecordLayout& layout, const std::string& field) {
    for (const FieldLayout& f : layout.fields)
        if (f.name == field) return f.offset;
    return -1;
}

}  // namespace

TEST_CASE("the field tables lay the records out as the C declarations do") {
    const Expected cases[] = {
        {"CmdNpuUnitSize", sizeof(CmdNpuUnitSize), "second_axi_sram", offsetof(CmdNpuUnitSize, second_axi_sram)},
        {"CmdConfig", sizeof(CmdConfig), "space_optimize", offsetof(CmdConfig, space_optimize)},
        {"CmdContent", sizeof(CmdContent), "tail_cmd_offset", offsetof(CmdContent, tail_cmd_offset)},
        {"CmdMatrix", sizeof(CmdMatrix), "data", offsetof(CmdMatrix, data)},
        {"CmdVector", sizeof(CmdVector), "data", offsetof(CmdVector, data)},
        {"MaclaurinParaHead", sizeof(MaclaurinParaHead), "index", offsetof(MaclaurinParaHead, index)},
        {"MaclaurinPara", sizeof(MaclaurinPara), "rank", offsetof(MaclaurinPara, rank)},
        {"CmdArray4D", sizeof(CmdArray4D), "dims", offsetof(CmdArray4D, dims)},
        {"CmdTensor", sizeof(CmdTensor), "dim", offsetof(CmdTensor, dim)},
        {"CmdCommonOp", sizeof(CmdCommonOp), "addr_type", offsetof(CmdCommonOp, addr_type)},
        {"CmdBiasInfo", sizeof(CmdBiasInfo), "offset_col", offsetof(CmdBiasInfo, offset_col)},
        {"CmdFlushInfo", sizeof(CmdFlushInfo), "tmp_content_size", offsetof(CmdFlushInfo, tmp_content_size)},
        {"VacancyInfo", sizeof(VacancyInfo), "op_input_ops_index", offsetof(VacancyInfo, op_input_ops_index)},
        {"VacancyData", sizeof(VacancyData), "op_input_ops_offset", offsetof(VacancyData, op_input_ops_offset)},
        {"CmdOpInfo", sizeof(CmdOpInfo), "patch_size", offsetof(CmdOpInfo, patch_size)},
    };
    // One row above for each table: a new record needs its row as well as a higher count here.
    CHECK(record_tables().size() == 15);
    for (const Expected& e : cases) {
        CAPTURE(e.record);
        // The layout is worked out for an element width given by the caller.
        const RecordLayout layout = record_layout(record_table(e.record), sizeof(Element));
        CHECK(layout.size == static_cast<int64_t>(e.size));
        CHECK(offset_in(layout, e.field) == static_cast<int64_t>(e.offset));
    }
    // A 32-bit element type widens the span only.
    CHECK(record_layout(record_table("MaclaurinPara"), 4).size == sizeof(MaclaurinParaOf<float>));
    // offsetof is unsigned, so a -1 would convert to the largest size_t and still differ.
    CHECK(offset_in(record_layout(record_table("MaclaurinPara"), 4), "p_value") == offsetof(MaclaurinParaOf<float>, p_value));
    CHECK_FAILS_WITH(record_table("CmdNothing"), npu::ErrorKind::Key, "CmdNothing");
}

#include "record_fields.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "native_api.hpp"

namespace npu::native {

namespace {

using K = FieldKind;

std::vector<RecordTable> make_tables() {
    const int span = MACLARIN_SPAN_LEN, params = MACLARIN_PARA_LEN * 3, slots = RECORD_ARRAY_LEN;
    return {
        {"CmdNpuUnitSize",
         {{"col", K::UInt32}, {"row", K::UInt32}, {"maclaurin", K::UInt32}, {"second_axi_sram", K::UInt32}}},
        {"CmdConfig",
         {{"unit_size", K::Record, 1, "CmdNpuUnitSize"},
          {"secure_enable", K::Int32},
          {"compress_quant_bits", K::Int32},
          {"compress_type", K::Int32},
          {"quant_block_size", K::Int32},
          {"float16_exp_bits", K::Int32},
          {"fix_cache", K::Int32},
          {"space_optimize", K::Int32}}},
        {"CmdContent", {{"offset", K::Int32}, {"append", K::Int32}, {"tail_cmd_offset", K::Int32Pointer}}},
        {"CmdMatrix",
         {{"addr_type", K::UInt32},
          {"offset", K::Int32},
          {"row", K::Int32},
          {"col", K::Int32},
          {"data", K::ElementPointer}}},
        {"CmdVector", {{"addr_type", K::UInt32}, {"offset", K::Int32}, {"length", K::UInt32}, {"data", K::ElementPointer}}},
        {"MaclaurinParaHead", {{"type_id", K::Int32}, {"index", K::Float32}}},
        {"MaclaurinPara",
         {{"type_id", K::Int32},
          {"index", K::Float32},
          {"span", K::Element, span},
          {"p_value", K::Float32, params},
          {"rank", K::Int32},
          {"offset", K::Int32}}},
        {"CmdArray4D", {{"addr_type", K::UInt32}, {"offset", K::Int32}, {"dims", K::Int32, 4}, {"data", K::ElementPointer}}},
        {"CmdTensor",
         {{"addr_type", K::UInt32},
          {"offset", K::Int32},
          {"shape", K::Int32Pointer},
          {"dim", K::Int32},
          {"data", K::ElementPointer}}},
        {"CmdCommonOp",
         {{"op_id", K::Int32},
          {"op_type_id", K::Int32},
          {"input_ops_num", K::Int32},
          {"input_ops_id", K::Int32Pointer},
          {"output_addr", K::UInt32},
          {"dim_num", K::Int32},
          {"shape", K::Int32Pointer},
          {"attr_size", K::UInt32},
          {"attr", K::UInt32Pointer},
          {"cmd_addr", K::UInt32},
          {"addr_type", K::UInt32}}},
        {"CmdBiasInfo", {{"bias_row", K::Int32}, {"bias_col", K::Int32}, {"offset_row", K::Int32}, {"offset_col", K::Int32}}},
        {"CmdFlushInfo", {{"tmp_content_size", K::Int32}}},
        {"VacancyInfo",
         {{"op_offset", K::Int32},
          {"op_attr_offset", K::Int32},
          {"op_input_ops_base_offset", K::Int32},
          {"op_input_ops_index", K::Int32, slots}}},
        {"VacancyData",
         {{"op_attr_offset", K::Int32},
          {"op_attr", K::Int32, slots},
          {"op_attr_size", K::Int32},
          {"op_input_ops_num", K::Int32},
          {"op_offset_addr", K::Int32, slots},
          {"op_input_ops_offset", K::Int32, slots}}},
        {"CmdOpInfo", {{"addr", K::Int32}, {"size", K::Int32}, {"patch_addr", K::Int32}, {"patch_size", K::Int32}}},
    };
}

int64_t align_up(int64_t value, int64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

}  // namespace

const std::vector<RecordTable>& record_tables() {
    static const std::vector<RecordTable> tables = make_tables();
    return tables;
}

const RecordTable& record_table(const std::string& name) {
    for (const RecordTable& table : record_tables())
        if (name == table.name) return table;
    fail_key("no native record named " + name);
}

RecordLayout record_layout(const RecordTable& table, int64_t element_size) {
    RecordLayout layout{0, 1, {}};
    for (const FieldDecl& field : table.fields) {
        int64_t size = 4, alignment = 4;
        switch (field.kind) {
        case FieldKind::Element:
            size = alignment = element_size;
            break;
        case FieldKind::Int32Pointer:
        case FieldKind::UInt32Pointer:
        case FieldKind::ElementPointer:
            size = alignment = static_cast<int64_t>(sizeof(void*));
            break;
        case FieldKind::Record: {
            const RecordLayout inner = record_layout(record_table(field.record), element_size);
            size = inner.size;
            alignment = inner.alignment;
            break;
        }
        default:
            break;
        }
        layout.size = align_up(layout.size, alignment);
        layout.fields.push_back({field.name, layout.size});
        layout.size += size * field.count;
        layout.alignment = std::max(layout.alignment, alignment);
    }
    layout.size = align_up(layout.size, layout.alignment);
    return layout;
}

}  // namespace npu::native

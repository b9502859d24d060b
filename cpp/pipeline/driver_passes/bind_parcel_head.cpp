#include "bind_parcel_head.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/parcel_keys.hpp"
#include "pipeline/passes/passes.hpp"
#include "bind_driver_passes.hpp"
#include "parcel_bytes.hpp"

namespace npu::driver {
namespace {

// One block of the weight content and the codes it reads.
struct HeldBlock {
    enum Kind { Item, Table } kind = Item;
    WeightItem item;  // a table: its name and address
    HeldCodes codes;
    const Op* constant = nullptr;  // the constant whose codes these are
};

// The bytes a block adds besides its gap.
size_t block_bytes(const HeldBlock& b) {
    const size_t n = b.codes.span().size;
    if (b.kind == HeldBlock::Table) return n;
    return b.item.bits == 16 ? 2 * n : b.item.bits == 8 ? n : 0;
}

// The size of the content the blocks make, in their order: each is padded up to its
// address, then takes its bytes.
size_t content_bytes(const std::vector<HeldBlock>& blocks) {
    size_t size = 0;
    for (const HeldBlock& b : blocks) size = std::max(size, static_cast<size_t>(std::max<int64_t>(b.item.addr, 0))) + block_bytes(b);
    return size;
}

}  // namespace

std::string command_content(const OpList& ops) {
    std::string out;
    for (const Op& o : sorted_by(ops, &op::cmd_addr)) append_words(out, op::command_words(o).span(), op::name(o));
    return out;
}

py::bytes weight_content(const OpList& ops, bool let_codes_go) {
    std::vector<HeldBlock> blocks;
    OpList constants;
    for (const Op& o : ops)
        if (op::io_type(o) == "const" && op::owns_tensor(o)) constants.push_back(o);
    constants = sorted_by(constants, &op::data_addr);
    for (const Op& o : constants) {
        HeldBlock b;
        b.constant = &o;
        b.item.name = op::name(o);
        b.item.addr = op::data_addr(o);
        b.item.bits = op::bits(o);
        if (b.item.bits == 8 || b.item.bits == 16) b.codes = codes_to_pack(o, let_codes_go);
        blocks.push_back(std::move(b));
    }
    for (const Op& o : ops)
        if (op::act_table_size(o) > 0) {
            HeldBlock b;
            b.kind = HeldBlock::Table;
            b.item.name = op::name(o);
            b.item.addr = op::act_table_addr(o);
            b.codes = op::activation_table(o);
            blocks.push_back(std::move(b));
        }
    for (const Op& o : ops) {
        if (op::ro_size(o) <= 0) continue;
        HeldBlock b;
        b.item.name = op::name(o);
        b.item.addr = op::ro_addr(o);
        b.codes = op::read_only_values(o);
        blocks.push_back(std::move(b));
    }
    return bytes_written_once(content_bytes(blocks), [&](FixedBytes& out) {
        for (HeldBlock& b : blocks) {
            if (b.kind == HeldBlock::Table) {
                append_table(out, b.item.addr, b.codes.span(), b.item.name);
                continue;
            }
            const auto write = [&](CodeSpan piece, bool first) {
                WeightItem item = b.item;
                item.values = piece;
                if (!first) item.addr = static_cast<int64_t>(out.size());
                append_weight(out, item);
            };
            if (b.constant)
                write_constant_codes(*b.constant, b.codes, let_codes_go, write);
            else
                write(b.codes.span(), true);
        }
    }, "weight content");
}

HeldCodes codes_to_pack(const Op& constant, bool let_codes_go) {
    HeldCodes codes = op::constant_values(constant);
    // A constant that no layout gave a hardware form, which a command reads where it lies (an
    // element-wise operand, PReLU's slopes, a GRU's implicit initial state), is packed as the
    // fp16 codes of its values: the content held zeros there, or ended before it.
    if (codes.span().size == 0 && op::bits(constant) == 16) codes = op::value_codes(constant);
    if (let_codes_go && codes.span().size == 0 && op::size(constant) > 0)
        fail_value("[ERROR] a compile with keep_graph=False packs one parcel: its constants' codes went into the "
                   "first; compile again, or keep the graph, to pack another");
    return codes;
}

void write_constant_codes(const Op& constant, HeldCodes& codes, bool let_codes_go,
                          const std::function<void(CodeSpan, bool)>& write) {
    if (let_codes_go) op::drop_constant_values(constant);
    write_in_pieces(codes.span(), let_codes_go && codes.held_alone(), write);
    codes = HeldCodes();
}

py::bytes bytes_written_once(size_t size, const std::function<void(FixedBytes&)>& write, const char* what) {
    py::bytes content = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(size)));
    if (!content) throw py::error_already_set();
    FixedBytes out(PyBytes_AS_STRING(content.ptr()), size);
    write(out);
    if (out.size() != size)
        fail(std::string("[BUG] ") + what + " of " + std::to_string(out.size()) + " bytes, sized at " + std::to_string(size));
    return content;
}

std::string packing_clock() {
    const std::string fixed = source_date_time(std::getenv("SOURCE_DATE_EPOCH"));
    if (!fixed.empty()) return fixed;
    py::object clock = import("time").attr("localtime")();
    int64_t t[6];
    for (int i = 0; i < 6; ++i) t[i] = to_int(clock[py::int_(i)], "local time");
    return packing_time(t[0], t[1], t[2], t[3], t[4], t[5]);
}

py::dict parcel_head(py::dict leading, const OpList& ops, Planner& planner, const std::string& model_info,
                     py::object npu_unit, bool let_codes_go) {
    // Every command that reads a weight or constant stream reads one of the key it asked for,
    // checked before anything is written.
    std::vector<ir::Operator*> models;
    models.reserve(ops.size());
    for (const Op& o : ops) models.push_back(&o.model());
    passes::check_stream_reads(models);
    const std::string cmd = command_content(ops);
    py::bytes weight = weight_content(ops, let_codes_go);
    const int64_t cmd_len = static_cast<int64_t>(cmd.size()), weight_len = static_cast<int64_t>(py::len(weight));
    const int64_t data_len = planner.space_size("DATA"), cache_len = planner.space_size("CACHE"),
                  in_len = planner.space_size("DATA_IN"), out_len = planner.space_size("DATA_OUT");
    const int64_t npu_size = cmd_len + data_len + weight_len + cache_len;

    py::dict info = leading;
    info[parcel::CMD_CONTENT] = py::bytes(cmd);
    info[parcel::CMD_CONTENT_LEN] = py::int_(cmd_len);
    info[parcel::WEIGHT_CONTENT] = weight;
    info[parcel::WEIGHT_CONTENT_LEN] = py::int_(weight_len);
    info[parcel::DATA_CONTENT_LEN] = py::int_(data_len);
    info[parcel::CACHE_CONTENT_LEN] = py::int_(cache_len);
    info[parcel::DATA_IN_LEN] = py::int_(in_len);
    info[parcel::DATA_OUT_LEN] = py::int_(out_len);
    info[parcel::NPU_SIZE] = py::int_(npu_size);
    info[parcel::TOTAL_SIZE] = py::int_(npu_size + in_len + out_len);
    const std::string clock = packing_clock();
    info[parcel::MODEL_INFO] = py::str(model_info.empty() ? clock : model_info + " " + clock);

    // What the packers read besides: no MCU content, no separate temporary space and no
    // MCU types; the unit is the configured one.
    info[parcel::NPU_UNIT] = npu_unit;
    info[parcel::MCU_CONTENT] = py::bytes("");
    info[parcel::MCU_CONTENT_LEN] = py::int_(0);
    info[parcel::TMP_CONTENT_LEN] = py::int_(0);
    info[parcel::MCU_TYPES] = py::set();
    return info;
}

}  // namespace npu::driver

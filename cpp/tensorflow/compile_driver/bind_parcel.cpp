// The parcel, once every command's reads of the weights are checked: the command stream in
// CMD order, the weight stream (weight_stream.hpp: constants, then read-only tables, back to
// back in WEIGHT), the MCU content, the kept plan's sizes and the model's identification, in
// the head's key order.
#include <algorithm>

#include "common/parcel_keys.hpp"
#include "bind_module_names.hpp"
#include "parcel_layout.hpp"
#include "bind_passes.hpp"
#include "weight_stream.hpp"
#include "pipeline/driver_passes/bind_parcel_head.hpp"
#include "pipeline/passes/passes.hpp"

namespace npu::compile_driver {
namespace {

// One block of the weight stream (weight_stream.hpp) with the codes it reads.
struct HeldBlock {
    std::string name, format;
    int64_t addr = 0;
    driver::HeldCodes codes;
    const char* what = "const";
    const Op* constant = nullptr;  // the constant whose codes these are
};

// The constants, then the read-only tables, back to back: written once, into the bytes
// object the head keeps. With `let_codes_go`, each constant's codes go as they are written
// (the compile's host reads nothing of the operators after).
py::bytes weight_stream(const OpList& ops, bool let_codes_go) {
    const std::vector<WeightBlock> plan = weight_blocks(driver::ir_operators(ops));
    const OpList linked = driver::linked_ops([&] {
        std::vector<ir::Operator*> in_order;
        for (const WeightBlock& b : plan) in_order.push_back(b.op);
        return in_order;
    }());
    std::vector<HeldBlock> blocks;
    std::vector<BlockExtent> extents;
    for (size_t i = 0; i < plan.size(); ++i) {
        const Op& o = linked[i];
        if (plan[i].constant)
            blocks.push_back({op::name(o), op::format(o), plan[i].addr, driver::codes_to_pack(o, let_codes_go), "const", &o});
        else
            blocks.push_back({op::name(o), op::format(o), plan[i].addr, op::read_only_values(o), "ro"});
        extents.push_back({blocks.back().addr, driver::format_bytes(blocks.back().format), blocks.back().codes.span().size});
    }
    return driver::bytes_written_once(stream_bytes(extents), [&](driver::FixedBytes& out) {
        for (HeldBlock& b : blocks) {
            const auto write = [&](driver::CodeSpan piece, bool first) {
                driver::append_block(out, {b.name, first ? b.addr : static_cast<int64_t>(out.size()), b.format, piece},
                                     b.what);
            };
            if (b.constant)
                driver::write_constant_codes(*b.constant, b.codes, let_codes_go, write);
            else
                write(b.codes.span(), true);
        }
    }, "weight stream");
}

// The MCU types used, in the order of their type ids (then names): a set has no order
// the image could keep from one compile to the next.
py::list ordered_types(py::object registry) {
    py::dict ids = registry.attr("FW_DICT");
    std::vector<std::pair<int64_t, std::string>> keyed;
    for (py::handle t : registry.attr("get_used_fw_types")()) {
        const std::string n = str_of(t);
        py::object id = ids.attr("get")(t);
        keyed.emplace_back(id.is_none() ? INT64_MAX : to_int(id, "MCU type id"), n);
    }
    std::sort(keyed.begin(), keyed.end());
    py::list out;
    for (const auto& k : keyed) out.append(py::str(k.second));
    return out;
}

}  // namespace

py::object build_parcel(const Compile& c) {
    const OpList ops = c.op_list();
    // Every read of the weights that a command makes lies in a stream of the key its reader
    // asked for, checked before anything is written.
    passes::check_stream_reads(driver::ir_operators(ops));
    py::object registry = c.firmware_registry();
    const std::string cmd = driver::command_content(ops);
    py::bytes weight = weight_stream(ops, !c.keeps_graph());
    py::object mcu_content = registry.attr("get_fw_content")();
    Planner planner = c.planner();
    const int64_t mcu = planner.space_size("MCU"), data = planner.space_size("DATA"),
                  data_in = planner.space_size("DATA_IN"), data_out = planner.space_size("DATA_OUT"),
                  tmp = planner.space_size("TMP");
    const HeadSizes s = head_sizes(mcu, static_cast<int64_t>(cmd.size()), static_cast<int64_t>(py::len(weight)), data,
                                   data_in, data_out, tmp);
    py::list mcu_types = ordered_types(registry);
    const std::string clock = driver::packing_clock();
    const std::string& model_info = c.settings().model_info;
    const HostSettings& h = c.host_settings();

    py::dict head;
    head[parcel::VERSION] = name("VERSION");
    head[parcel::PB_MD5] = h.pb_md5;
    head["compress"] = h.compress_enable;
    head[parcel::DEBUG_INFO_ENABLE] = h.debug_info_enable;
    head[parcel::NPU_UNIT] = h.npu_unit;
    head[parcel::MCU_CONTENT] = mcu_content;
    head[parcel::MCU_CONTENT_LEN] = py::int_(s.mcu_content_len);
    head[parcel::CMD_CONTENT] = py::bytes(cmd);
    head[parcel::CMD_CONTENT_LEN] = py::int_(s.cmd_content_len);
    head[parcel::WEIGHT_CONTENT] = weight;
    head[parcel::WEIGHT_CONTENT_LEN] = py::int_(s.weight_content_len);
    head[parcel::DATA_CONTENT_LEN] = py::int_(s.data_content_len);
    head[parcel::DATA_IN_LEN] = py::int_(s.data_in_len);
    head[parcel::DATA_OUT_LEN] = py::int_(s.data_out_len);
    head[parcel::TMP_CONTENT_LEN] = py::int_(s.tmp_content_len);
    head[parcel::NPU_SIZE] = py::int_(s.npu_size);
    head[parcel::TOTAL_SIZE] = py::int_(s.total_size);
    head[parcel::MCU_TYPES] = mcu_types;
    head[parcel::MODEL_INFO] = py::str(model_info.empty() ? clock : model_info + " " + clock);
    return name("Parcel")(head, to_host_list(input_operators(c, ops)), to_host_list(output_operators(c)));
}

}  // namespace npu::compile_driver

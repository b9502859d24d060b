// The parcel: the command and weight contents, the head and the Parcel.
#include <algorithm>

#include "common/parcel_keys.hpp"
#include "host_names.hpp"
#include "tensorflow/driver_passes/parcel_bytes.hpp"
#include "passes.hpp"

namespace npu::graphdef_driver {
namespace {

using driver::append_table;
using driver::append_weight;
using driver::append_words;
using driver::packing_time;
using driver::sorted_by;
using driver::WeightItem;

// Operators are taken in cmd_addr order, not list order, so the packed words follow the layout
// that the command addresses describe. Those addresses have to be set before this runs.
std::string command_content(const OpList& ops) {
    std::string out;
    for (const Op& o : sorted_by(ops, &op::cmd_addr)) append_words(out, op::command_words(o).span(), op::name(o));
    return out;
}

// Three groups go into one byte string: constants in data_addr order, then activation tables, then
// read-only values, the last two in list order. Each append also gets the item's address, so an
// item's place is not given by its turn alone.
std::string weight_content(const OpList& ops) {
    std::string out;
    OpList constants;
    // A constant that refers to another operator's tensor is left out here, since it has no
    // contents of its own to pack.
    for (const Op& o : ops)
        if (op::io_type(o) == "const" && op::owns_tensor(o)) constants.push_back(o);
    for (const Op& o : sorted_by(constants, &op::data_addr)) {
        WeightItem item;
        item.name = op::name(o);
        item.addr = op::data_addr(o);
        item.bits = op::bits(o);
        // Declared outside the `if` because item.values only views these codes; they have to live
        // until append_weight returns. For a width other than 8 or 16 the codes stay empty and are
        // not read from the host.
        driver::HeldCodes codes;
        if (item.bits == 8 || item.bits == 16) codes = op::constant_values(o);
        item.values = codes.span();
        append_weight(out, item);
    }
    for (const Op& o : ops)
        if (op::act_table_size(o) > 0) append_table(out, op::act_table_addr(o), op::activation_table(o).span(), op::name(o));
    for (const Op& o : ops) {
        if (op::ro_size(o) <= 0) continue;
        WeightItem item;
        item.name = op::name(o);
        item.addr = op::ro_addr(o);
        const driver::HeldCodes codes = op::read_only_values(o);
        item.values = codes.span();
        append_weight(out, item);
    }
    return out;
}

// "(YYYYMMDDhhmmss)" of the host's local time.
std::string packing_clock() {
    // The first six fields of Python's struct_time are year, month, day, hour, minute and second,
    // the order packing_time takes them in.
    py::object clock = name("time").attr("localtime")();
    int64_t t[6];
    for (int i = 0; i < 6; ++i) t[i] = to_int(clock[py::int_(i)], "local time");
    return packing_time(t[0], t[1], t[2], t[3], t[4], t[5]);
}

}  // namespace

// Runs on a compiled model: addresses, command words and the planner's space sizes are read here,
// not computed. The command and weight lengths are those of the packed bytes, while the other
// lengths come from the planner.
py::object build_parcel(Compile& c) {
    const OpList ops = c.op_list();
    const std::string cmd = command_content(ops);
    const std::string weight = weight_content(ops);
    Planner planner = c.planner();
    const int64_t cmd_len = static_cast<int64_t>(cmd.size()), weight_len = static_cast<int64_t>(weight.size());
    const int64_t data_len = planner.space_size("DATA"), cache_len = planner.space_size("CACHE"),
                  in_len = planner.space_size("DATA_IN"), out_len = planner.space_size("DATA_OUT");
    // Input and output spaces are kept out of this sum and join only TOTAL_SIZE. With commands
    // 100, data 200, weights 300 and cache 50, NPU_SIZE is 650; input 40 and output 10 make
    // TOTAL_SIZE 700.
    const int64_t npu_size = cmd_len + data_len + weight_len + cache_len;

    py::dict info;
    info[parcel::VERSION] = name("VERSION");
    info[parcel::PB_MD5] = c.driver().attr("_pb_md5");
    info[parcel::DEBUG_INFO_ENABLE] = c.host_settings().debug_info_enable;
    // Both contents are raw binary, so they are handed over as bytes; a Python str would have to
    // decode as UTF-8.
    info[parcel::CMD_CONTENT] = py::bytes(cmd);
    info[parcel::CMD_CONTENT_LEN] = py::int_(cmd_len);
    info[parcel::WEIGHT_CONTENT] = py::bytes(weight);
    info[parcel::WEIGHT_CONTENT_LEN] = py::int_(weight_len);
    info[parcel::DATA_CONTENT_LEN] = py::int_(data_len);
    info[parcel::CACHE_CONTENT_LEN] = py::int_(cache_len);
    info[parcel::DATA_IN_LEN] = py::int_(in_len);
    info[parcel::DATA_OUT_LEN] = py::int_(out_len);
    info[parcel::NPU_SIZE] = py::int_(npu_size);
    info[parcel::TOTAL_SIZE] = py::int_(npu_size + in_len + out_len);
    const std::string clock = packing_clock();
    const std::string& model_info = c.settings().model_info;
    info[parcel::MODEL_INFO] = py::str(model_info.empty() ? clock : model_info + " " + clock);

    // What the packers read besides: a TensorFlow compile has no MCU content, no separate
    // temporary space and no MCU types; the unit is the configured one.
    info[parcel::NPU_UNIT] = c.host_settings().npu_unit;
    info[parcel::MCU_CONTENT] = py::bytes("");
    info[parcel::MCU_CONTENT_LEN] = py::int_(0);
    info[parcel::TMP_CONTENT_LEN] = py::int_(0);
    info[parcel::MCU_TYPES] = py::set();

    return name("Parcel")(info, to_host_list(input_operators(c)), to_host_list(output_operators(c)));
}

}  // namespace npu::graphdef_driver

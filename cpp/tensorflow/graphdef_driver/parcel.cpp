// pack_into_parcel: the command and weight contents, the head and the Parcel.
#include <algorithm>

#include "driver_names.hpp"
#include "methods.hpp"
#include "parcel_content.hpp"

namespace npu::graphdef_driver {
namespace {

std::vector<int64_t> ints_of(py::handle values, const char* what) {
    std::vector<int64_t> out;
    if (values.is_none()) return out;
    for (py::handle v : values) out.push_back(to_int(v, what));
    return out;
}

// Stable order of `ops` by one integer field.
std::vector<py::object> sorted_by(const std::vector<py::object>& ops, const char* field) {
    std::vector<std::pair<int64_t, py::object>> keyed;
    for (const py::object& op : ops) keyed.emplace_back(to_int(op.attr(field), field), op);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<py::object> out;
    for (auto& k : keyed) out.push_back(k.second);
    return out;
}

std::string command_content(py::handle self) {
    std::string out;
    for (const py::object& op : sorted_by(items(self.attr("_ops")), "cmd_addr"))
        append_words(out, ints_of(op.attr("cmd"), "command word"), text(op.attr("name")));
    return out;
}

std::string weight_content(py::handle self) {
    std::string out;
    std::vector<py::object> const_ops;
    for (py::handle op : self.attr("_ops"))
        if (text(op.attr("io_type")) == "const" && is_no_ref(op)) const_ops.push_back(py::reinterpret_borrow<py::object>(op));
    for (const py::object& op : sorted_by(const_ops, "data_addr")) {
        WeightItem item;
        item.name = text(op.attr("name"));
        item.addr = to_int(op.attr("data_addr"), "data_addr");
        item.bits = static_cast<int>(to_int(op.attr("bits"), "bits"));
        if (item.bits == 8 || item.bits == 16) item.values = ints_of(op.attr("hard_value"), "hard_value element");
        append_weight(out, item);
    }
    for (py::handle op : self.attr("_ops"))
        if (to_int(op.attr("act_table_size"), "act_table_size") > 0)
            append_table(out, to_int(op.attr("act_table_addr"), "act_table_addr"),
                         ints_of(op.attr("act_table"), "act_table element"), text(op.attr("name")));
    return out;
}

py::object pack_into_parcel(py::object self) {
    const std::string cmd = command_content(self);
    const std::string weight = weight_content(self);
    py::object planner = self.attr("_memory_planner");
    auto space = [&](const char* s) { return to_int(planner.attr("get_addr")(s), s); };
    const int64_t cmd_len = static_cast<int64_t>(cmd.size()), weight_len = static_cast<int64_t>(weight.size());
    const int64_t data_len = space("DATA"), cache_len = space("CACHE"), in_len = space("DATA_IN"),
                  out_len = space("DATA_OUT");
    const int64_t npu_size = cmd_len + data_len + weight_len + cache_len;

    py::dict info;
    info["version"] = name("VERSION");
    info["pb_md5"] = self.attr("_pb_md5");
    info["debug_info_enable"] = config_value("DEBUG_INFO_ENABLE");
    info["cmd_content"] = py::bytes(cmd);
    info["cmd_content_len"] = py::int_(cmd_len);
    info["weight_content"] = py::bytes(weight);
    info["weight_content_len"] = py::int_(weight_len);
    info["data_content_len"] = py::int_(data_len);
    info["cache_content_len"] = py::int_(cache_len);
    info["data_in_len"] = py::int_(in_len);
    info["data_out_len"] = py::int_(out_len);
    info["npu_size"] = py::int_(npu_size);
    info["total_size"] = py::int_(npu_size + in_len + out_len);

    py::object clock = name("time").attr("localtime")();
    std::vector<int64_t> t;
    for (int i = 0; i < 6; ++i) t.push_back(to_int(clock[py::int_(i)], "local time"));
    const std::string clock_str = packing_time(t[0], t[1], t[2], t[3], t[4], t[5]);
    py::object model_info = config_value("MODEL_INFO");
    info["model_info"] = truthy(model_info) ? py::str(text(model_info) + " " + clock_str) : py::str(clock_str);

    // What the packers read besides: a TensorFlow compile has no MCU content, no separate
    // temporary space and no MCU types; the unit is the configured one.
    info["npu_unit"] = config_value("NPU_UNIT");
    info["mcu_content"] = py::bytes("");
    info["mcu_content_len"] = py::int_(0);
    info["tmp_content_len"] = py::int_(0);
    info["mcu_types"] = py::set();

    py::object input_ops = call(self, "_get_input_ops", self.attr("_ops"));
    py::object output_ops = call(self, "_get_output_ops", self.attr("_ops"));
    return name("Parcel")(info, input_ops, output_ops);
}

}  // namespace

void bind_parcel(py::handle cls) { def_method(cls, "pack_into_parcel", &pack_into_parcel); }

}  // namespace npu::graphdef_driver

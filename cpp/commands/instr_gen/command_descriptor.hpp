// One descriptor per command kind, registered from the kind's own source file.
//
// The class catalogue (class name, base, word count, field table, constructor and field
// setter), the dispatch of gen_op_cmd / update_weights / get_tmp_size, the completion of
// requests (format and scale keys), the checks at the entry (command address, output
// scales, dimensions) and the traffic table are all derived from these descriptors:
//
//     static const npu::instr::KindRegistration conv2d_kind({
//         .order = 3, .request_key = "Conv2D", .class_name = "Conv2DCmd", ...});
//
// The descriptor itself is plain data; the two hooks into the host (the class's methods
// and the traffic counter) are function pointers whose parameter types are only named here.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "field_table.hpp"

namespace pybind11 {
class object;
class handle;
}  // namespace pybind11

namespace npu::instr {

namespace traffic {
struct Traffic;
}
namespace layout {
struct HostLayout;
}

// Missing formats complete to "int16" for the MAC-array kinds and "fp16" for the op kinds;
// the MCU and TIME kinds carry neither formats nor scales.
enum class Family { MacArray, Op, Control };

// The class's constructor: none, `cmd = [0] * ins_num`, `cmd = []`, or one that does nothing.
enum class Init { None, Zeros, Empty, Nothing };
// The class's field setter: none, `_set_cmd_domain(name, value)` on self.cmd, or
// `_set_cmd_domain(name, value, cmd)`.
enum class Domain { None, Held, Passed };

using ClassBinder = void (*)(pybind11::object cls);
using TrafficCounter = traffic::Traffic (*)(pybind11::handle attrs, pybind11::handle result);
// The weight layout of a request, for update_weights and layout_weights.
using WeightPlanner = layout::HostLayout (*)(pybind11::handle attrs);

struct CommandDescriptor {
    int order = 0;                      // position among the module's classes
    std::string_view request_key;       // the gen_op_cmd key ("Conv2D")
    std::string_view class_name;        // "Conv2DCmd"
    Family family = Family::Op;
    std::string_view base = "BaseCmd";  // "BaseCmd" or "OPCmd"
    const FieldTable* table = nullptr;  // nullptr: the kind builds through other kinds
    std::string_view count_attr;        // class attribute of the word count, or empty
    int ins_num = 0;                    // -1: OPCmd.OP_INS_NUM
    Init init = Init::None;
    Domain domain = Domain::None;
    std::vector<std::string_view> format_keys;  // completed when missing or a layout tag
    std::vector<std::string_view> scale_keys;   // completed to 1.0 when missing
    std::vector<std::string_view> dimension_keys;  // shapes (lists) or single dimensions
    bool serves_weights = false;   // reachable through update_weights (and layout_weights)
    WeightPlanner plan_weights = nullptr;
    bool serves_tmp_size = false;  // reachable through get_tmp_size
    ClassBinder bind = nullptr;    // defines the class's methods
    TrafficCounter traffic = nullptr;  // bytes moved per space, or nullptr for none
};

struct KindRegistration {
    explicit KindRegistration(CommandDescriptor descriptor);
};

// Every registered kind, in class order.
const std::vector<const CommandDescriptor*>& all_kinds();
// The kind of a gen_op_cmd key, or nullptr.
const CommandDescriptor* kind_by_request_key(std::string_view key);

// The completion keys shared by several kinds.
inline const std::vector<std::string_view> MAC_FORMAT_KEYS = {"data_format", "weight_format", "out_format"};
inline const std::vector<std::string_view> MAC_SCALE_KEYS = {"data_scale", "weight_scale", "out_scale"};
inline const std::vector<std::string_view> ONE_IN_FORMAT_KEYS = {"data_format", "out_format"};
inline const std::vector<std::string_view> ONE_IN_SCALE_KEYS = {"data_scale", "out_scale"};
inline const std::vector<std::string_view> TWO_IN_FORMAT_KEYS = {"data0_format", "data1_format", "out_format"};
inline const std::vector<std::string_view> TWO_IN_SCALE_KEYS = {"data0_scale", "data1_scale", "out_scale"};

}  // namespace npu::instr

namespace npu::instr {

// A MAC-array kind: `cmd = [0] * ins_num`, `_set_cmd_domain(name, value)`, the three
// formats and scales of data, weights and output.
inline CommandDescriptor mac_kind(int order, std::string_view key, std::string_view class_name,
                                  std::string_view count_attr, int ins_num, const FieldTable& table) {
    CommandDescriptor d;
    d.order = order;
    d.request_key = key;
    d.class_name = class_name;
    d.family = Family::MacArray;
    d.table = &table;
    d.count_attr = count_attr;
    d.ins_num = ins_num;
    d.init = Init::Zeros;
    d.domain = Domain::Held;
    d.format_keys = MAC_FORMAT_KEYS;
    d.scale_keys = MAC_SCALE_KEYS;
    d.dimension_keys = {"data_shape", "weight_shape", "out_shape"};
    return d;
}

// An op kind: 17 words (OPCmd.OP_INS_NUM), `cmd = []`, `_set_cmd_domain(name, value, cmd)`,
// the formats and scales given, and the dimensions of "shape".
inline CommandDescriptor op_kind(int order, std::string_view key, std::string_view class_name,
                                 std::string_view count_attr, const FieldTable& table,
                                 std::vector<std::string_view> format_keys, std::vector<std::string_view> scale_keys) {
    CommandDescriptor d;
    d.order = order;
    d.request_key = key;
    d.class_name = class_name;
    d.family = Family::Op;
    d.table = &table;
    d.count_attr = count_attr;
    d.ins_num = -1;
    d.init = Init::Empty;
    d.domain = Domain::Passed;
    d.format_keys = std::move(format_keys);
    d.scale_keys = std::move(scale_keys);
    d.dimension_keys = {"shape"};
    return d;
}

}  // namespace npu::instr

// What the first generation's base rules and its families' hooks reach beyond the operator:
// the native writer, the current compile's running order, the area ledger, the log of
// placements, the step's settings, the private firmware placement, what the host makes
// of a value it assigned that holds no buffer of numbers, the operators a step makes, and
// TensorFlow's value of a one-input function. Plain C++: the `ops` module
// installs the process's services when it loads (bind_ops_base.cpp), each answering from
// the compile that is current; a C++ test installs its own, over the stand-in library.
#pragma once

#include <optional>
#include <string>

#include "firstgen/address_manager/area_ends.hpp"
#include "firstgen/firmware_loader/firmware_records.hpp"
#include "firstgen/native_cmdlib/compile_settings.hpp"
#include "firstgen/native_cmdlib/native_writer.hpp"
#include "operator.hpp"
#include "ir/value_state.hpp"
#include "operator_order.hpp"
#include "placement_log.hpp"

namespace npu::firstgen {

class OpServices {
public:
    virtual ~OpServices() = default;
    virtual const native::NativeWriter& writer() = 0;
    virtual OperatorOrder& order() = 0;
    virtual AddressBook& ledger() = 0;
    virtual PlacementLog& placements() = 0;
    // The settings of the step that runs (the compile's, else Config's as they are now).
    virtual CompileSettings settings() = 0;
    virtual void write_private_firmware(const firmware::FirmwareRequest& request) = 0;

    // A value the host assigned that holds no buffer of numbers (a number, a nested list):
    // its hardware form in the format `type`, whether it tests false, its numbers (a
    // TypeError naming `node` when it holds none; "[ERROR] " for None) and its type's name.
    virtual ir::ValueSlot host_hardware_form(const ir::ValueSlot& value, HardwareFloat type) = 0;
    virtual bool host_value_empty(const ir::ValueSlot& value) = 0;
    virtual ir::Bulk host_numbers_in(const ir::ValueSlot& value, const std::string& node) = 0;
    virtual std::string host_type_name(const ir::ValueSlot& value) = 0;

    // A new operator of the catalogue's class `cls` with the name (and, on the host, the
    // node's attributes) of `like`: a layout companion or an expansion's part. The link
    // keeps it alive until the graph links it.
    virtual ir::OpRef make_operator(const std::string& cls, Operator& like) = 0;

    // A new softmax-and-log operator of the catalogue's class `cls` named `name`, made as the
    // rewrite rules make them, its one attribute the softmax axis `axis`. Services that
    // make none refuse ("[BUG] ").
    virtual ir::OpRef make_softmax_step(const std::string& cls, const std::string& name, int64_t axis);

    // TensorFlow's value of the one-input function `function` (a name under `tf`, "exp", or
    // under `tf.nn`, "nn.selu") over `x` seen in `shape`, computed in a graph of its own,
    // flat. Services without TensorFlow refuse ("[BUG] ").
    virtual ir::ValueSlot evaluate_unary(const std::string& function, const ir::ValueSlot& x, const ir::Shape& shape);
};

// The services installed; "[BUG] " while there are none.
OpServices& op_services();

// Installs `services` (not owned; null for none) for every step from now on, until the
// scope ends, when the ones before are back.
class OpServicesScope {
public:
    explicit OpServicesScope(OpServices* services);
    ~OpServicesScope();
    OpServicesScope(const OpServicesScope&) = delete;
    OpServicesScope& operator=(const OpServicesScope&) = delete;

private:
    OpServices* before_;
};

// The services the process keeps for good (the module's, set once as it loads).
void install_op_services(OpServices& services);

}  // namespace npu::firstgen

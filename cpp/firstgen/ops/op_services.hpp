// What the first generation's base rules and its families' hooks reach beyond the operator
// and its compile (compile_parts.hpp): what the host makes of a value it assigned that
// holds no buffer of numbers, the operators a step makes, and TensorFlow's value of a
// one-input function; and the parts an operator in no compile writes into. Plain C++: the
// `ops` module installs the process's services when it loads (bind_ops_base.cpp); a C++
// test installs its own, over the stand-in library.
#pragma once

#include <optional>
#include <string>

#include "compile_parts.hpp"
#include "ir/value_state.hpp"
#include "operator.hpp"

namespace npu::firstgen {

// The parts the services answer are those of an operator in no compile (the process's).
class OpServices : public CompileParts {
public:
    // A value the host assigned that holds no buffer of numbers (a number, a nested list):
    // its hardware form in the format `type`, whether it tests false, its numbers (a
    // TypeError naming `node` when it holds none; "[ERROR] " for None) and its type's name.
    virtual ir::ValueSlot host_hardware_form(const ir::ValueSlot& value, HardwareFloat type) = 0;
    virtual bool host_value_empty(const ir::ValueSlot& value) = 0;
    virtual ir::Bulk host_numbers_in(const ir::ValueSlot& value, const std::string& node) = 0;
    virtual std::string host_type_name(const ir::ValueSlot& value) = 0;
    // Such a value's text in an operator's text form (op_dump.hpp). Services without a host
    // refuse ("[BUG] ").
    virtual std::string host_value_text(const ir::ValueSlot& value);

    // A new operator of the catalogue's class `cls` with the name (and, on the host, the
    // node's attributes) of `like`: a layout companion or an expansion's part, in the
    // compile `like` belongs to. The link keeps it alive until the graph links it.
    ir::OpRef make_operator(const std::string& cls, Operator& like) {
        ir::OpRef made = new_operator(cls, like);
        if (made) same_compile(*made, like);
        return made;
    }
    virtual ir::OpRef new_operator(const std::string& cls, Operator& like) = 0;

    // A new softmax-and-log operator of the catalogue's class `cls` named `name`, made as the
    // rewrite rules make them, its one attribute the softmax axis `axis`. Services that
    // make none refuse ("[BUG] ").
    virtual ir::OpRef make_softmax_step(const std::string& cls, const std::string& name, int64_t axis);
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

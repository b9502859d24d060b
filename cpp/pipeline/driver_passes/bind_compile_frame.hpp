// The frame of one entry of a TensorFlow compile driver, which each driver's Compile is:
// the driver's fields (its operator list and service objects, bind_driver_fields.hpp),
// the settings read once at the entry and those handed unchanged to host functions; and
// the names the drivers' passes are written in.
#pragma once

#include <utility>

#include "bind_driver_fields.hpp"
#include "bind_driver_passes.hpp"
#include "bind_host_support.hpp"

namespace npu::driver {

template <class Settings, class HostSettings>
class CompileFrame : public DriverFields {
public:
    explicit CompileFrame(py::object driver) : DriverFields(std::move(driver)) {}

    const Settings& settings() const { return settings_; }
    const HostSettings& host_settings() const { return host_; }

protected:
    Settings settings_;
    HostSettings host_;
};

// The operator model, the service objects and the host helpers of the drivers' passes.
namespace frame {
using driver::Dependencies;
using driver::fail_with_type_error;
using driver::host_items;
using driver::Op;
using driver::OpList;
using driver::OpSet;
using driver::op_list;
using driver::Planner;
using driver::RefKind;
using driver::References;
using driver::to_host_list;
using driver::truthy;
namespace op = driver::op;
}  // namespace frame

}  // namespace npu::driver

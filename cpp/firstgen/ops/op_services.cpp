#include "op_services.hpp"

#include "common/errors.hpp"

namespace npu::firstgen {
namespace {

OpServices*& installed() {
    static OpServices* services = nullptr;
    return services;
}

}  // namespace

OpServices& op_services() {
    if (OpServices* services = installed()) return *services;
    fail("[BUG] the first generation's operator services are not installed");
}

OpServicesScope::OpServicesScope(OpServices* services) : before_(installed()) { installed() = services; }
OpServicesScope::~OpServicesScope() { installed() = before_; }

void install_op_services(OpServices& services) { installed() = &services; }

}  // namespace npu::firstgen

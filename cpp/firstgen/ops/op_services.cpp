/*
 * Keeps one process-wide pointer to the installed services and finds the compile parts an operator
 * works with. The scope, the permanent installation and op_services all share that pointer. An
 * operator linked to a compile gets that compile's parts, any other the services themselves.
 */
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

std::string OpServices::host_value_text(const ir::ValueSlot&) {
    fail("[BUG] these operator services show no host value");
}

ir::OpRef OpServices::make_softmax_step(const std::string& cls, const std::string&, int64_t) {
    fail("[BUG] these operator services make no " + cls);
}

// A context that is no PartsLink, or a link without parts, falls through to the services, which
// fails while none are installed.
CompileParts& parts_of(const ir::Operator& op) {
    if (const auto* link = dynamic_cast<const PartsLink*>(op.graph_context()))
        if (link->parts) return *link->parts;
    return op_services();
}

bool has_parts(const ir::Operator& op) {
    const auto* link = dynamic_cast<const PartsLink*>(op.graph_context());
    return link && link->parts;
}

// Scopes must end in the reverse of the order they began, because each puts back the pointer it
// found.
OpServicesScope::OpServicesScope(OpServices* services) : before_(installed()) { installed() = services; }
OpServicesScope::~OpServicesScope() { installed() = before_; }

void install_op_services(OpServices& services) { installed() = &services; }

}  // namespace npu::firstgen

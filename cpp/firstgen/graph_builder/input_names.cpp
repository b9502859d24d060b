/*
 * Answers which output port an input reference reads, and whether an input's spelling matches a
 * given port operator.
 */
#include "input_names.hpp"

#include "common/errors.hpp"

namespace npu::firstgen {

int64_t port_read(std::string_view input) {
    const InputRefView ref = view_input_ref(input);
    if (!ref.valid) fail("[ERROR] input \"" + std::string(input) + "\" names no output port");
    return ref.port;
}

bool selects_port(const NodeInputs& inputs, size_t k, const std::string& port_name, const std::string& producer,
                  int64_t port) {
    const std::string spelled = inputs.spelled(k);
    // For port 1 only port_name matches; port 0 of "s" also accepts "s:0".
    return spelled == port_name || (port == 0 && spelled == producer + ":0");
}

}  // namespace npu::firstgen

#include "bind_op_request.hpp"

namespace npu::instr::op {

int64_t get_int(py::handle attrs, const char* key) { return to_int(item(attrs, key), key); }

double get_number(py::handle attrs, const char* key) { return to_double(item(attrs, key), key); }

std::string get_text(py::handle attrs, const char* key) { return name_of(item(attrs, key)); }

std::vector<int64_t> get_shape(py::handle attrs, const char* key) { return to_int_vector(item(attrs, key), key); }

py::tuple finish(py::handle self, const CommandStream& out) {
    py::tuple pair = to_host(out);
    self.attr("cmd") = pair[1];
    return pair;
}

}  // namespace npu::instr::op

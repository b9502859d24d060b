/*
 * Bridges command classes and the host: the getters pair the host's lookup with a conversion that
 * is given the key's name for its errors, and the stream form of finish converts a run, then
 * leaves storing and returning to the pair form.
 */
#include "bind_op_request.hpp"

namespace npu::instr::op {

int64_t get_int(py::handle attrs, const char* key) { return to_int(item(attrs, key), key); }

double get_number(py::handle attrs, const char* key) { return to_double(item(attrs, key), key); }

std::string get_text(py::handle attrs, const char* key) { return name_of(item(attrs, key)); }

std::vector<int64_t> get_shape(py::handle attrs, const char* key) { return to_int_vector(item(attrs, key), key); }

py::object words_of(py::handle self) { return self.attr("cmd"); }

void keep_words(py::handle self, py::handle words) { self.attr("cmd") = words; }

py::tuple finish(py::handle self, const CommandStream& out) { return finish(self, to_host(out)); }

py::tuple finish(py::handle self, py::tuple pair) {
    keep_words(self, pair[1]);
    return pair;
}

}  // namespace npu::instr::op

// Traffic records as the host reads them ({"read": {space: bytes}, "write": {space: bytes}},
// the spaces in the report's order), and counting that never fails a request.
//
// The generator keeps no running totals: whoever asks for commands hands `gen_op_cmd` the
// record to count into (an operator counts what its own commands move, a driver adds up
// its operators). The helpers here are header-only so that the operator modules and the
// drivers read and write the same records.
#pragma once

#include <string>

#include "host/python_host.hpp"
#include "host/shared_instance_host.hpp"
#include "traffic.hpp"

namespace npu::instr::traffic {

// The traffic that `count()` gives, or none when the request lacks what a count needs
// (the request was served by a stand-in class): counting never fails a request.
template <class Count>
Traffic counted_or_nothing(Count&& count) {
    try {
        return count();
    } catch (const py::error_already_set&) {
        return Traffic{};
    } catch (const Error&) {
        return Traffic{};
    }
}

// The record of `t`.
inline py::dict record_of(const Traffic& t) {
    py::dict read, write;
    for (size_t i = 0; i < SPACES.size(); ++i) {
        read[SPACES[i]] = t.read[i];
        write[SPACES[i]] = t.write[i];
    }
    py::dict out;
    out["read"] = read;
    out["write"] = write;
    return out;
}

// The counts a record holds; a space it lacks counts 0.
inline Traffic traffic_of(py::handle record) {
    Traffic t;
    py::object read = item(record, "read"), write = item(record, "write");
    for (size_t i = 0; i < SPACES.size(); ++i) {
        py::str space(SPACES[i]);
        if (PySequence_Contains(read.ptr(), space.ptr()) == 1) t.read[i] = to_int(read[space], "read bytes");
        if (PySequence_Contains(write.ptr(), space.ptr()) == 1) t.write[i] = to_int(write[space], "write bytes");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return t;
}

// `side[space]` plus `bytes` (a space the side lacks starts from 0).
inline void add_bytes(py::object& side, const char* space, int64_t bytes) {
    py::str key(space);
    const int present = PySequence_Contains(side.ptr(), key.ptr());
    if (present < 0) throw py::error_already_set();
    py::object before = present ? py::object(side[key]) : py::object(py::int_(0));
    side[key] = before + py::int_(bytes);
}

// Adds `t` to the counts of `record` in place.
inline void add_to_record(py::handle record, const Traffic& t) {
    py::object read = item(record, "read"), write = item(record, "write");
    for (size_t i = 0; i < SPACES.size(); ++i) {
        add_bytes(read, SPACES[i], t.read[i]);
        add_bytes(write, SPACES[i], t.write[i]);
    }
}

// The record of the model a driver compiled last, which `get_model_bw_info` returns (all
// spaces 0 before any compile); a driver leaves its compile's record here when the compile ends.
py::dict model_bw_info();
void set_model_bw_info(py::handle record);

// The counts of the model compiled last: one instance, kept by the command generator's
// module and handed to the drivers' modules as a capsule, so a driver writes them through
// their C++ type.
constexpr SharedInstance<Traffic> MODEL_TRAFFIC{"npu_compiler.d180.instr_gen", "_model_traffic", "npu.model_traffic"};
Traffic& last_model_traffic();  // the generator's module's own

// The generator's instance, from any module.
inline Traffic& model_traffic() {
    static Traffic& counts = shared_instance(MODEL_TRAFFIC);
    return counts;
}

}  // namespace npu::instr::traffic

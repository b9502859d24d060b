// The first-generation compile's back end as plain passes over its compile record: every
// operator written as its command level says, the values let go, the command chain
// sequenced, the groups planned and their text. Plain C++; the driver's host edge
// (bind_back_end.cpp) runs them, prints the groups' text and flushes the image.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "compile_record.hpp"
#include "firstgen/exec_sequencer/exec_sequence.hpp"
#include "firstgen/group_planner/device_planner.hpp"

namespace npu::d100 {

// The public firmware first under NRE (`write_public_firmware`); then in running order
// each operator's data and command as its level says, each value let go (keep_graph
// false) once the operator that last reads it is written; a model of which no operator
// writes a command is refused ("[ERROR] "); then every operator's record.
void write_operators(CompileRecord& r, const std::function<void()>& write_public_firmware);

// With keep_graph false, every operator's value and hardware form go: nothing after the
// writing reads them.
void release_values(CompileRecord& r);

// The chain of the running order linked by the sequencer's core (its firmware records and
// the native writer in `services`), then every operator's vacancies filled; the order is
// kept in `r.sequenced` for the group plan.
void sequence_operators(CompileRecord& r, const firstgen::ChainServices& services);

// The sequenced order (the running order when nothing was sequenced) put into groups by
// `planner`, which are then simplified.
void plan_groups(CompileRecord& r, firstgen::DevicePlanner& planner);

// Each group `planner` planned as the host's `Group` prints it, one text a group: its
// heading (naming the library variant, NRE) then each operator's text form, in the group's
// order.
std::vector<std::string> group_lines(const firstgen::DevicePlanner& planner, bool nre);

}  // namespace npu::d100

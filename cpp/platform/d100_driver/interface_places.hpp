// The model's inputs and outputs placed in the input and output areas in the order the
// image lists them, before any operator is written. Plain C++.
//
// The image names its inputs in the model's input order and its outputs in OUTPUT_OPS
// order (the C form's `struct input` and `struct output`, the binary's lists), and a
// runtime fills and reads those areas member after member. Left to the writing, each
// area would take its tensors in the order the operators are written, which follows the
// graph's edges: with the nodes reversed, shuffled, or outputs named in another order than
// they are computed, the two orders differ and a runtime swaps the values. So each input
// and each output's tensor has its place reserved first, in the listed order, and its
// writing takes that place.
#pragma once

#include <string>
#include <vector>

#include "compile_record.hpp"

namespace npu::d100 {

// The model's input operators in `order` (the loaded graph's input order): for each name
// the first operator of `listed` of that name; a name no operator has is left out. The
// list is read only as far as the last of them.
std::vector<firstgen::Operator*> interface_inputs(const std::vector<firstgen::Operator*>& listed,
                                                  const std::vector<std::string>& order);

// The operator that writes the tensor `op` shows: `op` itself, or the end of its alias
// links (a pass-through, a view or a Split's part shows its input's memory); "[BUG] " for
// links that close on themselves.
firstgen::Operator& memory_owner(firstgen::Operator& op);

// Reserves in `ledger` (the one the compile's operators place through) the place of each
// input of `inputs` in the input area, then of the tensor of each model output (r.outputs,
// in OUTPUT_OPS order) in the output area, one after the other, each of the bytes its
// operator will write there (`placed_size`): that operator keeps the place in its address
// record and writes there. A tensor already placed (two outputs of one tensor, parts of one
// Split) or one of another area (an output that shows an input) is copied there by its
// holder when it runs; an output whose holder writes no copy (its value known while
// compiling, or it never runs) is refused in one "[ERROR] " line naming it.
void place_interface(CompileRecord& r, const std::vector<firstgen::Operator*>& inputs, firstgen::AddressBook& ledger);

}  // namespace npu::d100

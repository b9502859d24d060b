// The one rule by which the readers of a weight or constant find the stream they read, for
// every front end. A stream is keyed by what it holds (the constant's value owner, and a
// bias laid in) and the layout its readers read it in: an fc's [out, in] stream, a matrix
// product's [in, out], a convolution's kernel, a depthwise kernel, a transposed
// convolution's flipped kernel (the layout readers, whose keys are weight_request.hpp's
// stream_key), the constant's values as they lie (an element-wise operand, a batch norm's
// per-channel constants read where they lie), or a layout a reader builds from the
// constant (PReLU's slope tensor at its reader's size and layout, a batch norm's folded
// constants).
//
// Every reader asks for its key in its weights step (`ask`, through lay_out_weight or the
// claims below): the first asker of a constant's own stream gives it that key, an asker of
// the same key shares it, an asker of another key gets a stream of its own in its
// read-only data. A bias laid into a filter's stream keeps a stream of its own only while
// a reader asks for it. Its commands then read the stream by that key (`read_stream`), and
// each read is recorded, so that the pack step refuses, before anything is written, a
// command that would read a stream of another key (`check_stream_reads`).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ir/operator.hpp"
#include "lowering/weight_request.hpp"

namespace npu::lower {

// The constant whose stream a read of `constant` reaches: the root of its reference chain,
// whose block every view of it (a reshape, a permute that moves no data, a slice at a byte
// offset) lies in.
inline ir::Operator& stream_holder(ir::Operator& constant) { return constant.role_owner(); }

// The key a reader asks of `constant` for `layout`: the layout and what the stream holds.
inline std::string held_key(ir::Operator& constant, const std::string& layout) {
    const ir::Operator& owner = stream_holder(constant);
    return layout + " of " + owner.name_ + " #" + std::to_string(owner.uid);
}
// The layout of a constant's values as they lie, as fp16 codes in their own order.
inline const char* values_layout() { return "values"; }

// Records that `reader` reads `constant` by `key` (one key per constant and reader: a later
// ask replaces an earlier one, as a weights step run again does).
void ask(ir::Operator& reader, ir::Operator& constant, std::string key);
// The key `reader` asked of `constant`; none asked is an internal fault.
const std::string& asked_key(const ir::Operator& reader, ir::Operator& constant);


// A reader of `constant`'s values as they lie (an element-wise operand, a batch norm's
// constants on PyTorch's path): the constant's own stream when no layout of another key
// holds it (a bias laid into a filter's stream and emptied gets its values back), else a
// copy of the values it had before its layout, in the reader's read-only data. Returns the
// use.
StreamUse claim_values(ir::Operator& reader, ir::Operator& constant, WeightStore& store);

// A reader that reads `constant` in a layout it builds from it (`layout` names it, with the
// size and order it is built at): LaysOut when the constant's own stream is free (the
// reader then gives the constant the values it builds), Shares when a reader of the same
// layout built it, OwnCopy otherwise (the reader then gives its own stream the values,
// take_own_stream).
StreamUse claim_built(ir::Operator& reader, ir::Operator& constant, const std::string& layout);
// The reader's own stream of the constant it asked for by `key`: `values` as fp16 codes in
// its read-only data.
void take_own_stream(ir::Operator& reader, WeightStore& store, const std::string& key, std::vector<float> values);

// Whether `input` is a constant whose stream lies in the weights (a constant, or a view of one).
bool is_constant_stream(ir::Operator& input);
// The element-wise operand readers: each constant among `read` (the inputs the reader's
// commands read from memory) claims its values as they lie (claim_values).
void claim_operands(ir::Operator& reader, const std::vector<ir::Operator*>& read, WeightStore& store);
// The address an operand is read at: a constant the reader asked for by its key
// (read_stream), any other input where it lies.
int64_t operand_address(WeightStore& store, ir::Operator& reader, ir::Operator& input);

// The address `reader`'s command reads `constant`'s stream at (its own copy, or the
// constant's, `byte_offset` into it), recorded with the key asked and the bytes read
// (0: to the stream's end).
int64_t read_stream(WeightStore& store, ir::Operator& reader, ir::Operator& constant, int64_t bytes = 0,
                    int64_t byte_offset = 0);
// A read of the constant's own stream (never a copy of the reader's), recorded as above; a
// reader that asked nothing of it reads its values as they lie.
int64_t read_constant_stream(ir::Operator& reader, ir::Operator& constant, int64_t bytes = 0);
// A read of the reader's own read-only stream, `byte_offset` into it.
int64_t read_own_stream(ir::Operator& reader, int64_t bytes, int64_t byte_offset = 0);

// The pack step's check of every read against the stream at its address is the shared
// pass check_stream_reads (pipeline/passes).

}  // namespace npu::lower

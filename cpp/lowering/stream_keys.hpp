// The one rule by which the readers of a weight or constant find the stream they read, for
// every front end. A stream is keyed (ir::StreamKey) by what it holds (the constant at the
// root of the reference chain), the layout its readers read it in and the range of the root
// it covers: an fc's [out, in] stream, a matrix product's [in, out], a convolution's
// kernel, a depthwise kernel, a transposed convolution's flipped kernel (the layout
// readers, whose layouts are weight_request.hpp's stream_key, a bias laid in included), the
// constant's values as they lie (an element-wise operand, a copy, a batch norm's
// per-channel constants read where they lie), or a layout a reader builds from the
// constant (PReLU's slope tensor at its reader's size and layout, a batch norm's folded
// constants).
//
// Every reader asks for its key in its weights step (`ask`, through lay_out_weight or the
// claims below), one for each role it reads a constant in (ir::OperandRole: its kernel, its
// data, a scale, a bias, its state, an operand): the first asker of a constant's own stream gives it that key, an asker of
// the same key shares it, an asker of another key gets a stream of its own in its
// read-only data (a reader may hold several, one per key). A bias laid into a filter's
// stream keeps a stream of its own only while a reader asks for it. Its commands then read
// the stream by that key (`read_stream`), and each read is recorded, so that the pack step
// refuses, before anything is written, a command that would read a stream of another key.
//
// The streams of one compile are its operators' records: the key each root constant's
// stream holds, each reader's own streams (the pack check's table, check_stream_reads).
// Nothing here outlives the compile's operators.
//
// A constant has no address of its own: lowering reaches a constant's bytes only through
// `read_stream` and its kin here; every input's address is operand_address(reader, input).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ir/operator.hpp"
#include "ir/stream_key.hpp"
#include "lowering/weight_request.hpp"

namespace npu::lower {

using ir::OperandRole;
using ir::StreamKey;

// The constant whose stream a read of `constant` reaches: the root of its reference chain,
// whose block every view of it (a reshape, a permute that moves no data, a slice at a byte
// offset) lies in.
inline ir::Operator& stream_holder(ir::Operator& constant) { return constant.role_owner(); }

// The key a reader asks of `constant` for `layout`: the layout, what the stream holds (the
// constant's root) and the whole of the root.
inline StreamKey held_key(ir::Operator& constant, const std::string& layout) {
    const ir::Operator& owner = stream_holder(constant);
    StreamKey key;
    key.holder_uid = owner.uid;
    key.holder = owner.name_;
    key.layout = layout;
    return key;
}
// Whether `weight` is a view that lies inside its root's block and holds fewer values than
// the root (a slice, a Split's part): no layout of it can be the root's stream, which holds
// the other values too, so each layout of it is its reader's own.
inline bool partial_view(ir::Operator& weight) { return &layout_holder(weight) != &stream_holder(weight); }
// The key a layout reader asks of `weight` for `layout`: held_key, with the range of the
// root a partial view covers (its byte offset into the root's block and its bytes).
StreamKey layout_key(ir::Operator& weight, const std::string& layout);
// The layout of a constant's values as they lie, as fp16 codes in their own order.
inline const char* values_layout() { return "values"; }

// Records that `reader` reads `constant` in `role` by `key` (one key per constant, role and
// reader: a later ask of the role replaces an earlier one, as a weights step run again does;
// an ask of another role is a key of its own).
void ask(ir::Operator& reader, ir::Operator& constant, StreamKey key, OperandRole role = OperandRole::Operand);
// Whether `reader` asked a key of `constant` (in any role, or in `role`), and the key it
// asked in `role`; none asked is an internal fault. Without a role: the one key it asked of
// the constant, in whatever role (several keys is an internal fault: the read names none).
bool asked(const ir::Operator& reader, ir::Operator& constant);
bool asked(const ir::Operator& reader, ir::Operator& constant, OperandRole role);
const StreamKey& asked_key(const ir::Operator& reader, ir::Operator& constant, OperandRole role);
const StreamKey& asked_key(const ir::Operator& reader, ir::Operator& constant);

// The reader's own stream of `key` in its read-only data (none: it holds none of that key).
const ir::Operator::OwnStream* own_stream(const ir::Operator& reader, const StreamKey& key);
// Whether the reader's commands read `constant` in `role` from a stream of its own.
bool reads_own_copy(const ir::Operator& reader, ir::Operator& constant, OperandRole role);

// A reader of `constant`'s values as they lie (an element-wise operand, a copy, a batch
// norm's constants on PyTorch's path): the constant's own stream when no layout of another
// key holds it (a bias laid into a filter's stream and emptied gets its values back), else
// a copy of the values it had before its layout, in the reader's read-only data. Returns
// the use.
StreamUse claim_values(ir::Operator& reader, ir::Operator& constant, WeightStore& store,
                       OperandRole role = OperandRole::Operand);

// A reader that reads `constant` in a layout it builds from it (`layout` names it, with the
// size and order it is built at): LaysOut when the constant's own stream is free (the
// reader then gives the constant the values it builds; those it had are kept for readers
// of other keys), Shares when a reader of the same layout built it, OwnCopy otherwise (the
// reader then gives its own stream the values, take_own_stream).
StreamUse claim_built(ir::Operator& reader, ir::Operator& constant, const std::string& layout, WeightStore& store,
                      OperandRole role = OperandRole::Operand);
// Whether an operator of another kind than `reader` reads `constant` or its root (a view of
// it, a copy, an element-wise operand): a reader that builds a layout of its own size from
// the constant then builds it in its own stream, and the constant keeps its shape and values
// for the others.
bool read_by_another_kind(const ir::Operator& reader, ir::Operator& constant);
// The reader's own stream of `key`: `values` as fp16 codes in its read-only data, behind
// the streams of its own of other keys (in place of one of the same key). Returns the
// stream's byte offset in the read-only data.
int64_t take_own_stream(ir::Operator& reader, WeightStore& store, const StreamKey& key, std::vector<float> values);
// The same for a stream laid out already (its values and codes).
int64_t take_own_laid(ir::Operator& reader, WeightStore& store, const StreamKey& key, WeightStream stream);
// The reader's own stream of `key` that it wrote itself as the whole of its read-only data
// (`bytes` of codes, WeightStore::take_own_codes): recorded so that its reads are checked.
void note_own_codes(ir::Operator& reader, const StreamKey& key, int64_t bytes);

// The one value of a one-element view of a constant (a slice or select of it at an offset,
// read as a scalar): its root's values as they lie, at the view's offset.
double viewed_scalar(ir::Operator& constant, WeightStore& store);

// Whether `input` is a constant whose stream lies in the weights (a constant, or a view of one).
bool is_constant_stream(ir::Operator& input);
// The readers of values as they lie (element-wise operands, copies, views at an offset):
// each constant among `read` (the inputs the reader's commands read from memory) claims its
// values as they lie (claim_values) in `role`.
void claim_operands(ir::Operator& reader, const std::vector<ir::Operator*>& read, WeightStore& store,
                    OperandRole role = OperandRole::Operand);
// The address an input is read at, `byte_offset` into it (`bytes` read, 0: to the
// stream's end): a constant by the key the reader asked for it in `role` (read_stream), any
// other input where it lies. A constant the reader asked nothing of in that role is an
// internal fault.
int64_t operand_address(WeightStore& store, ir::Operator& reader, ir::Operator& input);
// A reader that copies or views its inputs as they lie (a join, a copy, a pad, a slice at an
// offset): every constant among its inputs claims its values (claim_values); nothing for a
// reader that writes no commands.
void claim_read_inputs(ir::Operator& reader, WeightStore& store);
int64_t operand_address(ir::Operator& reader, ir::Operator& input, int64_t byte_offset = 0, int64_t bytes = 0,
                        OperandRole role = OperandRole::Operand);

// The address `reader`'s command reads `constant`'s stream at (its own copy, or the
// constant's, `byte_offset` into it), recorded with the key asked (in `role`; without one,
// the one key it asked of the constant) and the bytes read (0: to the stream's end).
int64_t read_stream(ir::Operator& reader, ir::Operator& constant, OperandRole role, int64_t bytes = 0,
                    int64_t byte_offset = 0);
int64_t read_stream(ir::Operator& reader, ir::Operator& constant, int64_t bytes = 0, int64_t byte_offset = 0);
int64_t read_stream(WeightStore& store, ir::Operator& reader, ir::Operator& constant, int64_t bytes = 0,
                    int64_t byte_offset = 0);
// A read of the constant by a reader whose weights step may have asked nothing of it
// (constants a fold made for it alone): as read_stream, the values as they lie when it
// asked nothing.
int64_t read_constant_stream(ir::Operator& reader, ir::Operator& constant, int64_t bytes = 0,
                             OperandRole role = OperandRole::Operand);
// A read of the reader's own stream of `key`, `byte_offset` into it.
int64_t read_own_stream(ir::Operator& reader, const StreamKey& key, int64_t bytes, int64_t byte_offset = 0);

// The pack step's check of every read against the stream at its address is the shared
// pass check_stream_reads (pipeline/passes).

}  // namespace npu::lower

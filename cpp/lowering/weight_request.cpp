/*
 * Turns a reader's weight request into a stream of float values and 16-bit codes, and settles how
 * several readers of one constant get their streams. The WeightLayout form of lay_out_weight
 * drives it: it fills in the bias, records the reader's key, then shares the existing stream, lays
 * out a private copy, or makes the first layout. A first layout marks the constant and keeps its
 * old values before the store overwrites them, because later readers with another key start from
 * those. Readers coordinate only through state on the operators: the processed flags, the stream
 * key, the unlaid values and the compression record. ValueWeights, near the end, reads and writes
 * that state in the IR's value fields.
 */
#include "weight_request.hpp"

#include <algorithm>
#include <iostream>
#include <memory>
#include <utility>

#include "commands/instr_gen/weight_layout.hpp"
#include "ir/layout_writes.hpp"
#include "lowering/stream_keys.hpp"
#include "common/shape_math.hpp"

namespace npu::lower {
namespace {

// The text goes into stream keys and printed lines: {1, 16} gives "[1, 16]" and an empty shape
// gives "[]".
std::string ints_text(const Shape& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
    return s + "]";
}

}  // namespace

WeightStream lay_out_request(const WeightRequest& request, const float* values, int64_t count, const Settings& s) {
    // The reorder works with a local copy of the shape, so the request can serve another layout
    // unchanged.
    Shape shape = request.shape;
    // Declared outside the branch because `values` may point into it until lay_out_weights has
    // read them.
    std::vector<float> reordered;
    if (request.order) {
        if (needs_reorder(*request.order)) {
            reordered = to_generator_order(*request.order, shape, values, count);
            values = reordered.data();
        } else {
            // Values already in the generator's order skip the reorder, so their count is checked
            // against the shape here. A request without an order gets no check at this point.
            instr::layout::check_source_count(count, shape);
        }
    }
    return lay_out_weights(request.kind, values, count, shape, request.bias, s, request.form);
}

// The mask words come first in `words` and the kept values fill the rest. With 100 words of which
// 20 are mask, the record says 40 bytes of mask and 160 bytes of values.
ir::CompressionRecord compression_record(const CompressedWeights& packed) {
    const int64_t total = static_cast<int64_t>(packed.words.size());
    const int64_t mask_count = static_cast<int64_t>(packed.mask_count);
    return ir::CompressionRecord{checked_mul(mask_count, ir::F16_BYTES), checked_mul(total - mask_count, ir::F16_BYTES),
                                 packed.scale, packed.bias};
}

OnesRow lay_out_ones_row(int64_t out, const CompileContext& context) {
    const std::vector<float> ones(static_cast<size_t>(out), 1.0f);
    WeightStream stream = lay_out_weights(WeightKind::MatMul, ones.data(), out, {1, out}, {}, context.lowering.get());
    OnesRow row;
    if (context.weights.compress_matmul.get()) {
        // No range is passed here, whereas a named weight passes the range of its policy.
        CompressedWeights packed = compress(stream.values.data(), stream.values.size(), std::nullopt);
        // The record counts packed.words, so it must be made before the next line moves them away.
        row.compression = compression_record(packed);
        row.words = std::move(packed.words);
    } else {
        row.words = std::move(stream.codes);
    }
    // Moved last, since the compression above reads these values.
    row.values = std::move(stream.values);
    return row;
}

std::vector<float> pruned_copy(const float* values, size_t count, const WeightPolicy& policy) {
    // An empty result means that nothing was pruned, so callers test policy.prunes before they use
    // the copy's pointer.
    if (!policy.prunes) return {};
    std::vector<float> copy(values, values + count);
    prune(copy.data(), copy.size(), policy.prune_share);
    return copy;
}

LaidWeight lay_out_weight(const WeightRequest& request, const std::string& name, const float* values, int64_t count,
                          const CompileContext& context) {
    const WeightSettings& w = context.weights;
    const WeightPolicy policy = w.policy_of(name);
    const std::vector<float> pruned = pruned_copy(values, static_cast<size_t>(count), policy);
    // From here on both the histogram and the layout see the pruned values. `pruned` lives until
    // the function returns, which keeps this pointer valid.
    if (policy.prunes) values = pruned.data();
    if (w.save_hist.get() && w.draw) w.draw(name, values, static_cast<size_t>(count));
    LaidWeight out;
    out.stream = lay_out_request(request, values, count, context.lowering.get());
    if (request.compress) {
        if (request.form == StreamForm::CodesOnly)
            fail("[BUG] " + name + " is compressed from its laid-out values, which a layout of its codes alone lacks");
        out.compressed = compress(out.stream.values.data(), out.stream.values.size(), policy.range.get());
    }
    return out;
}

// Each refusal stands for a step that needs the values in memory: compression, the reader's
// rearrangement, a reorder, pruning or the histogram. The histogram setting alone rules the source
// out, even when no draw callback is set.
bool lays_out_from_source(const WeightRequest& request, const std::string& name, const CompileContext& context) {
    if (request.form != StreamForm::CodesOnly || request.compress || request.arrange) return false;
    if (request.order && needs_reorder(*request.order)) return false;
    return !context.weights.policy_of(name).prunes && !context.weights.save_hist.get();
}

WeightStream lay_out_source(const WeightRequest& request, const contents::ContentSource& source, const Settings& s) {
    // The source is measured in bytes and the shape in elements: 4096 bytes are 1024 float32
    // values, which fit a shape of {32, 32}.
    if (request.order) instr::layout::check_source_count(static_cast<int64_t>(source.size() / sizeof(float)), request.shape);
    return lay_out_weight_codes(request.kind, source, request.shape, request.bias, s);
}

// Two readers share a stream only when these texts are equal. For kind K and shape {16, 8} the key
// is "K [16, 8] no bias", or "K [16, 8] bias 7 bytes 32+64" when the bias is 64 bytes from byte 32
// of constant 7.
std::string stream_key(const std::string& kind, const Shape& shape, ir::Operator* bias) {
    if (!bias) return kind + " " + ints_text(shape) + " no bias";
    // the bias by what it holds: the constant at its root and, for a part of it, the range
    const StreamKey held = layout_key(*bias, values_layout());
    std::string text = kind + " " + ints_text(shape) + " bias " + std::to_string(held.holder_uid);
    if (!held.whole()) text += " bytes " + std::to_string(held.first) + "+" + std::to_string(held.bytes);
    return text;
}

namespace {

// Marks the weight and the bias laid in as laid out, and keeps what the stream holds and
// the values they had.
void mark_laid_out(const WeightLayout& l, WeightStore& store, std::string key) {
    // stream_use looks at the holder alone, so the flag and key must be set there as well as on
    // the view this reader came through. Otherwise a reader using another view would lay the
    // constant out again.
    ir::Operator& holder = layout_holder(*l.weight);
    l.weight->weights_processed_ = holder.weights_processed_ = true;
    // A bias that is a view of another constant (a reshape of a parameter) is laid in from
    // its value owner's values, which the layout empties: that owner counts as laid out, so
    // its other readers take the values it had (a copy, or its values given back).
    if (l.bias) l.bias->weights_processed_ = l.bias->value_owner().weights_processed_ = true;
    l.weight->weights_stream_ = holder.weights_stream_ = std::move(key);
    // Has to run before take_stream and empty_bias, which replace the values being kept here.
    store.keep_unlaid(*l.weight, l.bias);
    // A view's stream laid into the block it lies in: that constant's values are kept too.
    if (&holder != &l.weight->value_owner()) store.keep_unlaid(holder, nullptr);
}

// A reader's own copy of the values before the first layout: pruned as the stream was,
// laid out uncompressed, with its values.
void lay_out_copy(const WeightLayout& l, WeightStore& store, const CompileContext& context) {
    const WeightValues before = store.unlaid_values(*l.weight);
    const ReaderRules& rules = l.request.readers;
    // Always a fresh vector, so the pruning below can write in place without touching the kept
    // values that other readers may still need.
    std::vector<float> values = l.request.arrange ? l.request.arrange(before.data, static_cast<size_t>(before.count))
                                                  : std::vector<float>(before.data, before.data + before.count);
    const WeightPolicy policy = context.weights.policy_of(l.weight->name_);
    // With AsTheStream the copy is pruned only if this layout follows the settings; with
    // BySettings it is pruned by the weight's share even when the layout itself ignores the
    // settings.
    const bool pruned = l.by_settings || rules.copy_pruning == CopyPruning::BySettings;
    if (pruned && policy.prunes) prune(values.data(), values.size(), policy.prune_share);
    const WeightSettings& w = context.weights;
    if (rules.copy_drawn && l.by_settings && w.save_hist.get() && w.draw) w.draw(l.weight->name_, values.data(), values.size());
    // The copied request already carries the bias that lay_out_weight filled in. Its `arrange` is
    // not applied a second time, because lay_out_request does not look at it.
    WeightRequest request = l.request;
    request.compress = false;
    // The values are needed beside the codes: has_own_stream recognises a private stream by the
    // reader's read-only values.
    request.form = StreamForm::ValuesAndCodes;
    take_own_laid(*l.reader, store, layout_key(*l.weight, l.key()),
                  lay_out_request(request, values.data(), static_cast<int64_t>(values.size()), context.lowering.get()));
}

// A weight's values for its first layout, rearranged by the reader where it asks.
WeightValues arranged(const WeightRequest& request, WeightValues values) {
    if (!request.arrange) return values;
    auto kept = std::make_shared<std::vector<float>>(request.arrange(values.data, static_cast<size_t>(values.count)));
    values.data = kept->data();
    values.count = static_cast<int64_t>(kept->size());
    // Replacing `keep` lets go of the earlier owner of the data, so it comes after `arrange` has
    // read from it. Moving the pointer leaves the vector's buffer where `data` points.
    values.keep = std::move(kept);
    return values;
}

// The compressed stream taken: the record on the weight, the words its hardware form.
void take_compression(ir::Operator& weight, CompressedWeights packed, WeightStore& store) {
    // The record is taken first, as the words it counts are moved into the store next.
    weight.weights_compression_ = compression_record(packed);
    store.take_compressed(weight, std::move(packed.words));
}

std::string shape_text(ir::Operator& op) {
    const std::optional<Shape>& s = op.shape();
    if (!s) fail("[BUG] " + op.name_ + " has no shape yet");
    return ints_text(*s);
}

}  // namespace

int64_t AlignedCount::count() const { return checked_mul(checked_mul(kh, kw), checked_mul(in_aligned, out_aligned)); }

// Example: {3, 3, 16, 20} with a bias row and a MAC unit of 16 has 17 input rows aligned to 32 and
// 20 output columns aligned to 32, so the count is 3 * 3 * 32 * 32 = 9216.
AlignedCount aligned_count(const Shape& shape, bool bias_row, int64_t mac_unit, int64_t limit) {
    if (shape.size() != 2 && shape.size() != 4) fail("[BUG] a weight counted for compression has 2 or 4 dimensions");
    AlignedCount c;
    // Index of the input dimension: 0 for a matrix, whose kh and kw then stay 1, and 2 for a
    // filter.
    const size_t at = shape.size() - 2;
    if (at) {
        c.kh = shape[0];
        c.kw = shape[1];
    }
    c.in = shape[at] + (bias_row ? 1 : 0);
    c.out = shape[at + 1];
    c.in_aligned = ceil_align(c.in, mac_unit);
    c.out_aligned = ceil_align(c.out, mac_unit);
    c.limit = limit;
    return c;
}

namespace {

// A weight to compress over the compression limit is refused in the reader's words.
void check_compress_limit(const WeightLayout& l, const CompileContext& context) {
    const WeightRequest& r = l.request;
    if (!r.over_limit) return;
    // The reader's own `counted` shape wins; next comes the request's shape brought into the
    // generator's order, and last the shape as it stands.
    Shape counted = r.counted ? *r.counted : r.order ? instr::generator_shape(*r.order, r.shape) : r.shape;
    const AlignedCount c = aligned_count(counted, l.bias != nullptr, context.weights.mac_unit.get(),
                                         context.weights.compress_limit.get());
    // A count equal to the limit still passes.
    if (c.count() > c.limit) fail(r.over_limit(c));
}

// A bias of one value (a broadcast bias, torch's [1] or 0-d) laid into a filter's or a
// matrix's stream: one per output column, as the command reads one per column.
std::vector<double> broadcast_bias(const WeightRequest& request, std::vector<double> bias) {
    // An empty bias, one with several values, and any bias of a depthwise filter go through
    // unchanged.
    if (bias.size() != 1 || request.kind == WeightKind::Depthwise) return bias;
    const Shape g = request.order ? instr::generator_shape(*request.order, request.shape) : request.shape;
    if (!g.empty() && g.back() > 1) bias.assign(static_cast<size_t>(g.back()), bias[0]);
    return bias;
}

}  // namespace

StreamUse lay_out_weight(WeightLayout& l, WeightStore& store, const CompileContext& context) {
    ir::Operator& weight = *l.weight;
    WeightRequest& request = l.request;
    if (l.bias) {
        // Read before the use is decided, since a private copy lays the bias in too. If an earlier
        // layout emptied this bias, the store answers with the values kept from before.
        request.bias = broadcast_bias(request, store.bias_values(*l.bias));
        // A bias the front end gave no values while compiling would be laid in as none.
        if (request.bias.empty() && l.bias->value_slot().is_none() && std::as_const(l.bias->value_owner().value_state).unlaid().is_none())
            fail("[ERROR] " + l.reader->name_ + " reads " + l.bias->name_ +
                 " as the bias it lays into its weights, but its values are not known while compiling");
    }
    const std::string key = l.key();
    // Recorded whichever use follows, because stream_count later finds a reader's own stream
    // through the key it asked for.
    ask(*l.reader, weight, layout_key(weight, key), OperandRole::Kernel);
    // A partial view takes its own copy without consulting the constant's flags or key.
    const StreamUse use = partial_view(weight) ? StreamUse::OwnCopy : stream_use(weight, key);
    if (use == StreamUse::Shares) {
        // The first reader left the record on the weight when it compressed the stream; a sharer
        // only copies it.
        if (request.readers.keeps_record) l.reader->weights_compression_ = weight.weights_compression_;
        return use;
    }
    if (use == StreamUse::OwnCopy) {
        lay_out_copy(l, store, context);
        return use;
    }
    // Written back into the request, because the by-name lay_out_weight and lays_out_from_source
    // both read the flag from there.
    if (!l.by_settings) request.compress = false;
    const bool compress = request.compress;
    const bool print = compress && context.weights.print_weights.get();
    if (compress) check_compress_limit(l, context);
    mark_laid_out(l, store, key);
    // Compression reads the laid-out values, so a weight to compress counts as having its values
    // read and keeps them.
    const bool codes_only = lays_out_codes_only(weight, compress);
    // Must be set before lays_out_from_source is called, which accepts only a request for the
    // codes alone.
    request.form = codes_only ? StreamForm::CodesOnly : StreamForm::ValuesAndCodes;
    const contents::ContentSource* left =
        l.by_settings && codes_only && lays_out_from_source(request, weight.name_, context)
            ? store.unread_source(weight)
            : nullptr;
    std::optional<CompressedWeights> compressed;
    if (left) {
        store.take_stream(weight, lay_out_source(request, *left, context.lowering.get()), true);
    } else {
        // Held in a local so that its `keep` owns the data until the stream has been taken, even
        // though take_stream overwrites the field the values came from.
        const WeightValues values = arranged(request, store.values(weight));
        LaidWeight laid = l.by_settings
                              ? lay_out_weight(request, weight.name_, values.data, values.count, context)
                              : LaidWeight{lay_out_request(request, values.data, values.count, context.lowering.get()),
                                           std::nullopt};
        store.take_stream(layout_holder(weight), std::move(laid.stream), codes_only);
        compressed = std::move(laid.compressed);
    }
    // A bias whose values a reader reads as they lie keeps them: the stream holds a copy.
    if (l.bias && !l.bias->value_owner().values_claimed_) store.empty_bias(*l.bias);
    // Comes after take_stream, which sets the plain codes as the hardware form that the compressed
    // words are to replace.
    if (compressed) {
        take_compression(weight, std::move(*compressed), store);
        if (request.readers.keeps_record) l.reader->weights_compression_ = weight.weights_compression_;
        if (print) store.print(weight.name_ + ": " + shape_text(weight));
    }
    return use;
}

// ---- the weight store of the IR's value fields ----

void laid_values(ir::Operator& owner, ir::Bulk values) {
    ir::ValueState& s = owner.value_state;
    // Counted before `values` is moved into the value state.
    const int64_t count = values.count();
    s.hard.reset();
    s.lay_out(ir::LayoutWriteKey{}, std::move(values));
    // Set after lay_out, so that it follows the new laid-out value and not the one before.
    s.hard_source = s.value();
    owner.size_ = checked_mul(count, ir::F16_BYTES);
}

const ir::ValueSlot& unlaid_or_value(ir::Operator& bias) {
    const ir::ValueSlot& unlaid = std::as_const(bias.value_owner().value_state).unlaid();
    return unlaid.is_none() ? bias.value_slot() : unlaid;
}

int64_t weight_value_count(ir::Operator& weight) {
    ir::Operator& owner = weight.value_owner();
    const ir::ValueSlot& value = owner.value_state.value();
    // A codes-only layout leaves no value but stores its element count here; a negative count
    // means nothing was released.
    if (value.is_none() && owner.released_count_ >= 0) return owner.released_count_;
    if (value.is_none()) fail_type("[ERROR] " + weight.name_ + " holds no value for its readers' commands");
    // A slot can be set and still hold no numeric buffer, which is refused separately from an
    // empty slot.
    if (!value.get()) fail_type("[ERROR] " + weight.name_ + " holds no numbers for its readers' commands");
    return value->count();
}

namespace {

// A field's values as float32 where they lie (a float32 buffer, kept while the layout
// runs), any other narrowed into a copy (weights are float32: exact for them).
WeightValues float_view(const ir::ValueSlot& slot, const std::string& name) {
    const ir::Bulk* b = slot.get();
    if (!b) fail_type("[ERROR] " + name + " holds no numbers for its weight layout");
    WeightValues v;
    v.count = b->count();
    if (b->as<float>()) {
        // The pointer is taken from this kept Bulk and not from the slot's, so the slot may be
        // overwritten while the layout's values are still in use.
        auto kept = std::make_shared<const ir::Bulk>(*b);
        v.data = kept->as<float>()->data();
        v.keep = std::move(kept);
        return v;
    }
    auto narrowed = std::make_shared<std::vector<float>>(static_cast<size_t>(v.count));
    b->visit([&](const auto& values) { std::copy(values.begin(), values.end(), narrowed->begin()); });
    v.data = narrowed->data();
    v.keep = std::move(narrowed);
    return v;
}

}  // namespace

WeightValues ValueWeights::values(ir::Operator& weight) { return float_view(weight.value_slot(), weight.name_); }

WeightValues ValueWeights::unlaid_values(ir::Operator& weight) {
    ir::Operator& owner = weight.value_owner();
    const ir::ValueSlot& unlaid = std::as_const(owner.value_state).unlaid();
    // Kept values win over the current one, which after a layout may be the stream itself or
    // nothing at all.
    if (!unlaid.is_none()) return float_view(unlaid, weight.name_);
    // Never laid out itself (its stream holder was, or a reader claimed its values): as they are.
    if (!owner.weights_processed_ && !owner.value_state.value().is_none()) return float_view(owner.value_slot(), weight.name_);
    fail("[BUG] " + weight.name_ + " holds no values for a second layout of its weights");
}

// Null also covers a missing value, one that is not float32 and one that is not deferred;
// lay_out_weight then goes through values() instead.
const contents::ContentSource* ValueWeights::unread_source(ir::Operator& weight) {
    const ir::ValueSlot& value = weight.value_slot();
    const ir::Values<float>* values = value.get() ? value->as<float>() : nullptr;
    const contents::DeferredBytes* deferred = values ? values->deferred() : nullptr;
    return deferred && !deferred->read_yet() ? &deferred->source() : nullptr;
}

std::vector<double> ValueWeights::bias_values(ir::Operator& bias) {
    const ir::ValueSlot& v = unlaid_or_value(bias);
    // An empty result is not an error here; lay_out_weight decides whether a bias without values
    // is refused.
    if (v.is_none()) return {};
    if (!v.get()) fail_type("bias_value must hold numbers");
    return v->doubles();
}

void ValueWeights::keep_unlaid(ir::Operator& weight, ir::Operator* bias) {
    // kept on the value owner, which every reader's view reaches
    ir::Operator& owner = weight.value_owner();
    owner.value_state.unlaid() = owner.value_slot();
    if (!bias) return;
    ir::Operator& bias_owner = bias->value_owner();
    // A bias may be laid into several weights. The first layout keeps its values and then empties
    // it, so keeping it again on the second would replace the real numbers with the emptied value.
    if (std::as_const(bias_owner.value_state).unlaid().is_none()) bias_owner.value_state.unlaid() = bias_owner.value_slot();
}

void ValueWeights::take_stream(ir::Operator& owner, WeightStream stream, bool codes_only) {
    // Taken from the codes, which exist in both forms, and before they are moved out below.
    const int64_t count = static_cast<int64_t>(stream.codes.size());
    if (codes_only) {
        owner.value_state.lay_out(ir::LayoutWriteKey{}, ir::ValueSlot());
        owner.released_count_ = count;
    } else {
        owner.value_state.lay_out(ir::LayoutWriteKey{}, ir::Bulk(std::move(stream.values)));
    }
    owner.set_own_hard(ir::Bulk(std::move(stream.codes)));
    owner.size_ = checked_mul(count, ir::F16_BYTES);
}

namespace {

// `more` placed from element `at` on in `into` (zeros between), what lies behind kept.
template <class T>
std::vector<T> spliced(const ir::ValueSlot& slot, std::vector<T> more, size_t at) {
    // When the new elements start at 0 and cover all that is held, nothing old survives and they
    // can be returned as they are.
    if (at == 0 && (!slot.get() || slot.get()->count() <= static_cast<int64_t>(more.size()))) return more;
    std::vector<T> out;
    if (const ir::Bulk* held = slot.get()) held->visit([&](const auto& v) { out.assign(v.begin(), v.end()); });
    // Grows but never shrinks. With 6 elements held, 4 more at 2 replace elements 2 to 5 and the
    // length stays 6; 4 more at 8 give 12 elements, with 6 and 7 zero.
    if (out.size() < at + more.size()) out.resize(at + more.size(), T{});
    std::copy(more.begin(), more.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
}

}  // namespace

void ValueWeights::take_copy(ir::Operator& reader, WeightStream stream, int64_t at) {
    // `at` counts bytes of codes, but the splice works in elements, so one index serves both the
    // float values and the codes: byte 64 is element 32 in each.
    const size_t first = static_cast<size_t>(at / ir::F16_BYTES);
    std::vector<float> values = spliced(std::as_const(reader.value_state).ro_value(), std::move(stream.values), first);
    std::vector<uint16_t> codes = spliced(std::as_const(reader.value_state).ro_hard_value(), std::move(stream.codes), first);
    // Sized by the codes, not the float values, and computed before the codes are moved away.
    reader.ro_size = checked_mul(static_cast<int64_t>(codes.size()), ir::F16_BYTES);
    reader.value_state.ro_value().set(ir::Bulk(std::move(values)));
    reader.value_state.ro_hard_value().set(ir::Bulk(std::move(codes)));
}

void ValueWeights::take_own_codes(ir::Operator& reader, std::vector<uint16_t> codes) {
    // Only the read-only codes are set, so has_own_stream does not report them as a stream of the
    // reader's own.
    reader.value_state.ro_hard_value().set(ir::Bulk(std::move(codes)));
}

void ValueWeights::take_compressed(ir::Operator& weight, std::vector<uint16_t> words) {
    weight.assign_hard_value(ir::Bulk(std::move(words)));
}

void ValueWeights::take_folded_codes(ir::Operator& constant, std::vector<uint16_t> codes) {
    constant.assign_hard_value(ir::Bulk(std::move(codes)));
}

// The empty Bulk brings the owner's size to 0. keep_unlaid must have run before, or bias_values
// would have nothing left to give later readers.
void ValueWeights::empty_bias(ir::Operator& bias) { laid_values(bias.value_owner(), ir::Bulk()); }

void ValueWeights::print(const std::string& line) {
    if (print_line_) print_line_(line);
    else std::cout << line << std::endl;
}

bool ValueWeights::has_own_stream(const ir::Operator& reader) { return !reader.value_state.ro_value().is_none(); }

int64_t ValueWeights::stream_count(ir::Operator& reader, ir::Operator& weight) {
    // A reader that asked for this weight but has no stream of its own under that key falls
    // through to the weight's count. An own stream of 128 bytes counts as 64 elements.
    if (asked(reader, weight, OperandRole::Kernel))
        if (const ir::Operator::OwnStream* own = own_stream(reader, asked_key(reader, weight, OperandRole::Kernel)))
            return own->bytes / ir::F16_BYTES;
    return weight_value_count(weight);
}

}  // namespace npu::lower

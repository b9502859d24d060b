// One weight laid out for the command that reads it, as every front end's operators ask
// for it: the request (the command's kind, the weight's shape in the order its layout tag
// names, the bias laid in, compression), and the layout by the compile's weight settings:
// pruning on a copy, the histogram under SAVE_HIST, the generator's order, the stream with
// its bias, compression. Plain C++ over the command generator's core.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/content_source.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/weights.hpp"

namespace npu::lower {

// How a reader's own copy of a weight (see lay_out_weight) is pruned: by the weight's share
// whatever its stream was, or as its stream was (by the share only where the stream was
// laid out by the compile's settings).
enum class CopyPruning { BySettings, AsTheStream };

// What a front end's readers of a weight do besides the layout itself, where front ends
// keep different rules.
struct ReaderRules {
    // A reader of the stream (the first, once compressed, and every sharer) holds the
    // compression record as well as the weight: its commands read it from there.
    bool keeps_record = false;
    CopyPruning copy_pruning = CopyPruning::BySettings;
    // A reader's own copy is drawn under SAVE_HIST, as a first layout by the settings is.
    bool copy_drawn = false;
};

// The compression limit: a weight to compress counts its kernel's height times its width
// times its input rows (the bias row included) and its output columns, each aligned to the
// MAC unit, and that count may not pass the compile's limit (COMPRESS_MAX_WEIGHT_NUMS).
struct AlignedCount {
    int64_t kh = 1, kw = 1;              // 1 and 1 for a matrix
    int64_t in = 0, in_aligned = 0;      // input rows, the bias row included
    int64_t out = 0, out_aligned = 0;    // output columns
    int64_t limit = 0;
    int64_t count() const;
};
// The count of a weight of `shape` in the generator's order ([kh, kw, in, out] or [in, out]).
AlignedCount aligned_count(const Shape& shape, bool bias_row, int64_t mac_unit, int64_t limit);
// The refusal of a weight over the limit, as the reader's front end words it.
using OverLimitText = std::function<std::string(const AlignedCount&)>;

struct WeightRequest {
    WeightKind kind = WeightKind::Conv2d;
    Shape shape;                       // in the order `order` names; none: the generator's order
    std::optional<WeightOrder> order;  // the layout tag's order
    std::vector<double> bias;          // laid into the stream; none when empty
    bool compress = false;             // compressed once laid out (never with the codes alone)
    StreamForm form = StreamForm::ValuesAndCodes;
    // The reader's own rearrangement of the weight's values into `shape` before the layout
    // (a width folded into the channels, a flipped filter); none: the values as they lie.
    // A weight so rearranged is never laid out straight from its source.
    std::function<std::vector<float>(const float* values, size_t count)> arrange;
    ReaderRules readers;
    // A weight to compress is held to the compression limit (see AlignedCount) when the
    // reader gives the refusal's words; `counted` is the shape counted, in the generator's
    // order (none: `shape` brought into it).
    OverLimitText over_limit;
    std::optional<Shape> counted;
};

// A laid-out weight: its stream, and the compressed form of the stream when it was asked for.
struct LaidWeight {
    WeightStream stream;
    std::optional<CompressedWeights> compressed;
};

// The stream of `count` values for the request: brought into the generator's order from
// the tag's (values already in it are read where they lie) and laid out with the bias.
WeightStream lay_out_request(const WeightRequest& request, const float* values, int64_t count, const Settings& s);

// The record of compressed words (see compress): the bytes of the mask and of the kept
// values, and the scale and bias codes the reading command takes.
ir::CompressionRecord compression_record(const CompressedWeights& packed);

// The frozen row of `out` ones an element-wise expansion multiplies its small operand by:
// a 1 x `out` matrix multiply weight laid out by the compile's settings, compressed (within
// the values' own range) when the compile compresses matrix multiplies.
struct OnesRow {
    std::vector<float> values;                              // the laid-out values
    std::vector<uint16_t> words;                            // their codes, or the compressed words
    std::optional<ir::CompressionRecord> compression;       // the record of the compressed words
};
OnesRow lay_out_ones_row(int64_t out, const CompileContext& context);

// The values of weight `name` pruned by its share (a copy; empty when nothing prunes).
std::vector<float> pruned_copy(const float* values, size_t count, const WeightPolicy& policy);

// The weight `name`'s `count` values laid out for the request by the compile's settings:
// pruned by its share (on a copy: `values` never change), drawn under SAVE_HIST, laid out
// (lay_out_request) and, when asked, compressed within its range.
LaidWeight lay_out_weight(const WeightRequest& request, const std::string& name, const float* values, int64_t count,
                          const CompileContext& context);

// Whether the codes alone of weight `name` can be read straight from its source, front to
// back, for the request: nothing prunes or draws it and its tag is an order the generator
// reads as it stands.
bool lays_out_from_source(const WeightRequest& request, const std::string& name, const CompileContext& context);
// Those codes (lay_out_weight_codes), the source's count checked against a tagged shape.
WeightStream lay_out_source(const WeightRequest& request, const contents::ContentSource& source, const Settings& s);

// What a reader's stream holds, so that readers of one weight constant that would lay it
// out alike share one stream: the command kind (with the order the reader reads the weight
// in, where the kind reads more than one), the request's weight shape, and the bias laid in
// (by what it holds: the id of the constant at its root, and the range of a part of it), or
// none: readers of one bias through different views of it share the stream.
std::string stream_key(const std::string& kind, const Shape& shape, ir::Operator* bias);

// How a reader whose stream would hold `key` takes the weight constant's stream: the first
// reader lays it out (and records the key, `weights_stream_`), a reader of the same key
// shares it, any other lays out a copy of its own (pruned as the stream was, never
// compressed) into its read-only data.
// The stream is the weight's value owner's: readers that reach one value through different
// views (a reshape of a parameter and the parameter itself) take the one stream or copies
// of their own by the same rule.
enum class StreamUse { LaysOut, Shares, OwnCopy };
// The constant whose stream a layout of `weight` becomes: its value owner, or the constant
// whose block a view with values of its own lies in (a permute that moves no data) when the
// view holds as many values: the stream then lies where its readers' commands read it.
inline ir::Operator& layout_holder(ir::Operator& weight) {
    ir::Operator& owner = weight.value_owner();
    ir::Operator& root = weight.role_owner();
    if (&owner == &root) return owner;
    const ir::Bulk* own = owner.value_state.value().get();
    const ir::Bulk* block = root.value_state.value().get();
    return own && block && own->count() == block->count() ? root : owner;
}

// A constant whose values a reader claims as they lie (stream_keys.hpp) keeps them as its
// stream: any layout is then a copy.
inline StreamUse stream_use(ir::Operator& weight, const std::string& key) {
    const ir::Operator& holder = layout_holder(weight);
    if (holder.values_claimed_) return StreamUse::OwnCopy;
    if (!holder.weights_processed_) return StreamUse::LaysOut;
    return holder.weights_stream_ == key ? StreamUse::Shares : StreamUse::OwnCopy;
}
// Whether a reader laid out the weight's value into a stream (its value owner's).
inline bool stream_laid_out(ir::Operator& weight) { return layout_holder(weight).weights_processed_; }

// ---- one weight constant laid out for its readers ----

// Float32 values a layout reads, where they lie: `keep` holds whatever owns them (a
// converted copy, or the front end's buffer) while the layout runs.
struct WeightValues {
    const float* data = nullptr;
    int64_t count = 0;
    std::shared_ptr<const void> keep;
};

// How a front end keeps its operators' values: what a weight layout reads from a weight
// and its bias, and where the layout's results go. The front end's own value fields stay
// its own; the layout decides what is read and written when.
class WeightStore {
public:
    virtual ~WeightStore() = default;
    // The weight's values as they are now (its value owner's).
    virtual WeightValues values(ir::Operator& weight) = 0;
    // The weight's values as they were before its first layout (a reader whose stream
    // differs lays those out); a weight that kept none is refused.
    virtual WeightValues unlaid_values(ir::Operator& weight) = 0;
    // Where the weight's value still lies unread in the model file (null: it was read).
    virtual const contents::ContentSource* unread_source(ir::Operator& weight) = 0;
    // The values a request lays in for `bias`: its own, or those it had before a layout
    // took them into a stream and emptied it.
    virtual std::vector<double> bias_values(ir::Operator& bias) = 0;
    // Keeps, before the first layout replaces them, the values of the weight and (unless
    // it kept them already) of the bias.
    virtual void keep_unlaid(ir::Operator& weight, ir::Operator* bias) = 0;
    // The stream taken by the weight's value owner: the laid-out values (none for the
    // codes alone, whose count it keeps) and the codes as its hardware form, sized by them.
    virtual void take_stream(ir::Operator& owner, WeightStream stream, bool codes_only) = 0;
    // A reader's stream of its own, into its read-only data from byte `at` on (the streams
    // of its own before it stay).
    virtual void take_copy(ir::Operator& reader, WeightStream stream, int64_t at) = 0;
    // Constants an operator folded for itself, as fp16 codes alone, into its read-only data.
    virtual void take_own_codes(ir::Operator& reader, std::vector<uint16_t> codes) = 0;
    // The compressed words (mask, then the kept values) as the weight's hardware form.
    virtual void take_compressed(ir::Operator& weight, std::vector<uint16_t> words) = 0;
    // Codes a fold computed from the constant's values (a batch norm's multiplier), as the
    // stream its one reader claimed of it: the hardware form of its value owner, sized by
    // them. The constant's values stay as they are.
    virtual void take_folded_codes(ir::Operator& constant, std::vector<uint16_t> codes) = 0;
    // The bias, laid into a stream, holds no values of its own any more.
    virtual void empty_bias(ir::Operator& bias) = 0;
    // A line the compile prints (PRINT_WEIGHTS).
    virtual void print(const std::string& line) = 0;
    // Whether `reader` holds a stream of its own (take_copy), and the element count of the
    // stream its commands read of `weight`: its own of the key it asked, or the weight's
    // (laid-out values or codes alone).
    virtual bool has_own_stream(const ir::Operator& reader) = 0;
    virtual int64_t stream_count(ir::Operator& reader, ir::Operator& weight) = 0;
};

// The address of the stream `reader`'s commands read: its own copy in its read-only data,
// or the stream of the weight constant `weight` it reads; the read is recorded with the key
// the reader's layout asked for (stream_keys.hpp's read_stream), for the pack step's check.
int64_t stream_address(WeightStore& store, ir::Operator& reader, ir::Operator& weight);

// The weight store of the IR's value fields (ir::ValueState), for every front end: the
// weight's value (its value owner's), the values kept before its first layout (`unlaid`, on
// the weight, and on a bias laid in unless it kept them already), the stream as the value
// owner's laid-out values (ir::ValueState::lay_out) and hardware form, a reader's own copy
// and folded codes as its read-only data. A value left unread in the model file is a deferred float32 buffer. The lines a
// layout prints go to `print_line` (none: the standard output).
class ValueWeights final : public WeightStore {
public:
    explicit ValueWeights(std::function<void(const std::string&)> print_line = {}) : print_line_(std::move(print_line)) {}
    WeightValues values(ir::Operator& weight) override;
    WeightValues unlaid_values(ir::Operator& weight) override;
    const contents::ContentSource* unread_source(ir::Operator& weight) override;
    std::vector<double> bias_values(ir::Operator& bias) override;
    void keep_unlaid(ir::Operator& weight, ir::Operator* bias) override;
    void take_stream(ir::Operator& owner, WeightStream stream, bool codes_only) override;
    void take_copy(ir::Operator& reader, WeightStream stream, int64_t at) override;
    void take_own_codes(ir::Operator& reader, std::vector<uint16_t> codes) override;
    void take_compressed(ir::Operator& weight, std::vector<uint16_t> words) override;
    void take_folded_codes(ir::Operator& constant, std::vector<uint16_t> codes) override;
    void empty_bias(ir::Operator& bias) override;
    void print(const std::string& line) override;
    bool has_own_stream(const ir::Operator& reader) override;
    int64_t stream_count(ir::Operator& reader, ir::Operator& weight) override;

private:
    std::function<void(const std::string&)> print_line_;
};

// The values a layout leaves on the value owner, in the field of laid-out values that its
// value reads from then on, its values before being its `unlaid` ones (a bias laid into a
// filter's stream is left none, and gets them back when a reader claims them): the hardware
// form and the size follow them. The weight store, the one owner of what a layout leaves,
// writes them; lowering never writes a constant's value (ir::ValueState).
void laid_values(ir::Operator& owner, ir::Bulk values);
// The values a bias lays in: those it had before a layout took them into a stream and
// emptied it, or its own.
const ir::ValueSlot& unlaid_or_value(ir::Operator& bias);
// The element count of a weight's value (its value owner's), or of its laid-out values
// let go (released_count_); a weight without a value is refused.
int64_t weight_value_count(ir::Operator& weight);

// One reader's layout of a weight constant (input `weight`, with `bias` laid in when it
// has one): the stream's command kind (the key readers share a stream by), the request,
// and whether the compile's weight settings rule it (pruning, the histogram, compression:
// the convolution and matrix multiply commands) or the values are laid out as they stand.
struct WeightLayout {
    ir::Operator* reader = nullptr;
    ir::Operator* weight = nullptr;
    ir::Operator* bias = nullptr;
    std::string kind;
    WeightRequest request;  // its bias is the layer's to fill
    bool by_settings = true;

    std::string key() const { return stream_key(kind, request.shape, bias); }
    StreamUse use() const { return stream_use(*weight, key()); }
};

// Whether a weight's layout makes its codes alone: the compile lets its laid-out values go
// (codes_only_layout), nothing but the weight reaches its value owner's values (its own,
// or those of the operators it is a view of, read by it alone), and nothing reads the
// values later.
inline bool lays_out_codes_only(ir::Operator& weight, bool values_read) {
    return weight.codes_only_layout && weight.sole_way_to_value() && !values_read;
}

// The layout of one reader's weight (see stream_use): the first reader lays the constant
// out, the bias inside (the weight and bias marked processed, their values before kept,
// the bias emptied), pruned, drawn and compressed (the record kept on the weight, its
// name printed under PRINT_WEIGHTS) as the settings say when `by_settings`; a weight whose
// codes alone are made and whose value is still in the model file is read from there, a
// piece at a time. A reader of the same stream shares it; any other lays out a copy of
// the values before (pruned as the stream was, never compressed) into its read-only data.
// A weight to compress is held to the compression limit (the request's `over_limit`) by the
// first reader alone, before anything changes (a refusal leaves every value as it was).
// Returns the use.
StreamUse lay_out_weight(WeightLayout& layout, WeightStore& store, const CompileContext& context);

}  // namespace npu::lower

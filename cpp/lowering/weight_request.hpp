// One weight laid out for the command that reads it, as every front end's operators ask
// for it: the request (the command's kind, the weight's shape in the order its layout tag
// names, the bias laid in, compression), and the layout by the compile's weight settings:
// pruning on a copy, the histogram under SAVE_HIST, the generator's order, the stream with
// its bias, compression. Plain C++ over the command generator's core.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/content_source.hpp"
#include "lowering/compile_context.hpp"
#include "lowering/weights.hpp"

namespace npu::lower {

struct WeightRequest {
    WeightKind kind = WeightKind::Conv2d;
    Shape shape;                       // in the order `order` names; none: the generator's order
    std::optional<WeightOrder> order;  // the layout tag's order
    std::vector<double> bias;          // laid into the stream; none when empty
    bool compress = false;             // compressed once laid out (never with the codes alone)
    StreamForm form = StreamForm::ValuesAndCodes;
};

// A laid-out weight: its stream, and the compressed form of the stream when it was asked for.
struct LaidWeight {
    WeightStream stream;
    std::optional<CompressedWeights> compressed;
};

// The stream of `count` values for the request: brought into the generator's order from
// the tag's (values already in it are read where they lie) and laid out with the bias.
WeightStream lay_out_request(const WeightRequest& request, const float* values, int64_t count, const Settings& s);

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
// out alike share one stream: the command kind, the request's weight shape, and the bias
// laid in (by operator id), or none.
std::string stream_key(const std::string& kind, const Shape& shape, const ir::Operator* bias);

// How a reader whose stream would hold `key` takes the weight constant's stream: the first
// reader lays it out (and records the key, `weights_stream_`), a reader of the same key
// shares it, any other lays out a copy of its own (pruned as the stream was, never
// compressed) into its read-only data.
enum class StreamUse { LaysOut, Shares, OwnCopy };
inline StreamUse stream_use(const ir::Operator& weight, const std::string& key) {
    if (!weight.weights_processed_) return StreamUse::LaysOut;
    return weight.weights_stream_ == key ? StreamUse::Shares : StreamUse::OwnCopy;
}

}  // namespace npu::lower

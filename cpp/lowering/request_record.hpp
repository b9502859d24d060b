// The request an operator's commands were written from, as a record of entries under the
// names of the command generator's requests (what a host reads as the operator's
// `_cmd_attrs`), and one writer per lowered form. Plain C++: a host edge turns a record
// into its own dictionary (bind_records.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lowering/copy.hpp"
#include "lowering/data_move.hpp"
#include "lowering/elementwise.hpp"
#include "lowering/matmul.hpp"
#include "lowering/pooling.hpp"
#include "lowering/transpose.hpp"

namespace npu::lower {

// Entries in the order they were first written; writing a key again replaces its value
// in place, as a dictionary does.
class RequestRecord {
public:
    using Value = std::variant<int64_t, double, bool, std::string, Shape>;
    using Entry = std::pair<std::string, Value>;

    template <class T>
    void set(const char* key, const T& v) {
        if constexpr (std::is_same_v<T, bool>) put(key, Value(std::in_place_type<bool>, v));
        else if constexpr (std::is_integral_v<T>) put(key, Value(std::in_place_type<int64_t>, static_cast<int64_t>(v)));
        else if constexpr (std::is_floating_point_v<T>) put(key, Value(std::in_place_type<double>, static_cast<double>(v)));
        else if constexpr (std::is_same_v<T, Shape>) put(key, Value(std::in_place_type<Shape>, v));
        else put(key, Value(std::in_place_type<std::string>, std::string(v)));
    }
    const std::vector<Entry>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    // The value under `key`; null when the record has none.
    const Value* find(const std::string& key) const {
        for (const Entry& e : entries_)
            if (e.first == key) return &e.second;
        return nullptr;
    }
    // The value under `key` as a T; null when there is none or it is of another type.
    template <class T>
    const T* get(const std::string& key) const {
        const Value* v = find(key);
        return v ? std::get_if<T>(v) : nullptr;
    }

private:
    void put(const char* key, Value v) {
        for (Entry& e : entries_) {
            if (e.first == key) {
                e.second = std::move(v);
                return;
            }
        }
        entries_.emplace_back(key, std::move(v));
    }
    std::vector<Entry> entries_;
};

namespace records {

inline void record(RequestRecord& a, const ScalarForm& f) {
    a.set("data_addr", f.data_addr);
    a.set("scalar", f.scalar);
    a.set("calc_type", f.calc_type);
    a.set("shape", f.shape);
    a.set("out_addr", f.out_addr);
    a.set("cmd_addr", f.cmd_addr);
}
inline void record(RequestRecord& a, const BinaryForm& f) {
    a.set("data0_addr", f.data0_addr);
    a.set("data1_addr", f.data1_addr);
    a.set("calc_type", f.calc_type);
    a.set("shape", f.shape);
    a.set("out_addr", f.out_addr);
    a.set("cmd_addr", f.cmd_addr);
}
inline void record(RequestRecord& a, const SquaredDifferenceForm& f) {
    a.set("data0_addr", f.data0_addr);
    a.set("data1_addr", f.data1_addr);
    a.set("shape", f.shape);
    a.set("tmp_addr", f.tmp_addr);
    a.set("out_addr", f.out_addr);
    a.set("cmd_addr", f.cmd_addr);
}
inline void record(RequestRecord& a, const ActivationForm& f) {
    a.set("data_addr", f.data_addr);
    a.set("out_addr", f.out_addr);
    a.set("cmd_addr", f.cmd_addr);
    a.set("calc_type", f.calc_type);
    if (f.relu_max_value >= 0) a.set("relu_max_value", f.relu_max_value);
    a.set("shape", f.shape);
}
inline void record(RequestRecord& a, const PReluForm& f) {
    a.set("data0_addr", f.data_addr);
    a.set("data1_addr", f.slope_addr);
    a.set("out_addr", f.out_addr);
    a.set("cmd_addr", f.cmd_addr);
    a.set("calc_type", "PRelu");
    a.set("relu_max_value", 0);
    a.set("shape", f.shape);
}
inline void record(RequestRecord& a, const BatchNormForm& f) {
    a.set("data0_addr", f.data0_addr);
    a.set("data1_addr", f.data1_addr);
    a.set("data2_addr", f.data2_addr);
    a.set("shape", f.shape);
    a.set("out_addr", f.out_addr);
    a.set("cmd_addr", f.cmd_addr);
}
inline void record(RequestRecord& a, const McuForm& f) {
    a.set("cmd_addr", f.cmd_addr);
    a.set("mcu_struct_addr", f.mcu_struct_addr);
    a.set("mcu_type_id", f.mcu_type_id);
}
inline void record(RequestRecord& a, const TransposeStep& t) {
    a.set("data_addr", t.data_addr);
    a.set("out_addr", t.out_addr);
    a.set("cmd_addr", t.cmd_addr);
    a.set("batch", t.batch);
    a.set("total_row", t.total_row);
    a.set("total_col", t.total_col);
}

inline void record_bias_widths(RequestRecord& a, int64_t data_channel, int64_t out_channel, int64_t data_width,
                               int64_t out_width) {
    a.set("data_channel_bias_width", data_channel);
    a.set("out_channel_bias_width", out_channel);
    a.set("data_width_bias_width", data_width);
    a.set("out_width_bias_width", out_width);
}
inline void record(RequestRecord& a, const CopyForm& f) {
    a.set("data_addr", f.data_addr);
    a.set("out_addr", f.out_addr);
    a.set("cmd_addr", f.cmd_addr);
    a.set("shape", f.shape);
    record_bias_widths(a, f.data_channel_bias_width, f.out_channel_bias_width, f.data_width_bias_width,
                       f.out_width_bias_width);
}
inline void record(RequestRecord& a, const PoolForm& f) {
    a.set("data_addr", f.data_addr);
    a.set("out_addr", f.out_addr);
    a.set("cmd_addr", f.cmd_addr);
    a.set("pool_height", f.pool_height);
    a.set("pool_width", f.pool_width);
    if (f.average) a.set("pool_h_w", f.pool_h_w);
    a.set("pool_mode", f.mode());
    a.set("shape", f.shape);
    record_bias_widths(a, f.data_channel_bias_width, f.out_channel_bias_width, f.data_width_bias_width,
                       f.out_width_bias_width);
}
inline void record(RequestRecord& a, const MatMulForm& f) {
    if (f.frozen_weight) a.set("weight_len", f.weight_len);
    else a.set("tmp_addr", f.tmp_addr);
    a.set("frozen_weight", f.frozen_weight);
    a.set("weight_addr", f.weight_addr);
    a.set("data_addr", f.data_addr);
    a.set("out_addr", f.out_addr);
    a.set("cmd_addr", f.cmd_addr);
    a.set("data_shape", f.data_shape);
    a.set("weight_shape", f.weight_shape);
    a.set("out_shape", f.out_shape);
}

// The scale and bias of a compressed weight stream (none: nothing), as the request of the
// command that reads it names them.
inline void record_compression(RequestRecord& a, const std::optional<ir::CompressionRecord>& info) {
    if (!info) return;
    a.set("scale", info->scale_f16);
    a.set("bias", info->bias_f16);
}

}  // namespace records
}  // namespace npu::lower

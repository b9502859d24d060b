// A model of the address spaces that runs lowered copy, fill and transpose commands from their
// words, read through the field tables: the tests see where data lands, not which
// requests were made. Elements are 16-bit; a space is a sparse map of element values.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "commands/instr_gen/field_table.hpp"
#include "commands/instr_gen/tables_data_move.hpp"
#include "commands/instr_gen/tables_mac.hpp"
#include "lowering/lowering.hpp"
#include "test_support.hpp"

namespace lowering_test {

// One field of the command whose first word is words[first].
inline int64_t field(const std::vector<uint32_t>& words, size_t first, const npu::instr::Field& f) {
    const uint64_t mask = (uint64_t{1} << (f.end - f.begin + 1)) - 1;
    return static_cast<int64_t>((words.at(first + f.word) >> f.begin) & mask);
}

class Memory {
public:
    // Element values by byte address (2 bytes an element).
    void write(int64_t addr, const std::vector<double>& values) {
        for (size_t i = 0; i < values.size(); ++i) cells_[addr + 2 * static_cast<int64_t>(i)] = values[i];
    }
    std::vector<double> read(int64_t addr, int64_t count) const {
        std::vector<double> out;
        for (int64_t i = 0; i < count; ++i) {
            auto it = cells_.find(addr + 2 * i);
            out.push_back(it == cells_.end() ? -1.0 : it->second);  // -1: never written
        }
        return out;
    }
    // A fill is a copy from the parameter input, which reads as zeros.
    static constexpr int64_t FILL_SOURCE = 0xFFFFFFFE;
    // Runs every copy, fill and transpose command of the run; other kinds fail the test.
    void run(const npu::lower::CommandRun& r) {
        using namespace npu::instr;
        size_t at = 0;
        for (const CommandKind* kind : r.stream().kinds()) {
            const auto& w = r.stream().words();
            if (kind->name == "transpose") {
                transpose(w, at);
            } else {
                REQUIRE(kind->name == "op");
                REQUIRE(field(w, at, field_of(tables::COPY, "proc_type")) == 2);
                copy(w, at);
            }
            at += static_cast<size_t>(kind->ins_num);
        }
        CHECK(at == r.stream().words().size());
    }
    size_t cells() const { return cells_.size(); }

private:
    void copy(const std::vector<uint32_t>& w, size_t at) {
        using npu::instr::field_of;
        const auto& t = npu::instr::tables::COPY;
        auto f = [&](const char* name) { return field(w, at, field_of(t, name)); };
        const int64_t src = f("data_addr"), dst = f("out_addr");
        for (int64_t h = 0; h < f("height"); ++h)
            for (int64_t x = 0; x < f("width"); ++x)
                for (int64_t c = 0; c < f("channel"); ++c) {
                    const int64_t in = h * f("in_wc_stride") + x * f("in_c_stride") + c;
                    const int64_t out = h * f("out_wc_stride") + x * f("out_c_stride") + c;
                    cells_[dst + 2 * out] = src == FILL_SOURCE ? 0.0 : value(src + 2 * in);
                }
    }
    // `batch` matrices of total_row x total_col elements, each written transposed.
    void transpose(const std::vector<uint32_t>& w, size_t at) {
        using npu::instr::field_of;
        const auto& t = npu::instr::tables::TRANSPOSE;
        auto f = [&](const char* name) { return field(w, at, field_of(t, name)); };
        const int64_t rows = f("total_row"), cols = f("total_col"), src = f("data_addr"), dst = f("out_addr");
        std::map<int64_t, double> out;
        for (int64_t b = 0; b < f("batch"); ++b)
            for (int64_t i = 0; i < rows; ++i)
                for (int64_t j = 0; j < cols; ++j)
                    out[dst + 2 * ((b * cols + j) * rows + i)] = value(src + 2 * ((b * rows + i) * cols + j));
        for (const auto& [addr, v] : out) cells_[addr] = v;
    }
    double value(int64_t addr) const {
        auto it = cells_.find(addr);
        REQUIRE_MESSAGE(it != cells_.end(), "a command reads an element never written, at " << addr);
        return it->second;
    }
    std::map<int64_t, double> cells_;
};

// 0, 1, 2, ... n - 1 as element values.
inline std::vector<double> iota_values(int64_t n) {
    std::vector<double> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<double>(i);
    return v;
}

}  // namespace lowering_test

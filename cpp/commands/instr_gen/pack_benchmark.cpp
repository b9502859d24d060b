// `_pack_words(n_words)`: packs a rotating mix of command kinds in a C++ loop until at
// least n_words words are made, for bench/instr_gen_pack.py. Returns
// (commands, words, checksum, seconds), the time measured inside the loop.
#include <chrono>

#include "command_classes.hpp"
#include "mcu_time_cmd.hpp"
#include "tables_data_move.hpp"
#include "tables_mac.hpp"
#include "tables_op.hpp"

namespace npu::instr {
namespace {

// Writes every field of `table` with an in-range value derived from `seed`.
void pack_every_field(uint32_t* words, const FieldTable& table, uint32_t seed) {
    uint32_t x = seed * 0x9E3779B1u;
    for (const Field& f : table) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const uint64_t limit = f.width() >= 32 ? 0xFFFFFFFFull : ((1ull << f.width()) - 1);
        pack(words, f, static_cast<int64_t>(x & limit));
    }
}

py::tuple pack_words(int64_t n_words) {
    struct Kind {
        const FieldTable* table;
        int type_id;
    };
    static const Kind generic[] = {
        {&tables::CONV2D, 65}, {&tables::ELEMENT_WISE, 1}, {&tables::COPY, 1},      {&tables::MATMUL, 64},
        {&tables::POOL, 1},    {&tables::DS_CONV2D, 66},   {&tables::TRANSPOSE, 67}, {&tables::ACTIVE, 1},
    };
    CommandStream out;
    const auto start = std::chrono::steady_clock::now();
    uint32_t i = 0;
    while (static_cast<int64_t>(out.words().size()) < n_words) {
        const int64_t addr = 0x20000000 + static_cast<int64_t>(out.words().size()) * 4;
        switch (i % 10) {
            case 0: build_mcu_cmd(out, addr, 0x70000100 + (i & 0xFF), 16 + (i & 3)); break;
            case 1: build_time_cmd(out, addr, 4096 + (i & 0xFFF)); break;
            default: {
                const Kind& k = generic[i % 8];
                pack_every_field(out.add(require_kind_by_id(k.type_id)), *k.table, i);
            }
        }
        ++i;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    uint64_t checksum = 0;
    for (uint32_t w : out.words()) checksum = checksum * 31 + w;
    return py::make_tuple(out.size(), out.words().size(), checksum, seconds);
}


}  // namespace

void bind_pack_benchmark(py::module_& m) {
    m.def("_pack_words", &pack_words, py::arg("n_words"));
}

}  // namespace npu::instr

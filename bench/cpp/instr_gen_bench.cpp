// The command generator's cores: weight layout of a 3x3x256x256 convolution kernel and a
// 4096x4096 matrix-multiply weight (tile order plus fp16 codes in one pass) against memcpy
// of the same float32 bytes; and packing a mix of command kinds (MAC-array fields through
// the tables, element-wise runs, copies, MCU and TIME commands), in words per second.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "commands/instr_gen/command_stream.hpp"
#include "commands/instr_gen/copy_cmd.hpp"
#include "commands/instr_gen/element_wise_cmd.hpp"
#include "commands/instr_gen/mac_params.hpp"
#include "commands/instr_gen/mcu_time_cmd.hpp"
#include "commands/instr_gen/tables_mac.hpp"
#include "commands/instr_gen/weight_layout.hpp"

using namespace npu::instr;

namespace {

// Times lay_out on seeded random weights against a memcpy of the same float32 bytes. The buffers
// are allocated and filled before the timing starts, so neither side pays for that. The null
// argument passes no data for that parameter.
void layout_case(const char* title, layout::WeightPlan plan) {
    const size_t n = static_cast<size_t>(plan.weight_count());
    std::mt19937 rng(0);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> src(n), values(n), copy(n);
    std::vector<uint16_t> codes(n);
    for (auto& x : src) x = dist(rng);
    const double ours = bench::best_seconds(7, [&] {
        layout::lay_out(src.data(), plan, static_cast<const float*>(nullptr), values.data(), codes.data());
    });
    const double memcpy_s = bench::best_seconds(7, [&] { std::memcpy(copy.data(), src.data(), n * sizeof(float)); });
    bench::sink += codes[n / 2] + static_cast<unsigned long long>(copy[n / 3]);
    // Decimal megabytes: 3x3x256x256 is 589824 weights, printed as 2.4 MB, and 4096x4096 prints as
    // 67.1 MB.
    std::printf("%s: %.1f MB of float32 weights\n", title, n * 4 / 1e6);
    bench::report("layout + fp16 codes", ours, "memcpy of the weights", memcpy_s);
    // The inverse of the ratio on the line above it: a layout of 4 ms against a memcpy of 1 ms
    // shows ratio 4.00 there and 0.25 x memcpy here.
    std::printf("  %-40s %.2f x memcpy\n", "rate", memcpy_s / ours);
}

// A conv2d command: every field of its table written through NPU_FIELD.
void conv_words(CommandStream& out, int64_t addr, uint32_t i) {
    // Static, so the kind is looked up on the first call only and the loop measures packing, not
    // the search. The id must match the one given to put_head below.
    static const CommandKind& kind = require_kind_by_id(65);
    // All writes through w are done before anything else is added to the stream.
    uint32_t* w = out.add(kind);
    mac::put_head<tables::CONV2D>(w, 65, addr, 12);
    // Varies the address with i so that successive commands differ: i = 5 gives 0x10000140. The
    // mask caps the offset at 4095 * 64 = 0x3FFC0, well below out_addr.
    pack(w, NPU_FIELD(tables::CONV2D, "data_addr"), 0x10000000 + (i & 0xFFF) * 64);
    pack(w, NPU_FIELD(tables::CONV2D, "weight_addr"), 0x60000000);
    pack(w, NPU_FIELD(tables::CONV2D, "out_addr"), 0x10100000);
    pack(w, NPU_FIELD(tables::CONV2D, "in_channel"), 64);
    pack(w, NPU_FIELD(tables::CONV2D, "out_channel"), 128);
    // These counts agree with the channels above: 64 is 2 loops of 32 and 128 is 4 loops of 32, so
    // the last row and column groups are full.
    pack(w, NPU_FIELD(tables::CONV2D, "w_row_loop_num"), 2);
    pack(w, NPU_FIELD(tables::CONV2D, "w_col_loop_num"), 4);
    pack(w, NPU_FIELD(tables::CONV2D, "w_last_row"), 32);
    pack(w, NPU_FIELD(tables::CONV2D, "w_last_col"), 32);
    pack(w, NPU_FIELD(tables::CONV2D, "data_height"), 28);
    pack(w, NPU_FIELD(tables::CONV2D, "data_width"), 28);
    pack(w, NPU_FIELD(tables::CONV2D, "batch"), 1);
    pack(w, NPU_FIELD(tables::CONV2D, "add_bias"), 1);
    mac::put_formats<tables::CONV2D>(w, "int16", "int8", "int16");
    pack(w, NPU_FIELD(tables::CONV2D, "filter_height"), 3);
    pack(w, NPU_FIELD(tables::CONV2D, "filter_width"), 3);
    pack(w, NPU_FIELD(tables::CONV2D, "out_height"), 28);
    pack(w, NPU_FIELD(tables::CONV2D, "out_width"), 28);
    mac::Rescale q{7, 255, 1, 128};
    mac::put_rescale<tables::CONV2D>(w, q);
}

// Each run fills a new stream until it holds at least WORDS words, so growing the stream is part
// of the measured time. The last command may overshoot the limit, which is why the rate uses the
// counted words and not WORDS.
void pack_mix() {
    constexpr size_t WORDS = 2'000'000;
    size_t commands = 0, words = 0;
    const double seconds = bench::best_seconds(5, [&] {
        CommandStream out;
        uint32_t i = 0;
        while (out.words().size() < WORDS) {
            // Byte address of the next command, four bytes per word already in the stream: after
            // 10 words it is 0x20000028. The modulo would wrap only after 16777216 words, more
            // than a run makes.
            const int64_t addr = 0x20000000 + static_cast<int64_t>(out.words().size() % 0x1000000) * 4;
            // Two of the six cases build a conv2d, so a third of the builder calls take the path
            // with the most fields.
            switch (i % 6) {
                case 0: build_mcu_cmd(out, addr, 0x80000100, 16); break;
                case 1: build_time_cmd(out, addr, 4096 + (i & 0xFFF)); break;
                case 2: conv_words(out, addr, i); break;
                case 3: {
                    ElementWiseRequest r{addr, 0x10000000, 0x10040000, 0x10100000, 28 * 28 * 64, 0,
                                         "fp16", "fp16", "fp16", 1.0, 1.0, 1.0};
                    build_element_wise(out, r);
                    break;
                }
                case 4: {
                    copy::CopyRequest r;
                    r.cmd_addr = addr;
                    r.data_addr = 0x10000000;
                    r.out_addr = 0x10100000;
                    r.data_format = r.out_format = "int16";
                    // 200 channels against a unit of 64 is 3 * 64 + 8, so the shape is no whole
                    // number of units.
                    r.shape = {28, 28, 200};
                    r.data_channel_bias_width = r.out_channel_bias_width = 200;
                    r.data_width_bias_width = r.out_width_bias_width = 1;
                    copy::append_copy_cmds(out, r, copy::copy_geometry(r), copy::CopyParams{0x3F800000u, 0x3F800000u, 64});
                    break;
                }
                default: conv_words(out, addr, i + 1); break;
            }
            ++i;
        }
        // Every run builds the same stream, so the counts kept from the last run also hold for the
        // fastest one.
        commands = out.size();
        words = out.words().size();
        bench::sink += out.words()[words / 2];
    });
    std::printf("packing a mix of kinds (conv2d, element-wise runs, copies, MCU, TIME): %zu commands, %zu words\n",
                commands, words);
    std::printf("  best of 5: %.3f ms, %.1f M words/s\n", seconds * 1e3, words / seconds / 1e6);
}

}  // namespace

// Both weight shapes divide evenly by the 32x32 unit (256 / 32 = 8, 4096 / 32 = 128), so the
// layout times cover full tiles only. The dimensions given to each view must repeat those in
// shape.
int main() {
    layout::WeightPlan conv;
    conv.shape = {3, 3, 256, 256};
    conv.view = layout::conv_view(3, 3, 256, 256);
    conv.row_unit = 32;
    conv.col_unit = 32;
    layout_case("Conv2D 3x3x256x256", conv);
    layout::WeightPlan fc;
    fc.shape = {4096, 4096};
    fc.view = layout::matrix_view(4096, 4096);
    fc.row_unit = 32;
    fc.col_unit = 32;
    layout_case("MatMul 4096x4096", fc);
    pack_mix();
    return 0;
}

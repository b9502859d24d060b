// The "NPUB" image of a 64 MiB model: image_bytes against appending the same header and
// sections to a new string by hand (the least any layout of these bytes costs).
#include <cstring>
#include <string>

#include "bench_support.hpp"
#include "output/pack/image_layout.hpp"

int main() {
    npu::pack::RawImage raw;
    raw.model_info = npu::pack::padded_to_8(std::string("model 20261217\0", 15));
    raw.model_info_size = 15;
    raw.cmd_content = std::string(16u << 20, '\x11');
    raw.weight_content = std::string(48u << 20, '\x22');
    raw.mcu_content = std::string(4096, '\x33');

    std::string image;
    const double ours = bench::best_seconds(5, [&] { image = npu::pack::image_bytes(raw); });
    std::string by_hand;
    const double appended = bench::best_seconds(5, [&] {
        std::string out;  // a new string each run, as image_bytes returns one
        out.reserve(image.size());
        out.append(image, 0, npu::pack::HEADER_BYTES);
        out += raw.model_info;
        out += raw.mcu_content;
        out += raw.cmd_content;
        out += raw.weight_content;
        by_hand = std::move(out);
    });
    if (by_hand != image) {
        std::printf("the images differ\n");
        return 1;
    }
    std::printf("NPUB image, %zu bytes\n", image.size());
    bench::report("image_bytes", ours, "reserved appends", appended);
    return 0;
}

// The stand-in native command library's own rate: vector-copy commands written per
// second by direct calls, one image of COUNT commands per run. bench/native_cmdlib_calls.py
// runs this and sets it against the same calls through the host binding.
//   build/cppbench/bench_native_cmdlib [count]   prints "commands_per_second <rate>"
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "bench_support.hpp"
#include "firstgen/native_cmdlib/native_api.hpp"

using namespace npu::native;

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 200000;
    char dir[] = "/tmp/npu_native_bench_XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string cmd = std::string(dir) + "/cmd.bin", ops = std::string(dir) + "/ops.bin",
                      data = std::string(dir) + "/data.bin";
    const CmdConfig config{};
    const CmdVector src{CPU_IN_ADDR, 0, 64, nullptr}, dst{CPU_OUT_ADDR, 0, 64, nullptr};
    int32_t tail = -1;
    const double seconds = bench::best_seconds(5, [&] {
        TESSEL_CMD_Init(cmd.c_str(), ops.c_str(), data.c_str(), &config);
        int32_t offset = 0;
        for (int i = 0; i < count; ++i) {
            CmdContent content{offset, i > 0, &tail};
            offset += TESSEL_CMD_VectorCopy(&src, &dst, &content);
        }
        bench::sink += static_cast<unsigned long long>(offset);
        TESSEL_CMD_Exit();
    });
    rmdir(dir);
    std::printf("commands_per_second %.0f\n", count / seconds);
    return 0;
}

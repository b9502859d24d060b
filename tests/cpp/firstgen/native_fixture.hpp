// What the first generation's core tests write through: the native library stand-in opened
// as a shared object (no interpreter), one image in a directory of its own, and an address
// book that keeps the reports it is given.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "firstgen/address_manager/area_ends.hpp"
#include "firstgen/native_cmdlib/library.hpp"
#include "firstgen/native_cmdlib/native_writer.hpp"

namespace npu::firstgen::testing {

inline const native::NativeWriter& standin() {
    static const native::Library* library = new native::Library(NPU_NATIVE_STANDIN);
    static const native::NativeWriter* writer = new native::NativeWriter(*library);
    return *writer;
}

// One image in a directory of its own, started and ended through the writer.
struct Image {
    std::string dir;
    explicit Image(const native::NativeWriter& w) : writer(w) {
        char pattern[] = "/tmp/npu_writer_XXXXXX";
        dir = mkdtemp(pattern);
        writer.init(path("cmd"), path("ops"), path("data"), native::CmdConfig{});
    }
    ~Image() {
        writer.exit();
        for (const char* name : {"cmd", "ops", "data"}) std::remove(path(name).c_str());
        std::remove(dir.c_str());
    }
    std::string path(const char* name) const { return dir + "/" + name; }
    const native::NativeWriter& writer;
};

// The address manager's four ends, advanced by every report as the manager does; the
// reports are kept.
struct Book final : AddressBook {
    AreaEnds at;
    int64_t free_block = -1;
    std::vector<SizeRequest> reports;
    AreaEnds ends() override { return at; }
    int64_t common_free_block(int64_t) override { return free_block; }
    void assign(const SizeRequest& r) override {
        reports.push_back(r);
        at.cpu_in += r.cpu_in_size;
        at.cpu_out += r.cpu_out_size;
        at.npu += r.npu_size;
        if (r.cpu_common_size > 0) {
            const int64_t start = r.cpu_common_offs.value_or(-1);
            at.cpu_common = std::max(at.cpu_common, (start >= 0 ? start : at.cpu_common) + r.cpu_common_size);
        }
    }
};

}  // namespace npu::firstgen::testing

// The native library stand-in opened as a shared object, and one image written through it
// in a directory of its own, for the tests of the writes over the native writer.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "firstgen/native_cmdlib/native_writer.hpp"

namespace npu::native {

inline const NativeWriter& standin() {
    static const Library* library = new Library(NPU_NATIVE_STANDIN);
    static const NativeWriter* writer = new NativeWriter(*library);
    return *writer;
}

// One image in a directory of its own, started and ended through the writer.
struct StandinImage {
    std::string dir;
    const NativeWriter& writer;
    explicit StandinImage(const NativeWriter& w) : writer(w) {
        char pattern[] = "/tmp/npu_writer_XXXXXX";
        dir = mkdtemp(pattern);
        writer.init(path("cmd"), path("ops"), path("data"), CmdConfig{});
    }
    ~StandinImage() {
        writer.exit();
        for (const char* name : {"cmd", "ops", "data"}) std::remove(path(name).c_str());
        std::remove(dir.c_str());
    }
    std::string path(const char* name) const { return dir + "/" + name; }
};

}  // namespace npu::native

#include "library.hpp"

#include <dlfcn.h>

#include "common/errors.hpp"

namespace npu::native {

Library::Library(const std::string& path) : path_(path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        fail_os(why ? why : (path + ": cannot open shared object file"));
    }
}

void* Library::symbol(const char* name) const {
    dlerror();
    void* address = dlsym(handle_, name);
    if (!address) {
        const char* why = dlerror();
        fail_attribute(why ? std::string(why) : path_ + ": undefined symbol: " + name);
    }
    return address;
}

}  // namespace npu::native

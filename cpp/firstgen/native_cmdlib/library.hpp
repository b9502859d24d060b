// Opening the native command library and looking up its symbols.
#pragma once

#include <string>

namespace npu::native {

// An opened shared library. It stays open until the process ends.
class Library {
public:
    explicit Library(const std::string& path);  // fails with the loader's message
    const std::string& path() const { return path_; }
    void* symbol(const char* name) const;       // fails with the loader's message, naming the symbol

private:
    std::string path_;
    void* handle_ = nullptr;
};

}  // namespace npu::native

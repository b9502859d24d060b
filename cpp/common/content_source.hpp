// Contents left where they lie in the model file and read when a reader wants them. A
// weight's bytes are needed twice in a compile, by its layout and (for the small ones) by
// the load's constant arithmetic; between the file's read and those readers nothing looks
// at them, so holding them in memory from the read on would make the compile's peak the
// model's whole weight bytes on top of everything else. A content read this way is read
// anew by each reader that asks and lives as long as that reader's view; a reader that
// adopts it (a constant's value) reads it once, when first used, and shares that reading
// with its copies. Each reading is checked against the digest of the bytes the compile
// first read, so a model file changed in the middle of a compile is an error, never
// another model's weights. Plain C++ (POSIX descriptors).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/errors.hpp"

namespace npu::contents {

// A 64-bit digest of `size` bytes, to tell the bytes of a reading from those of the first
// read (not a defence against a file crafted to collide: the compile's inputs are its
// user's own).
inline uint64_t content_digest(const char* data, std::size_t size) {
    constexpr uint64_t K0 = 0x9e3779b97f4a7c15ull, K1 = 0xbf58476d1ce4e5b9ull, K2 = 0x94d049bb133111ebull;
    auto mix = [](uint64_t x) {
        x = (x ^ (x >> 30)) * K1;
        x = (x ^ (x >> 27)) * K2;
        return x ^ (x >> 31);
    };
    uint64_t h = K0 ^ (size * K1), g = K2;
    std::size_t i = 0;
    for (; i + 16 <= size; i += 16) {
        uint64_t a, b;
        std::memcpy(&a, data + i, 8);
        std::memcpy(&b, data + i + 8, 8);
        h = (h ^ a) * K1;
        g = (g ^ b) * K2;
        h = (h << 29) | (h >> 35);
        g = (g << 31) | (g >> 33);
    }
    for (; i < size; ++i) h = (h ^ static_cast<unsigned char>(data[i])) * K0;
    return mix(h ^ mix(g));
}

// The bytes of a content in memory: `size` bytes at `data`, alive as long as `keeper` is.
struct Bytes {
    std::shared_ptr<const void> keeper;
    const char* data = nullptr;
    std::size_t size = 0;
};

// Where the bytes of a content not held in memory are read from.
class ContentSource {
public:
    virtual ~ContentSource() = default;
    // A new reading of the bytes (aligned for any element type), or an exception that says
    // why there is none.
    virtual Bytes read() const = 0;
    virtual std::size_t size() const = 0;
};

// A file kept open for the readings of its contents: the descriptor of the compile's own
// read, so a file replaced under its name meanwhile is still the one read.
class OpenFile {
public:
    // Takes a duplicate of `fd`; `path` names the file in messages.
    OpenFile(int fd, std::string path) : path_(std::move(path)) {
        fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (fd_ < 0) fail_os("[ERROR] cannot keep " + path_ + " open: " + std::strerror(errno));
    }
    ~OpenFile() { ::close(fd_); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    // `size` bytes at `offset` into `out`; false when the file no longer holds them.
    bool read_at(char* out, std::size_t size, uint64_t offset) const {
        std::size_t got = 0;
        while (got < size) {
            const ssize_t k = ::pread(fd_, out + got, size - got, static_cast<off_t>(offset + got));
            if (k == 0) return false;
            if (k < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            got += static_cast<std::size_t>(k);
        }
        return true;
    }
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

// `size` bytes at `offset` of an open file, whose digest the first read gave.
class FileRange : public ContentSource {
public:
    FileRange(std::shared_ptr<const OpenFile> file, uint64_t offset, std::size_t size, uint64_t digest)
        : file_(std::move(file)), offset_(offset), size_(size), digest_(digest) {}

    Bytes read() const override {
        auto buffer = std::make_shared<std::string>(size_, '\0');
        if (!file_->read_at(&(*buffer)[0], size_, offset_) || content_digest(buffer->data(), size_) != digest_)
            fail_value("[ERROR] " + file_->path() + " changed while it was compiled: its contents at byte " +
                       std::to_string(offset_) + " are not those read first");
        return Bytes{buffer, buffer->data(), size_};
    }
    std::size_t size() const override { return size_; }

private:
    std::shared_ptr<const OpenFile> file_;
    uint64_t offset_;
    std::size_t size_;
    uint64_t digest_;
};

// The bytes of a source read once, when first wanted, and kept as long as this is; shared
// by the copies of a value that adopted them. Safe to read from several threads.
class DeferredBytes {
public:
    explicit DeferredBytes(std::shared_ptr<const ContentSource> source) : source_(std::move(source)) {}

    const char* data() const {
        std::call_once(once_, [this] { bytes_ = source_->read(); });
        return bytes_.data;
    }
    std::size_t size() const { return source_->size(); }

private:
    std::shared_ptr<const ContentSource> source_;
    mutable std::once_flag once_;
    mutable Bytes bytes_;
};

}  // namespace npu::contents

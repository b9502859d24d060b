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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/errors.hpp"

namespace npu::contents {

// A 64-bit digest of a content's bytes, taken in pieces of any size, to tell the bytes of a
// reading from those of the first read (not a defence against a file crafted to collide:
// the compile's inputs are its user's own). The content's size is part of it.
class Digest {
public:
    explicit Digest(std::size_t size) : h_(K0 ^ (size * K1)) {}

    void update(const char* data, std::size_t n) {
        if (pending_) {  // finish the block the last piece began
            const std::size_t k = std::min(n, BLOCK - pending_);
            std::memcpy(block_ + pending_, data, k);
            pending_ += k;
            data += k;
            n -= k;
            if (pending_ < BLOCK) return;
            take(block_);
            pending_ = 0;
        }
        for (; n >= BLOCK; data += BLOCK, n -= BLOCK) take(data);
        std::memcpy(block_, data, n);
        pending_ = n;
    }
    uint64_t value() const {
        uint64_t h = h_;
        for (std::size_t i = 0; i < pending_; ++i) h = (h ^ static_cast<unsigned char>(block_[i])) * K0;
        return mix(h ^ mix(g_));
    }

private:
    static constexpr uint64_t K0 = 0x9e3779b97f4a7c15ull, K1 = 0xbf58476d1ce4e5b9ull, K2 = 0x94d049bb133111ebull;
    static constexpr std::size_t BLOCK = 16;
    static uint64_t mix(uint64_t x) {
        x = (x ^ (x >> 30)) * K1;
        x = (x ^ (x >> 27)) * K2;
        return x ^ (x >> 31);
    }
    void take(const char* p) {
        uint64_t a, b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + 8, 8);
        h_ = (h_ ^ a) * K1;
        g_ = (g_ ^ b) * K2;
        h_ = (h_ << 29) | (h_ >> 35);
        g_ = (g_ << 31) | (g_ >> 33);
    }
    uint64_t h_, g_ = K2;
    char block_[BLOCK];
    std::size_t pending_ = 0;
};

inline uint64_t content_digest(const char* data, std::size_t size) {
    Digest d(size);
    d.update(data, size);
    return d.value();
}

// The bytes of a content in memory: `size` bytes at `data`, alive as long as `keeper` is.
struct Bytes {
    std::shared_ptr<const void> keeper;
    const char* data = nullptr;
    std::size_t size = 0;
};

// Where the bytes of a content not held in memory are read from: `size()` bytes, whose
// digest the first read gave. A reading is whole (`read`) or front to back in pieces
// (`PieceReader`); either is checked against the digest.
class ContentSource {
public:
    virtual ~ContentSource() = default;
    virtual std::size_t size() const = 0;
    virtual uint64_t digest() const = 0;
    // `n` bytes from `offset` into `out`, unchecked; false when the source no longer holds them.
    virtual bool read_at(uint64_t offset, char* out, std::size_t n) const = 0;
    // Why a reading is refused: the bytes are gone or not those read first.
    [[noreturn]] virtual void changed() const = 0;

    // A new reading of the whole (aligned for any element type).
    Bytes read() const {
        const std::size_t n = size();
        auto buffer = std::make_shared<std::string>(n, '\0');
        if (!read_at(0, &(*buffer)[0], n) || content_digest(buffer->data(), n) != digest()) changed();
        return Bytes{buffer, buffer->data(), n};
    }
};

// A source's bytes read front to back, a piece at a time, for a reader that wants each once
// and in order (a weight's layout reads its rows so): never more than a piece and the
// request in memory. The digest of all the pieces is checked when the last byte is read.
class PieceReader {
public:
    PieceReader(const ContentSource& source, std::size_t piece_bytes)
        : source_(source), piece_(piece_bytes), digest_(source.size()) {}

    // The next `n` bytes, valid until the next call (aligned as `n`'s multiples allow:
    // each piece starts aligned for any element type).
    const char* next(std::size_t n) {
        if (n > source_.size() - taken_) fail_index("[BUG] a piece reader is asked past the content's end");
        if (buffered_ - at_ < n) refill(n);
        const char* out = buffer_.data() + at_;
        at_ += n;
        taken_ += n;
        return out;
    }
    bool done() const { return taken_ == source_.size(); }

private:
    void refill(std::size_t n) {
        const std::size_t keep = buffered_ - at_;
        const std::size_t want = std::min(std::max(piece_, n), source_.size() - read_);
        if (buffer_.size() < keep + want) buffer_.resize(keep + want);
        std::memmove(&buffer_[0], buffer_.data() + at_, keep);
        if (!source_.read_at(read_, &buffer_[keep], want)) source_.changed();
        digest_.update(buffer_.data() + keep, want);
        read_ += want;
        at_ = 0;
        buffered_ = keep + want;
        if (read_ == source_.size() && digest_.value() != source_.digest()) source_.changed();
    }

    const ContentSource& source_;
    std::size_t piece_;
    Digest digest_;
    std::string buffer_;
    std::size_t at_ = 0, buffered_ = 0;  // the next byte handed out, the bytes in the buffer
    uint64_t read_ = 0, taken_ = 0;      // bytes read from the source, handed out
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

    std::size_t size() const override { return size_; }
    uint64_t digest() const override { return digest_; }
    bool read_at(uint64_t offset, char* out, std::size_t n) const override {
        return file_->read_at(out, n, offset_ + offset);
    }
    [[noreturn]] void changed() const override {
        fail_value("[ERROR] " + file_->path() + " changed while it was compiled: its contents at byte " +
                   std::to_string(offset_) + " are not those read first");
    }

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
        std::call_once(once_, [this] {
            bytes_ = source_->read();
            read_.store(true, std::memory_order_release);
        });
        return bytes_.data;
    }
    std::size_t size() const { return source_->size(); }
    const ContentSource& source() const { return *source_; }
    // Whether data() has read the bytes (a reader that wants them once, in order, reads the
    // source itself while they are not).
    bool read_yet() const { return read_.load(std::memory_order_acquire); }

private:
    std::shared_ptr<const ContentSource> source_;
    mutable std::once_flag once_;
    mutable Bytes bytes_;
    mutable std::atomic<bool> read_{false};
};

}  // namespace npu::contents

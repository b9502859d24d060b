/*
 * Reads a model file as plain bytes, once through random access for the archive checks and once
 * front to back for its digest, and words torch's own refusal. The three functions are independent
 * and each reader opens its own stream.
 */
#include "model_file.hpp"

#include <fstream>

#include "common/errors.hpp"
#include "common/md5.hpp"
#include "common/quoted_text.hpp"
#include "common/errors.hpp"

namespace npu::torch_driver {

void check_archive_file(const std::string& path, const Inflater& inflate, DebugRecords held) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("it cannot be read");
    in.seekg(0, std::ios::end);
    const uint64_t size = static_cast<uint64_t>(in.tellg());
    ByteReader read = [&in](uint64_t offset, size_t count) {
        std::string bytes(count, '\0');
        // A read that ran past the end leaves the stream failed, and every later seek would fail
        // too unless this is cleared.
        in.clear();
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(&bytes[0], static_cast<std::streamsize>(count));
        // Near the end of the file the result is shorter than `count`, down to empty, so the
        // caller can tell by its size.
        bytes.resize(static_cast<size_t>(in.gcount()));
        return bytes;
    };
    check_archive(size, read, inflate, held);
}

std::string torch_reason(const std::string& why) {
    const char* what = "torch cannot load it";
    // The archive words are tested first, so a reason that mentions both a zip archive and a
    // pickle counts as a damaged archive.
    if (why.find("PytorchStreamReader") != std::string::npos || why.find("zip archive") != std::string::npos)
        what = "a damaged zip archive";
    else if (why.find("npickl") != std::string::npos || why.find("pickle") != std::string::npos)
        what = "an unsupported pickle";
    const std::string reason = first_line_quoted(why);
    // some of torch's refusals carry no words at all; an empty quote would tell the user less
    if (reason == "\"\"") return std::string(what) + " and gives no reason";
    return std::string(what) + ": torch says " + reason;
}

std::string file_md5(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CompileExit("[ERROR] " + escaped(path, '\n') + " cannot be read for its digest");
    Md5 digest;
    std::string block(1 << 20, '\0');
    while (in) {
        in.read(&block[0], static_cast<std::streamsize>(block.size()));
        const std::streamsize got = in.gcount();
        // The last, partly filled block fails the read yet still has bytes to hash: 2.5 MiB is two
        // full blocks and one half.
        if (got > 0) digest.update(block.data(), static_cast<size_t>(got));
    }
    // Reaching the end also sets the fail state, so only bad() tells a real read error from a
    // finished file.
    if (in.bad()) throw CompileExit("[ERROR] " + escaped(path, '\n') + " cannot be read for its digest");
    return digest.hexdigest();
}

}  // namespace npu::torch_driver

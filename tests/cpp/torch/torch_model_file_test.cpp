// The model file of a PyTorch compile read beside torch (torch_driver/model_file): its
// digest, the reason torch's refusal gives, and the archive check of a file on disk.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/md5.hpp"
#include "test_support.hpp"
#include "common/errors.hpp"
#include "torch/torch_driver/model_file.hpp"

using namespace npu;
using namespace npu::torch_driver;

namespace {

// A directory of the test's own in the temporary directory ($TMPDIR, else /tmp), and the
// files written into it, all removed when it goes.
struct Scratch {
    std::string dir;
    // Paths recorded by written, which the destructor needs because rmdir only removes an empty
    // directory.
    std::vector<std::string> files;
    // An unset and an empty TMPDIR both fall back to /tmp. mkdtemp overwrites the six X characters
    // in place, so it needs the writable buffer of a std::string and not a literal.
    Scratch() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/npu_model_file_test_XXXXXX";
        dir = mkdtemp(pattern.data());
    }
    // The files go first, since rmdir fails on a directory that still holds something. A file put
    // there without going through written would therefore keep the directory alive.
    ~Scratch() {
        for (const std::string& file : files) std::remove(file.c_str());
        ::rmdir(dir.c_str());
    }
    // A copy would delete the directory and its files when it goes, while the other object still
    // uses them.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    // The stream is a temporary that is destroyed at the end of its statement, so the bytes are
    // flushed and the file closed before the path is returned. Binary mode keeps the bytes exactly
    // as given.
    std::string written(const std::string& name, const std::string& bytes) {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        files.push_back(path);
        return path;
    }
};

// stat succeeds for directories as well as files, and the test below relies on both.
bool exists(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

// Stands in for the inflating callback where a file must be refused before any member is unpacked.
// FAIL ends the test case; the return only satisfies the signature.
std::string no_inflation(const ArchiveMember&, const std::string&) {
    FAIL("nothing is inflated");
    return "";
}

}  // namespace

TEST_CASE("the files these tests write go with their directory") {
    std::string dir, file;
    {
        // The inner block ends the Scratch before the last two checks; the paths are copied out
        // because its own strings die with it.
        Scratch scratch;
        dir = scratch.dir;
        file = scratch.written("abc", "abc");
        CHECK(exists(file));
    }
    CHECK_FALSE(exists(file));
    CHECK_FALSE(exists(dir));
}

TEST_CASE("the model digest is the file's MD5, a block and more") {
    Scratch scratch;
    auto written = [&](const std::string& name, const std::string& bytes) { return scratch.written(name, bytes); };
    CHECK(file_md5(written("abc", "abc")) == "900150983cd24fb0d6963f7d28e17f72");
    CHECK(file_md5(written("empty", "")) == "d41d8cd98f00b204e9800998ecf8427e");
    // two blocks and a part: the MD5 of 2.5 MiB of 'a'
    const std::string big((5u << 20) / 2, 'a');
    const std::string path = written("big", big);
    Md5 whole;
    whole.update(big.data(), big.size());
    // The expected digest hashes all the bytes in a single update, so reading the file block by
    // block must neither drop nor repeat any.
    CHECK(file_md5(path) == whole.hexdigest());
    CHECK_THROWS_AS(file_md5("/nonexistent/model.pt"), CompileExit);
    CHECK_THROWS_WITH(file_md5("/nonexistent/model.pt"), "[ERROR] /nonexistent/model.pt cannot be read for its digest");
}

TEST_CASE("torch's refusal of a checked file is named for what it says is wrong") {
    // Only the first line of torch's message is quoted, so "more" after the line break is dropped.
    // An empty message gets wording of its own, and an unrecognised one is quoted without a
    // diagnosis.
    const std::pair<const char*, const char*> cases[] = {
        {"PytorchStreamReader failed reading zip archive: failed finding central directory",
         "a damaged zip archive: torch says \"PytorchStreamReader failed reading zip archive: failed finding central "
         "directory\""},
        {"Unpickler found unknown type\nmore", "an unsupported pickle: torch says \"Unpickler found unknown type\""},
        {"", "torch cannot load it and gives no reason"},
        {"something else", "torch cannot load it: torch says \"something else\""},
    };
    for (const auto& [why, reason] : cases) CHECK(torch_reason(why) == reason);
}

TEST_CASE("a model file that cannot be read or is no zip archive is refused before torch opens it") {
    CHECK_FAILS_WITH(check_archive_file("/nonexistent/model.pt", no_inflation), ErrorKind::Assertion, "it cannot be read");
    Scratch scratch;
    // Only the fact of the refusal is checked, not its kind or text. The handler catches Error
    // alone, so a FAIL raised in the callback is not mistaken for a refusal.
    bool refused = false;
    try {
        check_archive_file(scratch.written("text", "not a zip archive at all"), no_inflation);
    } catch (const Error&) {
        refused = true;
    }
    CHECK(refused);
}

// The model file of a PyTorch compile read beside torch (torch_driver/model_file): its
// digest, the reason torch's refusal gives, and the archive check of a file on disk.
#include <cstdio>
#include <fstream>

#include "common/md5.hpp"
#include "test_support.hpp"
#include "common/errors.hpp"
#include "torch/torch_driver/model_file.hpp"

using namespace npu;
using namespace npu::torch_driver;

namespace {

std::string written(const std::string& name, const std::string& bytes) {
    const std::string path = std::string(P_tmpdir) + "/npu_model_file_test_" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string no_inflation(const ArchiveMember&, const std::string&) {
    FAIL("nothing is inflated");
    return "";
}

}  // namespace

TEST_CASE("the model digest is the file's MD5, a block and more") {
    CHECK(file_md5(written("abc", "abc")) == "900150983cd24fb0d6963f7d28e17f72");
    CHECK(file_md5(written("empty", "")) == "d41d8cd98f00b204e9800998ecf8427e");
    // two blocks and a part: the MD5 of 2.5 MiB of 'a'
    const std::string big((5u << 20) / 2, 'a');
    const std::string path = written("big", big);
    Md5 whole;
    whole.update(big.data(), big.size());
    CHECK(file_md5(path) == whole.hexdigest());
    CHECK_THROWS_AS(file_md5("/nonexistent/model.pt"), CompileExit);
    CHECK_THROWS_WITH(file_md5("/nonexistent/model.pt"), "[ERROR] /nonexistent/model.pt cannot be read for its digest");
}

TEST_CASE("torch's refusal of a checked file is named for what it says is wrong") {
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
    bool refused = false;
    try {
        check_archive_file(written("text", "not a zip archive at all"), no_inflation);
    } catch (const Error&) {
        refused = true;
    }
    CHECK(refused);
}

// Temporary directories named for their process: the owner read from a name, and the
// removal of those whose process is gone, in a directory made here.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/process_directories.hpp"
#include "test_support.hpp"

using namespace npu;
namespace fs = std::filesystem;

TEST_CASE("a directory's process is read from its name of its kind alone") {
    struct Case {
        std::string name, kind;
        pid_t owner;
    };
    const std::vector<Case> cases = {
        {"npuc-d100-4242-a1b2c3", "d100", 4242},
        {"npuc-torch-7-XXXXXX", "torch", 7},
        {"npuc-torch-123456789-x", "torch", 123456789},
        {"npuc-torch-1234567890-x", "torch", 0},  // more digits than a process id has
        {"npuc-d100-4242-a1b2c3", "torch", 0},    // another kind's
        {"npuc-d100--a1b2c3", "d100", 0},
        {"npuc-d100-42", "d100", 0},              // no dash after the number
        {"npuc-d100-4x2-abc", "d100", 0},
        {"npuc-d100-+42-abc", "d100", 0},
        {"tmpab12cd", "torch", 0},
        {"npuc-d100", "d100", 0},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        CAPTURE(c.kind);
        CHECK(process_dir_owner(c.name, c.kind) == c.owner);
    }
    CHECK(process_dir_owner(process_dir_prefix("torch") + "abcdef", "torch") == getpid());
}

namespace {

// The id of a process that has ended.
pid_t ended_process() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

}  // namespace

TEST_CASE("the directories of processes that no longer run are removed, of one kind") {
    std::string pattern = (fs::temp_directory_path() / "process-dirs-XXXXXX").string();
    REQUIRE(mkdtemp(pattern.data()) != nullptr);
    const fs::path temp = pattern;
    const std::string gone = std::to_string(ended_process());
    const std::string parent = std::to_string(getppid());
    const std::vector<std::string> made = {
        "npuc-torch-" + gone + "-aaaaaa",   // removed, with what it holds
        "npuc-d100-" + gone + "-bbbbbb",    // another kind's
        "npuc-torch-" + parent + "-cccccc",  // of a running process
        process_dir_prefix("torch") + "dddddd",  // this process's own
        "npuc-torch-x-eeeeee",
    };
    for (const std::string& name : made) fs::create_directory(temp / name);
    std::ofstream(temp / made[0] / "temp_script_module.pth") << "left by a kill";
    // a file and a link of the pattern's name stay: only directories are the compiler's
    std::ofstream(temp / ("npuc-torch-" + gone + "-ffffff")) << "a file";
    fs::create_directory_symlink(temp / made[2], temp / ("npuc-torch-" + gone + "-gggggg"));

    remove_stale_process_dirs(temp.string(), "torch");
    std::set<std::string> expected(made.begin() + 1, made.end());
    expected.insert("npuc-torch-" + gone + "-ffffff");
    expected.insert("npuc-torch-" + gone + "-gggggg");
    CHECK(names_in(temp) == expected);
    CHECK(fs::exists(temp / made[2]));  // the link's target too

    remove_stale_process_dirs(temp.string(), "d100");
    expected.erase(made[1]);
    CHECK(names_in(temp) == expected);
    remove_stale_process_dirs((temp / "missing").string(), "torch");  // a directory that is not there: nothing
    fs::remove_all(temp);
}

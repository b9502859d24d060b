// The checks a TorchScript file passes before torch opens it. torch reads the zip archive,
// parses the `code/` members with a recursive parser and unpickles the `.pkl` members; a
// hostile file can make each of them exhaust the stack or the memory of the compiler's
// process. These checks read the archive's directory, scan the code and walk the pickles'
// opcodes, each in one linear pass that executes nothing, and refuse what no model this
// compiler can place holds. Plain C++; the bytes come through a reader the caller gives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "code_check.hpp"
#include "ir/tensor_decode.hpp"
#include "pickle_check.hpp"

namespace npu::torch_driver {

// Any member but tensor storage (code, pickles, records), and any compressed member: torch
// writes tensors uncompressed, and its records of the largest placeable model stay far below.
constexpr uint64_t MAX_RECORD_BYTES = uint64_t{64} << 20;
// The whole archive: every tensor of a placeable model, even as float64 (four times its
// 16-bit size on the NPU's address space), and the records beside.
constexpr uint64_t MAX_ARCHIVE_BYTES = 4 * uint64_t(ir::tensor::MAX_TENSOR_BYTES) + MAX_RECORD_BYTES;

struct ArchiveMember {
    std::string name;          // as the central directory gives it
    uint64_t header_offset = 0;  // its local header in the file
    uint64_t data_offset = 0;  // first byte of its stored data in the file
    uint64_t stored_size = 0;  // bytes it takes in the file
    uint64_t size = 0;         // bytes once inflated
    bool deflated = false;
};

// `count` bytes of the file from `offset`; fewer where the file ends.
using ByteReader = std::function<std::string(uint64_t offset, size_t count)>;

// The members of the zip archive of `file_size` bytes, from its central directory and each
// member's local header. Fails (npu::fail, the reason without a prefix) on a file that is
// no zip archive, a directory or header that disagrees with itself, a member outside the
// archive's one root folder, a name given twice (in any letter case), stored data that leaves the file or overlaps another's, and
// sizes beyond the bounds above.
std::vector<ArchiveMember> archive_members(uint64_t file_size, const ByteReader& read);

// Every test of a member's name below, and the refusal of a name given twice, read the
// name as torch's zip reader matches it (folded_name, pickle_check.hpp).
// Members torch parses: code ("<root>/code/....py") and pickles ("....pkl", "....debug_pkl").
bool is_code_member(const std::string& name);
bool is_pickle_member(const std::string& name);

// What a deflated member holds, inflated: the caller's inflater, which fails on data that
// does not inflate to exactly the member's declared size.
using Inflater = std::function<std::string(const ArchiveMember& member, const std::string& stored)>;

// Every check above on the archive of `file_size` bytes, and across its members: each
// storage a pickle's persistent id declares ("<pickle without .pkl>/<key>") is a member,
// stored, not deflated, and holds the bytes its tensors reach. The records of
// "traced_inputs.pkl", which torch writes without their data and never loads as tensors,
// need only be there. Fails naming the member. Code members' debug records are held as
// far as `held` says (pickle_check.hpp).
void check_archive(uint64_t file_size, const ByteReader& read, const Inflater& inflate,
                   DebugRecords held = DebugRecords::indices);

// The first non-empty line of a message from elsewhere, trimmed, control characters and
// the quote escaped, cut at 200 characters.
std::string first_line_quoted(const std::string& text);

}  // namespace npu::torch_driver

// The walk of a TorchScript archive's pickles before torch unpickles them. It follows the
// pickle machine's stack with symbolic values and executes nothing: every global a pickle
// names, by whichever opcode, must be one torch's TorchScript reader resolves itself, and
// every tensor storage the pickle declares is listed with the bytes its uses reach, so the
// archive check can hold the storage records against them. Plain C++.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/quoted_text.hpp"

namespace npu::torch_driver {

// A member's name in a refusal, and a size.
inline std::string quoted(const std::string& name) { return "'" + escaped(name, '\'') + "'"; }
inline std::string bytes_text(uint64_t n) { return std::to_string(n) + " bytes"; }

// Nested MARKs a pickle may hold open, and the containers and objects it may make: torch
// frees what it unpickled recursively and overflows the stack on lists nested about a
// million deep; a model's records hold a few per module and tensor.
constexpr int MAX_PICKLE_MARKS = 10000;
constexpr uint64_t MAX_PICKLE_CONTAINERS = 100000;
// Values on the pickle machine's stack at once, and memo entries: a model's records keep a
// few per tensor; the bounds keep the walk's (and torch's) memory small on any pickle.
constexpr uint64_t MAX_PICKLE_STACK = 1000000;
constexpr uint64_t MAX_PICKLE_MEMO = 2000000;

// A storage that a persistent id declares: its record's key (the record is the member
// "<pickle's name without .pkl>/<key>") and the bytes its uses reach: the storage's own
// elements, and each tensor's storage offset plus its strided extent, in elements of the
// storage's type. UINT64_MAX stands for more than 64 bits hold.
struct StorageUse {
    std::string key;
    uint64_t bytes = 0;
    uint64_t at = 0;  // the byte of the pickle that declares it
};

// How far a code member's debug record is held to what torch writes. `indices`: what
// torch's reader takes unchecked when it first reads the record (each tuple's entries by
// position, the string table by the numbers it finds), past which it reads memory it
// does not hold. `kinds` too: the kind and count of every entry it reads, which torch
// refuses in its own internal words when it reads them (a list for a tuple). torch reads
// the record only to save the module or to name a node's place, so a compile that does
// neither compiles a file whose debug record torch could not read; a compile that takes
// the graph optimiser's rewritten module holds the file's records to `kinds`, refusing
// what a save of that module would have refused.
enum class DebugRecords { indices, kinds };

// The pickle globals a TorchScript archive holds: the model's own classes (`__torch__`),
// torch's tensor and storage rebuilders, typed-container tags, and OrderedDict.
bool is_torchscript_global(const std::string& module, const std::string& name);
// Whether the pickle `member` may name a global: a code member's debug record (".debug_pkl")
// only torch's typed-list builders, the traced inputs' record ("traced_inputs.pkl") only
// those and the tensor and storage rebuilders and OrderedDict (torch reads neither through
// the model's classes, so a `__torch__` name there is no class of the model); any other
// pickle every TorchScript global.
bool is_record_global(const std::string& member, const std::string& module, const std::string& name);
// A member's name as torch's zip reader matches it: it finds a member by its name in any
// letter case ("m/CODE/x.PY" is read as "m/code/x.py", "m/x.DEBUG_PKL" as a debug record),
// so a member's kind is told from its name so folded (ASCII letters lowered).
std::string folded_name(std::string name);
// What `member` is, in a refusal's words: "a code member's debug record", ...
std::string record_kind(const std::string& member);

// Walks the opcodes of a pickle without executing any; fails, naming the member and the
// byte, on an opcode or protocol the format does not have, a global outside
// is_torchscript_global or is_record_global (named by GLOBAL, STACK_GLOBAL, INST or the
// extension registry),
// a declared length beyond the member's end, a memo index out of sequence or never
// written, an opcode that finds too few values, MARKs nested beyond MAX_PICKLE_MARKS,
// more than MAX_PICKLE_CONTAINERS containers and objects or MAX_PICKLE_STACK values, a
// persistent id or tensor rebuild that is not as torch writes it (a storage tuple, an
// offset, tuples of sizes and strides, none negative), or no STOP; a code member's debug
// record whose tuples are shorter than torch writes (its string table's form among them),
// or whose source ranges index past their string table (torch's reader indexes with them
// unchecked); held to DebugRecords::kinds, one of another kind or count. Gives every
// storage a persistent id declares, one entry per persistent id.
std::vector<StorageUse> check_pickle(const std::string& member, std::string_view bytes,
                                     DebugRecords held = DebugRecords::indices);

}  // namespace npu::torch_driver

// The stand-in library's one image: the NPU area with its commands, the operator
// records and the initial data, and the series-fit sets delivered since Init.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "firstgen/native_cmdlib/native_api.hpp"
#include "image_format.hpp"

namespace npu::native_image {

using native::CmdConfig;
using native::CmdContent;
using native::Element;

// A refusal inside the library: the entry point answers its status and writes nothing.
struct Refusal {
    Status status;
};

inline void require(bool condition, Status status) {
    if (!condition) throw Refusal{status};
}

template <class T>
T& deref(T* pointer) {
    require(pointer != nullptr, STATUS_BAD_ARGUMENT);
    return *pointer;
}

// Runs an entry point's body; a refusal becomes its status.
template <class Body>
int32_t guarded(Body&& body) {
    try {
        return body();
    } catch (const Refusal& r) {
        return r.status;
    } catch (const std::bad_alloc&) {
        return STATUS_OUT_OF_AREA;
    }
}

// Inline data: 16-bit elements two to a word, the last word padded with zero; each
// word goes to `put` in order.
template <class Put>
void pack_elements(const Element* values, int64_t count, Put&& put) {
    for (int64_t i = 0; i + 1 < count; i += 2) put(static_cast<uint32_t>(values[i]) | (uint32_t{values[i + 1]} << 16));
    if (count % 2 == 1) put(static_cast<uint32_t>(values[count - 1]));
}

// Words appended in order into chunks of a fixed capacity: growing never moves or
// copies what is held (no doubling peak), and the words go to their file chunk by chunk.
class WordChunks {
public:
    static constexpr size_t CHUNK_WORDS = size_t{1} << 18;

    void push(uint32_t w) {
        if (chunks_.empty() || chunks_.back().size() == CHUNK_WORDS) {
            chunks_.emplace_back();
            chunks_.back().reserve(CHUNK_WORDS);
        }
        chunks_.back().push_back(w);
    }
    // Writes every word in order; false when a write fails.
    bool write(FILE* f) const;

private:
    std::vector<std::vector<uint32_t>> chunks_;
};

// The words of one command after its header and next words, built in call order.
class CommandWords {
public:
    void word(uint32_t w) { words_.push_back(w); }
    void int_word(int64_t v) { words_.push_back(static_cast<uint32_t>(static_cast<int32_t>(v))); }
    void float_word(float f);
    void vector(const native::CmdVector& v);
    void matrix(const native::CmdMatrix& m);
    void array4d(const native::CmdArray4D& a);
    void tensor(const native::CmdTensor& t);
    void ints(const int32_t* values, int count);
    // Inline data: 16-bit elements two to a word, the last word padded with zero.
    void elements(const Element* values, int64_t count);
    void bytes(const uint8_t* values, int64_t count);
    const std::vector<uint32_t>& words() const { return words_; }

private:
    std::vector<uint32_t> words_;
};

// Where an operator record's parts lie in the record area, as word indexes.
struct RecordSpan {
    int64_t begin, slots, slots_end, attr, attr_end;
};

struct FitSet {
    Element span[native::MACLARIN_SPAN_LEN];
    float p_value[native::MACLARIN_PARA_LEN * 3];
    int32_t rank;
};

class Image {
public:
    Image(std::string cmd_path, std::string ops_path, std::string data_path, const CmdConfig& config);

    // Writes a command at the content's offset and leaves that offset in the tail.
    int32_t place(Kind kind, CmdContent* content, const CommandWords& body);
    int32_t place_block(Kind kind, CmdContent* content, const CommandWords& body, int64_t bytes);
    void set_next(int32_t command_offset, int32_t next_offset);

    native::VacancyInfo write_record(const native::CmdCommonOp& op);
    std::optional<native::VacancyInfo> last_record() const { return last_record_; }
    void fill(const native::VacancyData& data);

    void add_constant(const native::CmdVector& constant);

    bool holds(int32_t type_id, float index) const;
    // The set a fit command uses: the record's own, or the held one for zero arrays.
    FitSet fit_for(const native::MaclaurinPara& para) const;
    void hold(const native::MaclaurinPara& para, const FitSet& set);

    int32_t flush() const;
    int32_t npu_size() const { return static_cast<int32_t>(npu_.size()); }

private:
    std::string cmd_path_, ops_path_, data_path_;
    CmdConfig config_;
    std::vector<uint8_t> npu_;
    std::map<int64_t, int64_t> blocks_;  // start -> end of everything written in the NPU area
    // the blocks' starts, for the link of a block's command: a lookup in `blocks_` walks a
    // tree whose nodes lie apart, one cache miss a level once the image has thousands
    std::unordered_set<int64_t> block_starts_;
    std::vector<uint32_t> records_;
    std::vector<RecordSpan> spans_;
    std::optional<native::VacancyInfo> last_record_;
    WordChunks data_;
    std::map<std::pair<uint32_t, int64_t>, int64_t> constants_;  // (address type, start) -> end
    std::map<std::pair<int32_t, uint32_t>, FitSet> fits_;        // (type id, index bits) -> set
};

// The image Init started, or a refusal when there is none.
Image& current_image();
std::optional<Image>& image_slot();

}  // namespace npu::native_image

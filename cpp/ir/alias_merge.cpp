// Folding aliases into the operators whose tensors they hold, in the dependency maps.
//
// A merge edits the lists of the operators around the alias: each list that named the
// alias names its target instead, at the same place, and the target's own lists take the
// alias's entries at their ends. Found by scanning, the entry to edit costs the length of
// the list, so an operator read by thousands of aliases made their merges quadratic. A
// batch of merges therefore indexes every long list it edits once (where each operator's
// entries are), and an entry it takes out stays an empty link until the batch ends, so the
// positions it indexed hold; the lists come out exactly as merges done one by one leave them.
#include <algorithm>

#include "compile_graph.hpp"

namespace npu::ir {
namespace {

// The lists of one map that a batch of merges edits; with `index_long` false (a single
// merge, for which an index would cost more than one scan) every list is scanned.
class BatchLists {
public:
    BatchLists(OpListMap& map, bool index_long) : map_(map), index_long_(index_long) {}
    BatchLists(const BatchLists&) = delete;
    BatchLists& operator=(const BatchLists&) = delete;
    // Drops the empty links the batch left.
    ~BatchLists() {
        indexed_.for_each([this](const Operator* key, const Index& index) {
            if (std::vector<OpRef>* list = map_.find(*key); list && index.live != list->size())
                list->erase(std::remove_if(list->begin(), list->end(), [](const OpRef& op) { return !op; }), list->end());
        });
    }

    // The entries of `key`'s list (none when it has no list).
    std::vector<OpRef> entries(const Operator& key) {
        std::vector<OpRef> out;
        if (const std::vector<OpRef>* list = map_.find(key))
            for (const OpRef& op : *list)
                if (op) out.push_back(op);
        return out;
    }
    size_t count(const Operator& key) {
        std::vector<OpRef>* list = map_.find(key);
        if (!list) return 0;
        const Index* index = indexed(key, *list);
        return index ? index->live : list->size();
    }
    bool contains(const Operator& key, const Operator& op) {
        std::vector<OpRef>* list = map_.find(key);
        if (!list) return false;
        if (Index* index = indexed(key, *list)) return index->first(op) != NONE;
        return std::find(list->begin(), list->end(), &op) != list->end();
    }
    // Points the first entry naming `old_op` at `replacement`; false when none does.
    bool replace_first(const Operator& key, const Operator& old_op, Operator& replacement) {
        std::vector<OpRef>* list = map_.find(key);
        if (!list) return false;
        const size_t at = take_first(key, *list, old_op);
        if (at == NONE) return false;
        (*list)[at] = OpRef(&replacement);
        if (Index* index = indexed(key, *list)) index->insert(replacement, at);
        return true;
    }
    // Takes the first entry naming `op` out; false when none does.
    bool remove_first(const Operator& key, const Operator& op) {
        std::vector<OpRef>* list = map_.find(key);
        if (!list) return false;
        const size_t at = take_first(key, *list, op);
        if (at == NONE) return false;
        if (Index* index = indexed(key, *list)) {
            (*list)[at].reset();
            --index->live;
        } else {
            list->erase(list->begin() + static_cast<std::ptrdiff_t>(at));
        }
        return true;
    }
    // Appends `items` to `key`'s list, made when `key` has none.
    void append(Operator& key, const std::vector<OpRef>& items) {
        std::vector<OpRef>& list = map_.at(key);
        Index* index = indexed(key, list);
        for (const OpRef& op : items) {
            if (index) {
                index->insert(*op, list.size());
                ++index->live;
            }
            list.push_back(op);
        }
    }
    void erase(const Operator& key) {
        indexed_.erase(&key);
        map_.erase(key);
    }

private:
    static constexpr size_t NONE = static_cast<size_t>(-1);
    // Lists this long or shorter are scanned; longer ones are indexed.
    static constexpr size_t SCANNED = 16;

    // The positions of one operator's entries in a list, ascending: the first apart, as
    // most operators have one entry in a list.
    struct Positions {
        size_t first = NONE;
        std::vector<size_t> rest;
        void insert(size_t at) {
            if (first == NONE) {
                first = at;
                return;
            }
            if (at < first) std::swap(at, first);
            rest.insert(std::lower_bound(rest.begin(), rest.end(), at), at);
        }
        size_t take_first() {
            const size_t at = first;
            if (rest.empty()) {
                first = NONE;
            } else {
                first = rest.front();
                rest.erase(rest.begin());
            }
            return at;
        }
    };
    // Where each operator's entries are in one list, and how many entries live.
    struct Index {
        PointerMap<const Operator, Positions> positions;
        size_t live = 0;
        size_t first(const Operator& op) const {
            const Positions* at = positions.find(&op);
            return at ? at->first : NONE;
        }
        void insert(const Operator& op, size_t at) { positions.insert(&op).first->insert(at); }
    };

    // The index of `key`'s list, made when the list has grown long; null for a short list.
    Index* indexed(const Operator& key, const std::vector<OpRef>& list) {
        if (Index* index = indexed_.find(&key)) return index;
        if (!index_long_ || list.size() <= SCANNED) return nullptr;
        Index& index = *indexed_.insert(&key).first;
        index.positions.reserve(list.size());
        for (size_t i = 0; i < list.size(); ++i) index.insert(*list[i], i);
        index.live = list.size();
        return &index;
    }
    // The position of the first entry naming `op`, no longer indexed as `op`'s; NONE when none.
    size_t take_first(const Operator& key, std::vector<OpRef>& list, const Operator& op) {
        if (Index* index = indexed(key, list)) {
            Positions* at = index->positions.find(&op);
            return at ? at->take_first() : NONE;
        }
        auto it = std::find(list.begin(), list.end(), &op);
        return it == list.end() ? NONE : static_cast<size_t>(it - list.begin());
    }

    OpListMap& map_;
    const bool index_long_;
    PointerMap<const Operator, Index> indexed_;
};

}  // namespace

void CompileGraph::merge(Operator& dst, Operator& src) { merge_all({{&dst, &src}}); }

void CompileGraph::merge_all(const std::vector<std::pair<Operator*, Operator*>>& merges) {
    const bool index_long = merges.size() > 1;
    BatchLists deps(deps_, index_long), readers(readers_, index_long);
    for (const auto& [target, alias] : merges) {
        Operator& dst = *target;
        Operator& src = *alias;
        // An alias is merged into the operator it reads, after every alias between them.
        if (deps.count(src) == 0)
            fail("[BUG] merge_op: " + src.name_ + " reads nothing, so it can't be merged into " + dst.name_);
        if (!deps.contains(src, dst))
            fail("[BUG] merge_op: " + src.name_ + " does not read " + dst.name_ + ", so it can't be merged into it");
        if (readers.count(src) == 0)
            fail("[BUG] merge_op: " + src.name_ + " has no reader, so it can't be merged into " + dst.name_);
        const std::vector<OpRef> src_deps = deps.entries(src), src_readers = readers.entries(src);
        for (const OpRef& op : src_deps)
            if (readers.count(*op) == 0)
                fail("[BUG] merge_op: " + src.name_ + " reads " + op->name_ + ", which has no reader list");
        for (const OpRef& op : src_readers)
            if (deps.count(*op) == 0)
                fail("[BUG] merge_op: " + op->name_ + " reads " + src.name_ + ", but has no dependency list");

        // dst takes over src's dependencies, and they name dst as their reader
        deps.append(dst, src_deps);
        for (const OpRef& op : src_deps) readers.replace_first(*op, src, dst);
        // dst takes over src's readers, and they name dst as what they read
        readers.append(dst, src_readers);
        for (const OpRef& op : src_readers) deps.replace_first(*op, src, dst);
        // src is gone
        deps.erase(src);
        readers.erase(src);
        // the self-references made out of src's read of dst go
        if (!deps.remove_first(dst, dst) || !readers.remove_first(dst, dst))
            fail("[BUG] merge_op: dependency maps of " + dst.name_ + " are inconsistent");
    }
}

}  // namespace npu::ir

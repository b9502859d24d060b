/*
 * Keeps the operators of one compile in running order, with the reference chains of those that
 * alias another's tensor and the maps of who reads whom. An edit of the order changes the list,
 * the membership set and the stamp together. Chains are runs of links that aliases share, so a new
 * alias costs one link and a replacement remakes links only up to the place it changes. Operators
 * are linked and aliased first; build_dependencies then fills the maps from those links and
 * remove_unread works from the maps, so the calls have to come in that order.
 */
#include "compile_graph.hpp"

#include <algorithm>
#include <atomic>

namespace npu::ir {

namespace {

// Takes the first entry naming `op` out of `links`; false when none does.
bool remove_first(std::vector<OpRef>& links, const Operator* op) {
    auto it = std::find(links.begin(), links.end(), op);
    if (it == links.end()) return false;
    links.erase(it);
    return true;
}

// Points the first entry naming `old_op` at `replacement`; false when none does.
bool replace_first(std::vector<OpRef>& links, const Operator* old_op, Operator& replacement) {
    auto it = std::find(links.begin(), links.end(), old_op);
    if (it == links.end()) return false;
    *it = OpRef(&replacement);
    return true;
}

bool shares_value(const Operator& op) {
    return op.ref_mode == RefMode::ValueRef || op.ref_mode == RefMode::OptiValueRef;
}

}  // namespace

// ---- operators and their order ---------------------------------------------------------

CompileGraph::~CompileGraph() { release_all(); }

// Every link is dropped while every operator still lives; then the owned ones go.
void CompileGraph::release_all() {
    clear_links();
    // Owned operators may hold counted links to each other. All of them are emptied in a full pass
    // before the first one is destroyed, so no link is left naming an operator that owned_.clear()
    // has already taken.
    for (auto& op : owned_) {
        op->drop_held_links();
        op->clear_alias_target();
        op->input_links().clear();
        op->output_links().clear();
    }
    owned_.clear();
}

// One counter serves all graphs of the process, and it is atomic so that graphs on different
// threads cannot draw the same number. The increment comes first, so the first stamp is 1.
uint64_t CompileGraph::new_stamp() {
    static std::atomic<uint64_t> last{0};
    return ++last;
}

// The owned operators and the context stay, so the graph can be filled again afterwards.
void CompileGraph::clear_links() {
    order_.clear();
    in_order_.clear();
    order_edited();
    clear_chains();
    deps_.clear();
    readers_.clear();
}

Operator& CompileGraph::adopt(std::unique_ptr<Operator> op) {
    if (!op) fail("[BUG] CompileGraph::adopt: no operator");
    Operator& ref = *op;
    // make_view looks the graph up through the operator, so this has to be set before the operator
    // can become a view.
    ref.set_chain_graph(this);
    owned_.push_back(std::move(op));
    append(ref);
    return ref;
}

void CompileGraph::set_context(std::shared_ptr<const GraphContext> context) {
    context_ = std::move(context);
    for (const OpRef& op : order_) op->set_graph_context(context_);
}

void CompileGraph::append(Operator& op) {
    // Membership goes through in_order_, not through find(), which walks the whole order.
    if (contains(op)) fail("[BUG] " + op.name_ + " is already in the compile graph");
    entered(op);
    order_.emplace_back(&op);
    in_order_.insert(&op);
    order_edited();
}

size_t CompileGraph::find(const Operator& op) const {
    for (size_t i = 0; i < order_.size(); ++i)
        if (order_[i].get() == &op) return i;
    return npos;
}

size_t CompileGraph::checked_index(const Operator& op, const char* what) const {
    const size_t at = find(op);
    if (at == npos) fail("[BUG] " + std::string(what) + ": " + op.name_ + " is not in the compile graph");
    return at;
}

size_t CompileGraph::index_of(const Operator& op) const { return checked_index(op, "index_of"); }

void CompileGraph::insert_before(const Operator& anchor, Operator& op) {
    if (contains(op)) fail("[BUG] " + op.name_ + " is already in the compile graph");
    // Both checks come before the first change, so a refused call leaves the order, the set and
    // the stamp as they were.
    const size_t at = checked_index(anchor, "insert_before");
    entered(op);
    order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(at), OpRef(&op));
    in_order_.insert(&op);
    order_edited();
}

void CompileGraph::insert_after(const Operator& anchor, Operator& op) {
    if (contains(op)) fail("[BUG] " + op.name_ + " is already in the compile graph");
    const size_t at = checked_index(anchor, "insert_after");
    entered(op);
    // Behind the last operator this is the end of the list: in the order A, B an insertion after B
    // has at = 1 and goes in at position 2.
    order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(at + 1), OpRef(&op));
    in_order_.insert(&op);
    order_edited();
}

void CompileGraph::remove(const Operator& op) {
    const size_t at = checked_index(op, "remove");
    order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(at));
    in_order_.erase(&op);
    order_edited();
}

// The new order is built on the side, so a null or repeated operator leaves the old order in
// place. Operators in both lists gain their new link before the old one goes. The context,
// however, is handed out during the loop, also to operators ahead of one that is refused.
void CompileGraph::assign_order(const std::vector<Operator*>& ops) {
    PointerSet<const Operator> seen;
    seen.reserve(ops.size());
    std::vector<OpRef> order;
    order.reserve(ops.size());
    for (Operator* op : ops) {
        if (!op) fail("[BUG] CompileGraph::assign_order: no operator");
        if (!seen.insert(op)) fail("[BUG] " + op->name_ + " is in the order twice");
        entered(*op);
        order.emplace_back(op);
    }
    order_ = std::move(order);
    in_order_ = std::move(seen);
    order_edited();
}

void CompileGraph::remove_all(const PointerSet<const Operator>& gone) {
    // With nothing to remove the stamp stays, so holders of a copy of the order still find it
    // current.
    if (gone.empty()) return;
    // the order keeps the removed operators alive until they are out of it
    std::vector<OpRef> kept;
    kept.reserve(order_.size());
    for (OpRef& op : order_)
        if (!gone.contains(op.get())) kept.push_back(std::move(op));
        else in_order_.erase(op.get());
    order_ = std::move(kept);
    order_edited();
}

void CompileGraph::replace(Operator& old_op, Operator& replacement) {
    const size_t at = checked_index(old_op, "replace");
    if (&old_op == &replacement) return;
    if (contains(replacement)) fail("[BUG] " + replacement.name_ + " is already in the compile graph");
    entered(replacement);
    order_[at] = OpRef(&replacement);
    in_order_.erase(&old_op);
    in_order_.insert(&replacement);
    order_edited();
    // the neighbours read and feed the replacement
    for (const OpRef& producer : old_op.input_links()) replace_first(producer->output_links(), &old_op, replacement);
    // One pass renames one entry, and link() enters a pair on both sides each time it is called. A
    // consumer that reads old_op twice is therefore in its outputs twice, and both of its inputs
    // get renamed.
    for (const OpRef& consumer : old_op.output_links()) replace_first(consumer->input_links(), &old_op, replacement);
    // The replacement's own links are overwritten, not merged with these.
    replacement.input_links() = old_op.input_links();
    replacement.output_links() = old_op.output_links();
    old_op.input_links().clear();
    old_op.output_links().clear();
    replace_alias(replacement, old_op);
    // the maps name the replacement where they named the old operator
    for (OpListMap* map : {&deps_, &readers_}) {
        // Unlike the neighbours' links, where one entry is renamed per pass, every entry naming
        // old_op is renamed here at once.
        map->for_each_list([&](std::vector<OpRef>& list) {
            for (OpRef& link : list)
                if (link == &old_op) link = OpRef(&replacement);
        });
        if (std::vector<OpRef>* list = map->find(old_op)) {
            // The list is moved out before the key goes: erase() may compact the entries and at()
            // may grow them, and either would leave the pointer into the map invalid. A list the
            // replacement already had is overwritten.
            std::vector<OpRef> moved = std::move(*list);
            map->erase(old_op);
            map->at(replacement) = std::move(moved);
        }
    }
}

void CompileGraph::link(Operator& producer, Operator& consumer) {
    consumer.input_links().emplace_back(&producer);
    producer.output_links().emplace_back(&consumer);
}

// ---- alias chains ----------------------------------------------------------------------

void CompileGraph::check_alias(const Operator& op, const Operator& target) {
    if (&op == &target) fail("[BUG] " + op.name_ + " cannot alias itself");
    // A chain reaches `op` only through an operator whose target it is: without one (a
    // view registering as it is made), no walk is needed.
    if (!op.first_alias()) return;
    size_t hops = 0;
    // With B aliasing A, a call to make A alias B starts at B, steps to its target A, finds that
    // this is op and refuses.
    for (const Operator* t = &target; t; t = t->alias_target()) {
        if (t == &op) fail("[BUG] aliasing " + target.name_ + " would make the reference chain of " + op.name_ + " a cycle");
        // Ends the walk if the targets loop among themselves without ever reaching op.
        if (++hops > Operator::MAX_ALIAS_HOPS) fail("[BUG] the reference chain of " + target.name_ + " does not end");
    }
}

// ---- chain links -----------------------------------------------------------------------

ChainLink::ChainLink(Operator& o, std::shared_ptr<const ChainLink> rest)
    : op(&o), next(std::move(rest)), root(next ? next->root : &o) {}

ChainLink::~ChainLink() {
    // The links only this one holds go one by one here, not each inside the one before.
    std::shared_ptr<const ChainLink> rest = std::move(next);
    // Stops at the first link that somebody else holds too; that link and all behind it live on
    // with the other holder.
    while (rest && rest.use_count() == 1) {
        // Taking next out first leaves the link with nothing behind it, so its own destructor has
        // no run to follow when the assignment below frees it. The cast is allowed because links
        // are created as non-const objects.
        std::shared_ptr<const ChainLink> after = std::move(const_cast<ChainLink&>(*rest).next);
        rest = std::move(after);
    }
}

namespace {

ChainLinks links_of(const std::vector<OpRef>& entries) {
    ChainLinks links;
    // Built from the far end, since a link needs its rest, and through it the root, when it is
    // made. For A, B, C the link of C comes first with root C, then B and A take that root over.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) links = std::make_shared<ChainLink>(**it, links);
    return links;
}

}  // namespace

const std::vector<OpRef>& AliasChain::listed() const {
    if (!listed_current_) {
        listed_.clear();
        for (const ChainLink* l = links_.get(); l; l = l->next.get()) listed_.push_back(l->op);
        listed_current_ = true;
    }
    return listed_;
}

// The list is brought up to date first, so the edit starts from the chain as it stands. Until
// chain_edited runs, the links still give the old chain, and so do lookups such as alias_chain and
// alias_root.
std::vector<OpRef>& AliasChain::edit() {
    listed();
    edited_ = true;
    return listed_;
}

// ---- alias chains ----------------------------------------------------------------------

void CompileGraph::store_chain(Operator& op, ChainLinks links) {
    // A fresh object is made instead of refilling the old one, so a holder of the earlier chain
    // keeps its entries. With its alias set to null, later edits of that chain no longer touch
    // this operator's target.
    auto chain = std::make_shared<AliasChain>();
    chain->set_links(std::move(links));
    chain->alias = &op;
    std::shared_ptr<AliasChain>& slot = chains_.at(op);
    if (slot) slot->alias = nullptr;  // an earlier chain belongs to nobody from now on
    slot = std::move(chain);
    chain_edited(*slot);
}

void CompileGraph::add_alias(Operator& op, Operator& target) {
    check_alias(op, target);
    const std::shared_ptr<AliasChain>* farther = chains_.find(target);
    // If B aliases A and C then aliases B, C gets one new link for B in front of B's existing link
    // for A: chain B, A with root A. The new link is complete before store_chain adds a key, which
    // may move the entry that farther points to.
    store_chain(op, std::make_shared<ChainLink>(target, farther ? (*farther)->links() : nullptr));
}

void make_view(Operator& op, Operator& target, RefMode mode, int64_t offset_bytes) {
    CompileGraph* graph = op.chain_graph();
    if (!graph) fail("[BUG] " + op.name_ + " has no compile graph to keep its reference chain in");
    graph->add_alias(op, target);
    // Mode and offset are set only after add_alias has accepted the target, so a refused view
    // keeps the ones it had.
    op.ref_mode = mode;
    op.ref_addr_offset = offset_bytes;
}

void CompileGraph::set_alias_chain(Operator& op, const std::vector<Operator*>& chain) {
    // Only the front entry becomes op's target, so it is the one tested for a cycle. An empty
    // chain is stored as well: op then counts as a registered alias, but has no target and
    // alias_root gives null.
    if (!chain.empty()) check_alias(op, *chain.front());
    store_chain(op, links_of(links_to(chain)));
}

std::shared_ptr<AliasChain> CompileGraph::shared_chain(const Operator& op) const {
    const std::shared_ptr<AliasChain>* chain = chains_.find(op);
    return chain ? *chain : nullptr;
}

std::vector<Operator*> CompileGraph::alias_chain(const Operator& op) const {
    std::vector<Operator*> out;
    if (const std::shared_ptr<AliasChain>* chain = chains_.find(op))
        for (const ChainLink* l = (*chain)->links().get(); l; l = l->next.get()) out.push_back(l->op.get());
    return out;
}

void CompileGraph::chain_edited(AliasChain& chain) {
    // Only a list handed out by edit() is turned back into links. After set_links the flag is
    // clear, and the call just brings the alias's target in line.
    if (chain.edited_) {
        chain.links_ = links_of(chain.listed_);
        chain.edited_ = false;
        chain.listed_current_ = true;
    }
    // A chain that belongs to no operator any more keeps its new links but changes no target.
    if (!chain.alias) return;
    if (!chain.links()) chain.alias->clear_alias_target();
    else chain.alias->set_alias_target(chain.links()->op.get());
}

Operator* CompileGraph::alias_root(const Operator& op) const {
    const std::shared_ptr<AliasChain>* chain = chains_.find(op);
    // Each link carries the root, so no walk is needed however long the chain is.
    return chain && (*chain)->links() ? (*chain)->links()->root : nullptr;
}

Operator* CompileGraph::alias_nearest(const Operator& op) const {
    const std::shared_ptr<AliasChain>* chain = chains_.find(op);
    return chain && (*chain)->links() ? (*chain)->links()->op.get() : nullptr;
}

// For a chain C, B, A in which only B has mode ValueRef the result is B; if none of them shares a
// value it is C, the nearest. value_target gives C in both cases, as it stops only at
// OptiValueRef.
Operator* CompileGraph::shape_target(const Operator& op) const {
    const std::shared_ptr<AliasChain>* chain = chains_.find(op);
    if (!chain || !(*chain)->links()) return nullptr;
    for (const ChainLink* l = (*chain)->links().get(); l; l = l->next.get())
        if (shares_value(*l->op)) return l->op.get();
    return (*chain)->links()->op.get();
}

Operator* CompileGraph::value_target(const Operator& op) const {
    const std::shared_ptr<AliasChain>* chain = chains_.find(op);
    if (!chain || !(*chain)->links()) return nullptr;
    for (const ChainLink* l = (*chain)->links().get(); l; l = l->next.get())
        if (l->op->ref_mode == RefMode::OptiValueRef) return l->op.get();
    return (*chain)->links()->op.get();
}

std::vector<Operator*> CompileGraph::aliases_through(const Operator& target) const {
    // Whether the chain from a link on holds `target`, known once per link: chains that
    // share links are walked to the first link an earlier walk settled.
    PointerMap<const ChainLink, bool> holds;
    std::vector<const ChainLink*> walked;
    std::vector<Operator*> out;
    for (const auto& entry : chains_.entries()) {
        walked.clear();
        bool found = false;
        for (const ChainLink* l = entry.second->links().get(); l; l = l->next.get()) {
            // If B's chain is A and C's is B, A, the two share the link of A. Asked for A, the
            // walk for B settles that link as true, and the walk for C ends there after looking at
            // its own link only.
            if (const bool* known = holds.find(l)) {
                found = *known;
                break;
            }
            walked.push_back(l);
            if (l->op == &target) {
                found = true;
                break;
            }
        }
        // Every link walked leads to the place where the walk ended, so the one answer holds for
        // all of them, the link that names target included.
        for (const ChainLink* l : walked) holds.assign(l, found);
        if (found) out.push_back(entry.first.get());
    }
    return out;
}

int64_t CompileGraph::value_alias_count(const Operator& target) const {
    int64_t count = 0;
    for (Operator* alias : aliases_through(target))
        if (shares_value(*alias)) ++count;
    return count;
}

void CompileGraph::replace_alias(Operator& replacement, Operator& old_op) {
    if (&replacement == &old_op) return;
    // The first entry naming `old_op` in every chain. What that makes of the chain from a
    // link on is the same for every chain that reaches the link before naming `old_op`,
    // so each link is rewritten once: its operator if it names `old_op`, else in front of
    // the rewritten rest; a rest without `old_op` stays shared.
    PointerMap<const ChainLink, ChainLinks> rewritten;  // null: the chain from the link stays
    // Returns head itself when the chain does not name old_op. When A is replaced by R in the
    // chain B, A, the link of B goes on the path, the link of A becomes one for R, and B is remade
    // in front of it. Another alias sharing the link of A gets the very same new link, so sharing
    // survives the replacement.
    auto rewrite = [&](const ChainLinks& head) -> ChainLinks {
        std::vector<const ChainLink*> path;
        ChainLinks result;
        bool changed = false;
        for (const ChainLinks* at = &head; *at; at = &(*at)->next) {
            const ChainLink* l = at->get();
            if (const ChainLinks* known = rewritten.find(l)) {
                changed = static_cast<bool>(*known);
                result = changed ? *known : *at;
                break;
            }
            if (l->op == &old_op) {
                // The rest behind the match is reused as it is, so a later entry naming old_op
                // would stay.
                result = std::make_shared<ChainLink>(replacement, l->next);
                rewritten.assign(l, result);
                changed = true;
                break;
            }
            path.push_back(l);
        }
        if (!changed) {
            for (const ChainLink* l : path) rewritten.assign(l, nullptr);
            return head;
        }
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            result = std::make_shared<ChainLink>(*(*it)->op, result);
            rewritten.assign(*it, result);
        }
        return result;
    };
    chains_.for_each_value([&](std::shared_ptr<AliasChain>& chain) {
        ChainLinks links = rewrite(chain->links());
        // Comparing the head pointers is enough, because an unchanged chain comes back as the same
        // head. Skipping it keeps its list current for its holders.
        if (links == chain->links()) return;
        chain->set_links(std::move(links));
        chain_edited(*chain);
    });
    std::shared_ptr<AliasChain>* own = chains_.find(old_op);
    // Without a chain of old_op to move, the replacement keeps the one it may have.
    if (!own) return;
    // Moved out before the erase, which may compact the map and make own invalid. The object
    // itself stays the same, so its holders follow it to the replacement.
    std::shared_ptr<AliasChain> moved = std::move(*own);
    chains_.erase(old_op);
    old_op.clear_alias_target();
    std::shared_ptr<AliasChain>& slot = chains_.at(replacement);  // an earlier key keeps its place
    if (slot) slot->alias = nullptr;
    slot = std::move(moved);
    slot->alias = &replacement;
    chain_edited(*slot);
}

std::vector<Operator*> CompileGraph::aliases() const {
    std::vector<Operator*> out;
    // entries() drops the slots of erased keys before it returns, so no null key turns up here.
    for (const auto& entry : chains_.entries()) out.push_back(entry.first.get());
    return out;
}

void CompileGraph::clear_chains() {
    for (const auto& entry : chains_.entries()) {
        entry.second->alias = nullptr;
        entry.second->set_links(nullptr);
        // A holder outside the graph may keep the chain object alive; emptying the list as well as
        // the links makes sure it keeps no operator alive through it. An empty list matches empty
        // links, so it is marked current again.
        entry.second->listed_.clear();
        entry.second->listed_current_ = true;
    }
    chains_.clear();
}

// ---- dependency maps -------------------------------------------------------------------

void CompileGraph::add_dependency(Operator& op, Operator& dep) {
    // Duplicates are kept: an operator that reads dep twice has two entries in both maps and
    // counts as two readers, and drop_reader takes away one at a time.
    deps_.at(op).emplace_back(&dep);
    readers_.at(dep).emplace_back(&op);
}

std::vector<Operator*> CompileGraph::producers(const Operator& op) const {
    const std::vector<OpRef>* list = deps_.find(op);
    return list ? operators_of(*list) : std::vector<Operator*>{};
}

std::vector<Operator*> CompileGraph::readers(const Operator& op) const {
    const std::vector<OpRef>* list = readers_.find(op);
    return list ? operators_of(*list) : std::vector<Operator*>{};
}

size_t CompileGraph::reader_count(const Operator& op) const {
    const std::vector<OpRef>* list = readers_.find(op);
    return list ? list->size() : 0;
}

void CompileGraph::drop_reader(const Operator& op, const Operator& reader) {
    if (std::vector<OpRef>* list = readers_.find(op)) remove_first(*list, &reader);
}

// Entries are added to whatever the maps hold, so they have to be empty at the call, or each read
// is counted again.
void CompileGraph::build_dependencies() {
    for (const OpRef& op : order_)
        for (const OpRef& input : op->input_links()) add_dependency(*op, *input);
    std::vector<std::pair<Operator*, Operator*>> merges;
    for (const OpRef& op : order_) {
        // The mode decides who is folded, not registration in the chain map; an operator with a
        // mode but an empty or absent chain fails below.
        if (op->ref_mode == RefMode::NoRef) continue;
        Operator* root = alias_root(*op);
        if (!root) fail("[BUG] " + op->name_ + " aliases another operator's tensor, but names no target");
        // Each alias is paired with the end of its chain, not with its nearest target. With B
        // aliasing A and C aliasing B, in that order, the pairs are (A, B) and (A, C).
        merges.emplace_back(root, op.get());
    }
    merge_all(merges);
}

// Reader counts come from the maps, so these have to be built before the call. The reader map is
// edited along the way, while the order is changed once at the end.
std::vector<Operator*> CompileGraph::remove_unread() {
    PointerSet<const Operator> listed(order_.begin(), order_.end()), gone;
    auto removable = [&](Operator& op) {
        if (!listed.contains(&op) || gone.contains(&op) || reader_count(op) != 0) return false;
        const IoRole role = op.io_role();
        return role != IoRole::SeparateIn && role != IoRole::SeparateOut && role != IoRole::Out &&
               op.ref_mode == RefMode::NoRef;
    };
    // An explicit stack: a removed operator's producers are looked at again at once, so a
    // chain of any length goes in one call.
    std::vector<Operator*> stack, removed;
    // Pushed from the back so that the earliest operator is on top. For the order A, B, C with
    // only B read, by C, the stack starts as C, A: A goes first, then C, then B, which has just
    // lost its reader.
    for (auto it = order_.rbegin(); it != order_.rend(); ++it)
        if (removable(**it)) stack.push_back(it->get());
    while (!stack.empty()) {
        Operator* op = stack.back();
        stack.pop_back();
        // The test is made again on taking an operator from the stack; one already in gone fails
        // it, so none is removed twice.
        if (!removable(*op)) continue;
        gone.insert(op);
        removed.push_back(op);
        for (Operator* producer : producers(*op)) {
            // One entry goes per read, so a producer read twice by op reaches zero only at the
            // second pass of the loop and is pushed then.
            drop_reader(*producer, *op);
            if (removable(*producer)) stack.push_back(producer);
        }
    }
    // Until here the order's links keep the operators alive, which the plain pointers on the stack
    // rely on.
    remove_all(gone);
    return removed;
}

}  // namespace npu::ir

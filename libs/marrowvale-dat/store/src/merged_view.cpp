// The merged view of a stack of sources: a k-way merge of their sorted walks.

#include <fmt/format.h>

#include "marrowvale/dat/resource.hpp"

namespace marrowvale::dat {

namespace {

NamespacedId key_of(const ResourceEntry& e) {
  return NamespacedId{e.namespace_, e.metadata.file_id};
}

// A whole walk with the entries before `from` passed over.
class WalkFrom final : public ResourceEnumerator {
 public:
  WalkFrom(std::unique_ptr<ResourceEnumerator> walk, NamespacedId from)
      : walk_(std::move(walk)), from_(std::move(from)) {}

  DatResult<std::optional<ResourceEntry>> next() override {
    while (!reached_) {
      MV_TRY(auto e, walk_->next());
      if (!e || !(key_of(*e) < from_)) {
        reached_ = true;
        return e;
      }
    }
    return walk_->next();
  }

 private:
  std::unique_ptr<ResourceEnumerator> walk_;
  NamespacedId from_;
  bool reached_ = false;
};

}  // namespace

std::unique_ptr<ResourceEnumerator> ResourceSource::enumerate_from(const NamespacedId& from) const {
  auto walk = enumerate();
  if (!walk) return nullptr;
  return std::make_unique<WalkFrom>(std::move(walk), from);
}

DatResult<MergedView> LayeredResourceResolver::merged_view() const {
  return view_from(std::nullopt);
}

DatResult<MergedView> LayeredResourceResolver::merged_view(const ResourceKey& from) const {
  MV_TRY(auto ns, ResourceNamespace::create(from.namespace_));
  return view_from(NamespacedId{ns, from.file_id});
}

DatResult<MergedView> LayeredResourceResolver::view_from(
    const std::optional<NamespacedId>& from) const {
  MergedView view;
  view.sources_ = sources_;
  view.heads_.reserve(sources_.size());
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    auto walk = from ? sources_[i]->enumerate_from(*from) : sources_[i]->enumerate();
    if (!walk) {
      return std::unexpected(DatError(
          dat_error::Other{fmt::format("layer {} of the stack cannot list its entries", i + 1)}));
    }
    view.heads_.push_back({std::move(walk), std::nullopt});
  }
  return view;
}

DatResult<std::optional<MergedEntry>> MergedView::next() {
  // An error ends the walk: asked again, the view says it again rather than
  // go on from a state the error left half advanced.
  if (error_) return std::unexpected(*error_);
  auto listed = next_entry();
  if (!listed) error_ = listed.error();
  return listed;
}

DatResult<std::optional<MergedEntry>> MergedView::next_entry() {
  // Each walk must ascend strictly; a walk that does not would make the
  // view list a key twice or out of order, so it ends the view instead.
  auto advance = [this](std::size_t i) -> DatResult<void> {
    Head& h = heads_[i];
    std::optional<NamespacedId> previous;
    if (h.entry) previous = key_of(*h.entry);
    auto next = h.walk->next();
    if (!next) {
      failed_ = i;
      return std::unexpected(std::move(next).error());
    }
    h.entry = std::move(*next);
    if (h.entry && previous && !(*previous < key_of(*h.entry))) {
      failed_ = i;
      return std::unexpected(DatError::corruption(
          fmt::format("layer {} lists {}:0x{:08X} out of order", i + 1,
                      h.entry->namespace_.as_str(), h.entry->metadata.file_id)));
    }
    return {};
  };
  if (!started_) {
    started_ = true;
    for (std::size_t i = 0; i < heads_.size(); ++i) {
      MV_TRY_VOID(advance(i));
    }
  }
  std::optional<NamespacedId> least;
  for (const auto& h : heads_) {
    if (h.entry && (!least || key_of(*h.entry) < *least)) least = key_of(*h.entry);
  }
  if (!least) return std::nullopt;

  // Every source holding the key, in stack order; the first unpruned entry
  // wins, else the first pruned one.
  std::optional<std::size_t> winner;
  std::vector<MergedEntry::Layer> holders;
  for (std::size_t i = 0; i < heads_.size(); ++i) {
    if (!heads_[i].entry || key_of(*heads_[i].entry) != *least) continue;
    if (!winner || (holders[*winner].entry.metadata.pruned && !heads_[i].entry->metadata.pruned))
      winner = holders.size();
    holders.push_back({i, *heads_[i].entry});
  }
  MergedEntry merged{holders[*winner], {}};
  for (std::size_t k = 0; k < holders.size(); ++k) {
    if (k != *winner) merged.hidden.push_back(std::move(holders[k]));
  }
  for (std::size_t i = 0; i < heads_.size(); ++i) {
    if (heads_[i].entry && key_of(*heads_[i].entry) == *least) {
      MV_TRY_VOID(advance(i));
    }
  }
  return merged;
}

}  // namespace marrowvale::dat

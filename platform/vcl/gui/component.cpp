// TComponent: ownership of components.
#include "vcl/component.h"

#include <algorithm>

TComponent::TComponent(TComponent* Owner) : owner_(Owner) {
  if (owner_) owner_->owned_.push_back(this);
}

TComponent::~TComponent() {
  DestroyComponents();
  if (owner_) owner_->Remove(this);
}

// Deletes the newest first. Each child is unlinked before its delete, so its destructor does not
// call Remove here, and owned_ is read afresh on every turn.
void TComponent::DestroyComponents() {
  while (!owned_.empty()) {
    TComponent* last = owned_.back();
    owned_.pop_back();
    last->owner_ = nullptr;
    delete last;
  }
}

void TComponent::Remove(TComponent* child) {
  owned_.erase(std::remove(owned_.begin(), owned_.end(), child), owned_.end());
}

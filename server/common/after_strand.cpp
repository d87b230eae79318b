#include "common/after_strand.hpp"

#include <utility>

namespace qs {

namespace {
thread_local AfterStrand* open = nullptr;
}

AfterStrand::AfterStrand() : outer_(open) {
  if (outer_ == nullptr) open = this;
}

AfterStrand::~AfterStrand() {
  if (outer_ != nullptr) return;
  // Work may hand more work; the scope stays open until none is left.
  for (std::size_t i = 0; i < work_.size(); ++i) {
    std::function<void()> w = std::move(work_[i]);
    w();
  }
  open = nullptr;
}

bool runAfterStrand(std::function<void()>& work) {
  if (open == nullptr) return false;
  open->work_.push_back(std::move(work));
  work = nullptr;
  return true;
}

}  // namespace qs

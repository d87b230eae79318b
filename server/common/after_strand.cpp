#include "common/after_strand.hpp"

#include <utility>

namespace qs {

namespace {
thread_local AfterStrand* openScope = nullptr;  // the outermost open scope of this thread
}

AfterStrand::AfterStrand() : outer_(openScope) {
  if (outer_ == nullptr) openScope = this;
}

AfterStrand::~AfterStrand() {
  if (outer_ != nullptr) return;
  // Work may hand more work; the scope stays open until none is left.
  for (std::size_t i = 0; i < work_.size(); ++i) {
    std::function<void()> w = std::move(work_[i]);
    w();
  }
  openScope = nullptr;
}

bool runAfterStrand(std::function<void()>& work) {
  if (openScope == nullptr) return false;
  openScope->work_.push_back(std::move(work));
  work = nullptr;
  return true;
}

}  // namespace qs

// Work that a pool thread does once it has left the strand it was on. A request's commit waits
// on the disk, which no strand may do; handing it to another thread costs a wake-up, tens of
// microseconds on a virtual machine, for every create. Instead the thread that read the request
// makes the commit itself, after the connection's strand has let go of it.
//
// A handler that enters a strand from outside any strand opens an AfterStrand around the
// entry. Code in the strand hands work to runAfterStrand(); it runs on the same thread when the
// scope closes, in the order handed, work handed meanwhile included. Without an open scope
// runAfterStrand() declines and the caller sends the work elsewhere. Scopes do not nest: an
// inner one leaves its work to the outer.
#pragma once

#include <functional>
#include <vector>

namespace qs {

class AfterStrand {
 public:
  AfterStrand();
  ~AfterStrand();
  AfterStrand(const AfterStrand&) = delete;
  AfterStrand& operator=(const AfterStrand&) = delete;

 private:
  friend bool runAfterStrand(std::function<void()>& work);
  std::vector<std::function<void()>> work_;
  AfterStrand* outer_;
};

// Takes work (leaving it empty) when this thread has an open scope; false otherwise.
bool runAfterStrand(std::function<void()>& work);

}  // namespace qs

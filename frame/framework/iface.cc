// The root classes of the interface realisations: IBase, and the method list
// whose storage comes from the framework's memory service.
#include "frame/framework/iface.h"

#include <cstring>

namespace fwbase {
namespace IMM {

IBase::~IBase() = default;

}  // namespace IMM
}  // namespace fwbase

namespace rpc {

MethodList::~MethodList() {
  if (entries_ != nullptr) fwbase::IFWBase::instance().memory().free(entries_);
}

void MethodList::clear() { size_ = 0; }

bool MethodList::reserve(size_t n) {
  if (n <= capacity_) return true;
  auto& memory = fwbase::IFWBase::instance().memory();
  auto* fresh = static_cast<const MethodInfo**>(memory.alloc(n * sizeof(const MethodInfo*)));
  if (fresh == nullptr) return false;
  if (size_ > 0) std::memcpy(fresh, entries_, size_ * sizeof(const MethodInfo*));
  if (entries_ != nullptr) memory.free(entries_);
  entries_ = fresh;
  capacity_ = n;
  return true;
}

bool MethodList::push_back(const MethodInfo* info) {
  if (size_ == capacity_ && !reserve(capacity_ == 0 ? 4 : capacity_ * 2)) return false;
  entries_[size_++] = info;
  return true;
}

}  // namespace rpc

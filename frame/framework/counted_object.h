// Base for framework objects whose owner (the host, a test) keeps them alive:
// references are counted, never deleted, so an owner can check that every
// lookup was given back.
#pragma once

#include <atomic>

namespace fwbase {

template <class Iface>
class CountedObject : public Iface {
 public:
  void add_ref() override { refs_.fetch_add(1); }
  void release() override { refs_.fetch_sub(1); }
  // References handed out and not given back (the registry's own included).
  int outstanding() const { return refs_.load(); }

 private:
  std::atomic<int> refs_{0};
};

}  // namespace fwbase

// Root classes of the framework's interface realisations.
#pragma once

#include <string>
#include <vector>

#include "frame/framework/fwbase.h"
#include "frame/framework/rpc.h"

namespace fwbase {
namespace IMM {

class FWBASE_API IBase {
 public:
  virtual ResultCode init(void* context) = 0;
  virtual void fini() = 0;
  virtual ~IBase();
};

}  // namespace IMM
}  // namespace fwbase

namespace rpc {

// What the framework sees of one method: {name, description}.
struct MethodInfo {
  std::string name;
  std::string description;
};

// Interface name, identifier, display text and a fourth text left empty.
struct InterfaceDescription {
  std::string name;
  std::string id;
  std::string display;
  std::string reserved;
};

// The list of method infos handed to the framework. Its storage comes from
// the framework's memory service (alloc/free), one pointer per entry; the
// entries point into the realisation's method table and stay valid until fini.
class FWBASE_API MethodList {
 public:
  MethodList() = default;
  ~MethodList();
  MethodList(const MethodList&) = delete;
  MethodList& operator=(const MethodList&) = delete;

  void clear();
  // False when the memory service cannot provide room for `n` entries.
  bool reserve(size_t n);
  bool push_back(const MethodInfo* info);
  size_t size() const { return size_; }
  const MethodInfo* operator[](size_t i) const { return entries_[i]; }

 private:
  const MethodInfo** entries_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

class FWBASE_API IIfaceRealize : public fwbase::IMM::IBase {
 public:
  virtual const InterfaceDescription& description() const = 0;
  virtual fwbase::ResultCode method_list(MethodList& out) = 0;
  virtual fwbase::ResultCode dispatch(fwbase::IMessageBuffer* request,
                                      fwbase::IMessageBuffer** reply, void* context) = 0;
};

}  // namespace rpc

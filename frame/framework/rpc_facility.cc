// The RPC facility object "obj.fws.rpc": one call packer factory and one
// in-process transport, reference-counted; the last release deletes it.
#include <atomic>
#include <memory>
#include <new>

#include "frame/framework/rpc_internal.h"

namespace fwbase {

namespace {

class RpcFacility final : public IRpcFacility {
 public:
  RpcFacility(ICallPackerFactory* factory, ITransport* transport)
      : factory_(factory), transport_(transport) {}
  void add_ref() override { refs_.fetch_add(1); }
  void release() override {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  ICallPackerFactory* packer_factory() override { return factory_.get(); }
  ITransport* transport() override { return transport_.get(); }

 private:
  std::atomic<int> refs_{1};
  std::unique_ptr<ICallPackerFactory> factory_;
  std::unique_ptr<ITransport> transport_;
};

}  // namespace

IRpcFacility* CreateRpcFacility() {
  std::unique_ptr<ICallPackerFactory> factory(NewCallPackerFactory());
  std::unique_ptr<ITransport> transport(NewInProcessTransport());
  if (!factory || !transport) return nullptr;
  RpcFacility* facility = new (std::nothrow) RpcFacility(factory.get(), transport.get());
  if (facility == nullptr) return nullptr;
  factory.release();  // now the facility's
  transport.release();
  return facility;
}

}  // namespace fwbase

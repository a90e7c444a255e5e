// Placeholder until the realisation lands; replaced by the module frame.
extern "C" __attribute__((visibility("default"))) void* rpc_ireal_IApplicationFilterLog() {
  return nullptr;
}

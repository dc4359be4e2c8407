// Kernel object handles of the simulated box (files, find listings, threads).
// A HANDLE is the address of a registered object; CloseHandle releases it.
#ifndef HOST_HANDLES_H
#define HOST_HANDLES_H

#include <memory>

#include "platform/ce.h"

namespace host {

struct KernelObject {
  virtual ~KernelObject() = default;
};

// Registers the object and returns its handle.
HANDLE RegisterHandle(std::shared_ptr<KernelObject> object);
// The object behind a live handle, or null (wrong kind, closed, never issued).
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}
// Unregisters the handle; false when it was not live.
bool UnregisterHandle(HANDLE handle);
size_t LiveHandles();

}  // namespace host

#endif  // HOST_HANDLES_H

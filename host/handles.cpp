/*
 * Keeps a process-wide map from handle to kernel object, guarded by one mutex. A handle is simply
 * the object's own address, so the map's shared_ptr keeps each object alive until it is
 * unregistered. Lookups hand callers a shared owner.
 */
#include "host/handles.h"

#include <map>
#include <mutex>

namespace host {
namespace {

struct Table {
  std::mutex mu;
  std::map<HANDLE, std::shared_ptr<KernelObject>> objects;
};

Table &TheTable() {
  static Table *t = new Table();
  return *t;
}

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<KernelObject> object) {
  Table &t = TheTable();
  std::lock_guard<std::mutex> lock(t.mu);
  HANDLE h = object.get();
  // Registering the same object again yields the same handle and replaces the entry.
  t.objects[h] = std::move(object);
  return h;
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  Table &t = TheTable();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.objects.find(handle);
  return it == t.objects.end() ? nullptr : it->second;
}

bool UnregisterHandle(HANDLE handle) {
  std::shared_ptr<KernelObject> doomed;  // destroyed outside the lock
  Table &t = TheTable();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.objects.find(handle);
  if (it == t.objects.end()) return false;
  // Moved out before erase, so any destructor runs after the lock is dropped.
  doomed = std::move(it->second);
  t.objects.erase(it);
  return true;
}

size_t LiveHandles() {
  Table &t = TheTable();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.objects.size();
}

}  // namespace host

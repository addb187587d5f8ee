// A handle round trip through the C++ face.
#include <hmem.hpp>

#include <cstdio>
#include <cstring>

int main() {
  hmem::UniqueHandle h = hmem::UniqueHandle::make(16);
  if (!h) return 1;
  std::memcpy(h.bytes().data(), "round trip", 11);
  {
    hmem::ScopedLock lock(h);
    if (!h.resize(20000)) return 1;  // a locked handle still moves
  }
  const hmem::HandleBytes view(h);
  if (view.size() != 20000 || std::memcmp(view.data(), "round trip", 11) != 0) return 1;
  std::puts("c++ consumer: handle round trip ok");
  return 0;
}

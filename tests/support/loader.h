// Loads a shared library at run time, as a host does, through the examples'
// loader (one interface, one implementation per platform, picked by the
// build); this adds ownership for the tests.
#ifndef HMEM_TESTS_LOADER_H
#define HMEM_TESTS_LOADER_H

#include <string>

#include "examples/loader.h"

namespace hmem::testing {

class Library {
 public:
  explicit Library(const char* path) : library_(hmLoad(path, &why_)) {}
  ~Library() {
    if (library_ != nullptr) hmUnload(library_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool loaded() const { return library_ != nullptr; }
  std::string error() const { return why_; }
  MemFunc find(const char* name) const { return hmFind(library_, name); }

 private:
  const char* why_ = "unknown";
  HmLibrary* library_;
};

}  // namespace hmem::testing

#endif  // HMEM_TESTS_LOADER_H

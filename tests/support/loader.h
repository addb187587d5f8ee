// Loads a shared library at run time, as a host does. One interface; the
// build picks the implementation for the platform.
#ifndef HMEM_TESTS_LOADER_H
#define HMEM_TESTS_LOADER_H

#include <string>

#include "hmem.h"

namespace hmem::testing {

class Library {
 public:
  explicit Library(const char* path);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }
  MemFunc find(const char* name) const;

 private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace hmem::testing

#endif  // HMEM_TESTS_LOADER_H

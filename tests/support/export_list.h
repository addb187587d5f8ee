// The library's export list, for tests that cover every export: read from
// beside the test in the build tree (where the build puts a copy for the
// ABI test), else from the source tree.
#ifndef HMEM_TESTS_EXPORT_LIST_H
#define HMEM_TESTS_EXPORT_LIST_H

#include <fstream>
#include <set>
#include <string>

namespace hmem::testing {

inline std::set<std::string> exportNames() {
  std::string source = __FILE__;
  const std::size_t cut = source.find_last_of("/\\");
  source = (cut == std::string::npos ? std::string(".") : source.substr(0, cut)) +
           "/../../src/library/exports.txt";
  std::set<std::string> names;
  for (const std::string& path : {std::string("exports.txt"), source}) {
    std::ifstream in(path);
    if (!in) continue;
    for (std::string line; std::getline(in, line);) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (!line.empty() && line[0] != '#') names.insert(line);
    }
    break;
  }
  return names;
}

}  // namespace hmem::testing

#endif  // HMEM_TESTS_EXPORT_LIST_H

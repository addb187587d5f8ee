// The bad-input table, by family of exports. Each family lists every
// parameter of its exports against every input of that parameter's kind.
#ifndef HMEM_TESTS_BAD_INPUT_TABLE_H
#define HMEM_TESTS_BAD_INPUT_TABLE_H

#include <vector>

#include "bad_input/rows.h"

namespace hmem::testing::bad_input {

std::vector<Row> creatingAndDisposing();
std::vector<Row> resizingAndEmptying();
std::vector<Row> attributes();
std::vector<Row> contents();
std::vector<Row> sizedPointers();
std::vector<Row> manager();
std::vector<Row> diagnostics();

inline std::vector<Row> wholeTable() {
  std::vector<Row> rows;
  for (auto family : {creatingAndDisposing, resizingAndEmptying, attributes, contents,
                      sizedPointers, manager, diagnostics}) {
    std::vector<Row> group = family();
    rows.insert(rows.end(), group.begin(), group.end());
  }
  return rows;
}

}  // namespace hmem::testing::bad_input

#endif  // HMEM_TESTS_BAD_INPUT_TABLE_H

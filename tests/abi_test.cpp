// The built shared library, loaded at run time as a host loads it: every
// listed name is there, and the function table points at those exports.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "hmem.h"
#include "support/loader.h"

namespace {

// The export list's path comes as the first argument.
std::string g_listFile = "exports.txt";

std::vector<std::string> exportList() {
  std::ifstream in(g_listFile);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] != '#') names.push_back(line);
  }
  return names;
}

TEST(AbiTest, EveryListedNameIsExportedAndTheTableMatches) {
  hmem::testing::Library lib(HMEM_LIBRARY_FILE);
  ASSERT_TRUE(lib.loaded()) << lib.error();
  const std::vector<std::string> names = exportList();
  EXPECT_EQ(names.size(), 52u);  // the 41 of the interface, 10 diagnostics, the compaction
  for (const std::string& name : names) EXPECT_NE(lib.find(name.c_str()), nullptr) << name;

  auto getMemFuncs = reinterpret_cast<MemFuncs* (*)()>(lib.find("GetMemFuncs"));
  ASSERT_NE(getMemFuncs, nullptr);
  MemFuncs* table = getMemFuncs();
  const char* slotNames[kMemFuncCount] = {
      "FillMem",         "InsertHandItem",  "HmBlockMove",      "HmDisposeHandle", "HmDisposePtr",
      "HmGetHandleSize", "HmGetPtrSize",    "HmHandToHand",     "HmHLock",         "HmHPurge",
      "HmHUnlock",       "HmNewHandle",     "HmNewHandleClear", "HmNewPtr",        "HmNewPtrClear",
      "HmPtrAndHand",    "HmSetHandleSize", "HmSetPtrSize",     "SetResHandle"};
  for (int i = 0; i < kMemFuncCount; ++i) {
    EXPECT_EQ((*table)[i], lib.find(slotNames[i])) << "slot " << i;
  }
  // Internal names stay hidden.
  EXPECT_EQ(lib.find("_ZN4hmem5store10allocBlockEjbNS0_4KeepE"), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) g_listFile = argv[1];
  return RUN_ALL_TESTS();
}

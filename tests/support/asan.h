// For tests of what AddressSanitizer reports. HMEM_TEST_ASAN is 1 when the
// test is built with it, so tests that need its reports (or that must not
// touch freed memory under it) can tell, with GCC and Clang alike.
#ifndef HMEM_TESTS_ASAN_H
#define HMEM_TESTS_ASAN_H

#if defined(__SANITIZE_ADDRESS__)
#define HMEM_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HMEM_TEST_ASAN 1
#endif
#endif
#ifndef HMEM_TEST_ASAN
#define HMEM_TEST_ASAN 0
#endif

namespace hmem::testing {

// Single-byte accesses the compiler must keep.
inline char readByte(const char* p) {
  const volatile char* v = p;
  return *v;
}
inline void writeByte(char* p) {
  volatile char* v = p;
  *v = 1;
}

}  // namespace hmem::testing

#endif  // HMEM_TESTS_ASAN_H

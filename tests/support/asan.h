// HMEM_TEST_ASAN is 1 when the test is built with AddressSanitizer, so tests
// that need the sanitizer's reports (or that must not touch freed memory
// under it) can tell, with GCC and Clang alike.
#pragma once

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

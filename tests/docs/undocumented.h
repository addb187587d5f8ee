/**
 * @file undocumented.h
 * @brief A header whose second export has no documentation comment: the
 * reference's settings must fail on it.
 */
#include <stdint.h>

/** @defgroup HmDocumented HmDocumented: an export with its comment */

/**
 * @brief Returns @p n.
 * @param n any number.
 * @return @p n.
 * @ingroup HmDocumented
 */
uint32_t HmDocumented(uint32_t n);

uint32_t HmUndocumented(uint32_t n);

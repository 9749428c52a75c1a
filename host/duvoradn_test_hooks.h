/*
 * duvoradn test hooks: allocation counting and failure injection in the tag
 * library, for the driver's tests.  Not installed: hosts have no use for it.
 */
#ifndef DUVORADN_TEST_HOOKS_H
#define DUVORADN_TEST_HOOKS_H

#include "duvoradn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fail the n-th allocation of this library counted from this call (1 = the
 * next); 0 turns it off.  It turns itself off once it has failed one. */
DUV_API void DuvTestFailAllocAt(uint64_t n);
/* Allocations attempted since the process started (refused ones included). */
DUV_API uint64_t DuvTestAllocCount(void);
/* Blocks of this library obtained and not yet freed. */
DUV_API int64_t DuvTestLiveBlocks(void);

#ifdef __cplusplus
}
#endif

#endif /* DUVORADN_TEST_HOOKS_H */

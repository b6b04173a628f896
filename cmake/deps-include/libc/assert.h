/*
 * Freestanding stand-in for <assert.h>, seen only by the third-party
 * libraries built into the image: their internal checks are compiled out
 * there, as with NDEBUG (the host build keeps them, under the sanitizers).
 */
#undef assert
#define assert(expr) ((void)0)

#if !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#ifndef static_assert
#define static_assert _Static_assert
#endif
#endif

/*
 * The host's block copy and fill: one string instruction each, which this
 * processor runs at cache speed (as arch/powerpc/lib/copy_32.S does for the
 * image). Both keep the semantics of a plain forward byte loop, overlap
 * included. The sanitizers do not see inside the instructions, so in a
 * sanitized build each call has its ranges checked first, as instrumented
 * code checks its own accesses.
 */
#include <zelvo/string.h>
#include <arch/string.h>

#if defined(__SANITIZE_ADDRESS__)
#define HOST_STRING_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_STRING_ASAN 1
#endif
#endif

#ifdef HOST_STRING_ASAN
#include <sanitizer/asan_interface.h>

// Reports the first byte of [p, p + n) that may not be accessed, as the
// sanitizer reports an instrumented access, from the caller's frame.
#define host_string_check(p, n, is_write)                                                               \
	do {                                                                                            \
		void *bad_ = __asan_region_is_poisoned((void *)(p), (n));                               \
		if (bad_)                                                                               \
			__asan_report_error(__builtin_return_address(0), __builtin_frame_address(0),    \
					    __builtin_frame_address(0), bad_, (is_write), (n));         \
	} while (0)
#else
#define host_string_check(p, n, is_write) do { } while (0)
#endif

extern "C" {

void *memcpy(void *dest, const void *src, size_t n)
{
	void *d = dest;

	host_string_check(src, n, 0);
	host_string_check(dest, n, 1);
	__asm__ volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
	return dest;
}

void *memset(void *s, int c, size_t n)
{
	void *d = s;

	host_string_check(s, n, 1);
	__asm__ volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
	return s;
}

} // extern "C"

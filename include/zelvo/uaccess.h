/*
 * Copies between user and kernel memory (lib/usercopy.cpp,
 * lib/strncpy_from_user.cpp, lib/strnlen_user.cpp). User memory lies below
 * TASK_SIZE; a range is acceptable when it lies wholly below it. The copies
 * report trouble only as a count of bytes not copied.
 */
#pragma once

#include <zelvo/types.h>
#include <arch/uaccess.h>

/* The most one read or write moves in a single I/O. */
#define MAX_RW_COUNT 0x7ffff000UL

/* size <= TASK_SIZE and addr <= TASK_SIZE - size: ends at TASK_SIZE at the latest. */
static inline bool __access_ok(unsigned long addr, unsigned long size)
{
	return size <= TASK_SIZE && addr <= TASK_SIZE - size;
}
#define access_ok(addr, size) __access_ok((unsigned long)(addr), (unsigned long)(size))

/*
 * The hardened check of the kernel-side object of a user copy
 * (mm/usercopy.cpp). It looks at where the object lies, never at its
 * bytes: a buffer a copy from user memory is about to fill is not read.
 */
#if __has_attribute(__access__)
__attribute__((__access__(__none__, 1)))
#endif
void __check_object_size(const void *ptr, unsigned long n, bool to_user);
/*
 * Reports a refused user copy ("usercopy: Kernel memory exposure attempt
 * detected from SLUB object 'kmalloc-96' (offset 0, size 96)!") and stops
 * the kernel; detail may be null.
 */
[[noreturn]] void usercopy_report_abort(const char *name, const char *detail, bool to_user, unsigned long offset,
					unsigned long len);
static inline void check_object_size(const void *ptr, unsigned long n, bool to_user)
{
	if (!__builtin_constant_p(n))
		__check_object_size(ptr, n, to_user);
}

/* Both return the bytes not copied; _copy_from_user zero-fills the uncopied tail. */
[[nodiscard]] unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n);
[[nodiscard]] unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n);

[[nodiscard]] static inline unsigned long copy_from_user(void *to, const void __user *from,
							 unsigned long n)
{
	check_object_size(to, n, false);
	return _copy_from_user(to, from, n);
}

[[nodiscard]] static inline unsigned long copy_to_user(void __user *to, const void *from,
						       unsigned long n)
{
	check_object_size(from, n, true);
	return _copy_to_user(to, from, n);
}

/* 1 when all size bytes are zero, 0 when one is not, -EFAULT on a bad range or fault. */
int check_zeroed_user(const void __user *from, size_t size);
/* Length copied without the NUL, count when none was found, -EFAULT on a bad range or fault. */
long strncpy_from_user(char *dst, const char __user *src, long count);
/* Length including the NUL, more than count when longer, 0 on a bad address or fault. */
long strnlen_user(const char __user *str, long count);

/*
 * Copies a string of at most count - 1 bytes and its NUL from user memory
 * without waiting for a page: the length with the NUL, count when the
 * string was cut (dst[count - 1] is then the NUL), or -EFAULT.
 */
long user_strncpy_nofault(char *dst, const void __user *unsafe_addr, long count);
/* Copies that never fault (mm/maccess.cpp): 0, -ERANGE (not a kernel source) or -EFAULT. */
long copy_from_kernel_nofault(void *dst, const void *src, size_t size);
long kernel_copy_to_nofault(void *dst, const void *src, size_t size);
/* Bytes copied with the NUL, 0 for count <= 0, -ERANGE or -EFAULT (dst then ends where it failed). */
long kernel_strncpy_nofault(char *dst, const void *unsafe_addr, long count);
long copy_from_user_nofault(void *dst, const void __user *src, size_t size);
/* Warns of a copy larger than its fixed-size destination. */
void __copy_overflow(int size, unsigned long count);

/* The start-up flag of "hardened_usercopy=", and its handler (always consumed). */
extern bool usercopy_checks_wanted;
int usercopy_checks_setup(char *str);
/* At the end of start-up: a false flag switches the checks off for good. */
int usercopy_checks_finish(void);

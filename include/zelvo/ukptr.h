/*
 * A caller's buffer that lies in user memory or, when the kernel calls on
 * its own behalf (socket options set from kernel code, control messages
 * already copied in), in kernel memory. Copies pick the right kind.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/errno.h>

struct ukptr {
	union {
		void *kernel;
		void __user *user;
	};
	bool is_kernel;
};

static inline struct ukptr ukptr_user(void __user *p)
{
	struct ukptr u;
	u.user = p;
	u.is_kernel = false;
	return u;
}

static inline struct ukptr ukptr_kernel(void *p)
{
	struct ukptr u;
	u.kernel = p;
	u.is_kernel = true;
	return u;
}

/* 0, or -EFAULT when user memory could not be read whole. */
[[nodiscard]] static inline int copy_from_ukptr(void *dst, struct ukptr src, size_t len)
{
	if (src.is_kernel) {
		memcpy(dst, src.kernel, len);
		return 0;
	}
	return copy_from_user(dst, src.user, len) ? -EFAULT : 0;
}

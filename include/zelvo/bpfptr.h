/*
 * Attribute data of a BPF command: a user address from bpf(), a kernel
 * address from in-kernel callers. Every copy goes through these.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/uaccess.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>

typedef struct {
	void *ptr;
	bool is_kernel;
} bpfptr_t;

static inline bpfptr_t USER_BPFPTR(void __user *p) { return {(void *)p, false}; }
static inline bpfptr_t KERNEL_BPFPTR(void *p) { return {p, true}; }
/* A 64-bit attribute word as a pointer of the caller's kind: the address is its low half. */
static inline bpfptr_t make_bpfptr(u64 addr, bool is_kernel) { return {(void *)(unsigned long)(u32)addr, is_kernel}; }
/* A user pointer from a 64-bit attribute word. */
static inline void __user *u64_to_uptr(u64 addr) { return (void __user *)(unsigned long)(u32)addr; }
static inline bool bpfptr_is_null(bpfptr_t p) { return !p.ptr; }
static inline void bpfptr_add(bpfptr_t *p, size_t off) { p->ptr = (char *)p->ptr + off; }

static inline int copy_from_bpfptr_offset(void *dst, bpfptr_t src, size_t offset, size_t size)
{
	if (src.is_kernel) {
		memcpy(dst, (const char *)src.ptr + offset, size);
		return 0;
	}
	return copy_from_user(dst, (const char __user *)src.ptr + offset, size) ? -EFAULT : 0;
}
static inline int copy_from_bpfptr(void *dst, bpfptr_t src, size_t size) { return copy_from_bpfptr_offset(dst, src, 0, size); }

static inline int copy_to_bpfptr_offset(bpfptr_t dst, size_t offset, const void *src, size_t size)
{
	if (dst.is_kernel) {
		memcpy((char *)dst.ptr + offset, src, size);
		return 0;
	}
	return copy_to_user((char __user *)dst.ptr + offset, src, size) ? -EFAULT : 0;
}

/*
 * Taking references and pins on the current task's user pages, and
 * faulting user pages in ahead of an access (mm/gup.cpp).
 *
 * Until the process address spaces exist this is the least form: a user
 * page gets a frame on first use, filled with what the architecture's
 * user memory holds there, and the architecture maps that frame at the
 * user address so that user copies and the frame see the same bytes.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/mm_types.h>

#ifndef __user
#define __user
#endif

#define GUP_WRITE 0x1
#define GUP_GET 0x2
#define GUP_FORCE 0x8
#define GUP_NOFAULT 0x20
#define GUP_LONGTERM 0x100
#define GUP_P2PDMA 0x400
#define GUP_HONOR_NUMA 0x1000
#define GUP_PIN 0x80000
#define GUP_FAST_ONLY 0x100000
/* Flags the callers may pass to the lockless entry points. */
#define GUP_FAST_ALLOWED 0x18152b

/* A pin on a small folio counts this many references. */
#define GUP_PIN_BIAS 1024

/* Pages taken (possibly fewer than asked), or a negative error when none was. */
[[nodiscard]] int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages);
[[nodiscard]] int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages);
void unpin_user_page(struct page *page);
void unpin_user_pages(struct page **pages, unsigned long npages);

/* Bytes at the end of the range that could not be made present. */
size_t fault_in_readable(const char __user *uaddr, size_t size);
size_t fault_in_safe_writeable(const char __user *uaddr, size_t size);

/*
 * Resolves a fault at address as the page-fault handler would (fault flags:
 * 0x1 write); the caller holds the space's mmap lock for reading. 0 or a
 * negative error; unlocked, when given, reports whether the lock was dropped.
 */
struct mm_struct;
[[nodiscard]] int fixup_user_fault(struct mm_struct *mm, unsigned long address, unsigned int fault_flags,
				   bool *unlocked);

/*
 * Architecture hooks: whether the user page at addr can be read (or
 * written) now, 0 or -EFAULT; and mapping a frame at a user page address.
 */
int arch_user_page_probe(unsigned long addr, bool write);
int arch_user_page_map(unsigned long addr, struct page *page);

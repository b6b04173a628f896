/*
 * References and pins on the pages behind user ranges, faulting user pages
 * in ahead of an access, and populating ranges (mm/gup.cpp).
 *
 * A plain reference (get) keeps a page from being freed; a pin also marks
 * it as possibly under DMA, so that fork and copy-on-write treat it
 * specially. Every entry point returns the number of pages processed (and
 * stored in the page array, when one is given), or a negative error when
 * none was.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/mm_types.h>

#ifndef __user
#define __user
#endif

/* Request flags callers may pass. */
#define GUP_WRITE 0x1
#define GUP_GET 0x2
#define GUP_DUMP 0x4
#define GUP_FORCE 0x8
#define GUP_NOWAIT 0x10
#define GUP_NOFAULT 0x20
#define GUP_HWPOISON 0x40
#define GUP_ANON 0x80
#define GUP_LONGTERM 0x100
#define GUP_P2PDMA 0x400
#define GUP_INTERRUPTIBLE 0x800
#define GUP_HONOR_NUMA 0x1000
/* Flags only the entry points set. */
#define GUP_TOUCH 0x10000
#define GUP_TRIED 0x20000
#define GUP_REMOTE 0x40000
#define GUP_PIN 0x80000
#define GUP_FAST_ONLY 0x100000
#define GUP_UNLOCKABLE 0x200000
#define GUP_POPULATE 0x400000
#define GUP_INTERNAL_FLAGS 0x7f0000
/* Flags the lockless walk accepts. */
#define GUP_FAST_ALLOWED 0x18152b
static_assert((GUP_WRITE | GUP_GET | GUP_FORCE | GUP_NOFAULT | GUP_LONGTERM | GUP_P2PDMA | GUP_HONOR_NUMA | GUP_PIN |
	       GUP_FAST_ONLY) == GUP_FAST_ALLOWED,
	      "the lockless walk's flags");
static_assert((GUP_TOUCH | GUP_TRIED | GUP_REMOTE | GUP_PIN | GUP_FAST_ONLY | GUP_UNLOCKABLE | GUP_POPULATE) ==
		      GUP_INTERNAL_FLAGS,
	      "internal flags");

/* A pin on a small folio counts this many references. */
#define GUP_PIN_BIAS 1024

struct mm_struct;
struct task_struct;

/*
 * locked (null: the caller holds the mmap lock and keeps it) must hold 1 on
 * entry; 0 on return means the lock was released meanwhile.
 */
[[nodiscard]] long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
				  struct page **pages);
[[nodiscard]] long get_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
					 unsigned int gup_flags, struct page **pages, int *locked);
[[nodiscard]] long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
					   unsigned int gup_flags);
[[nodiscard]] int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages);
[[nodiscard]] int get_user_pages_fast_only(unsigned long start, int nr_pages, unsigned int gup_flags,
					   struct page **pages);
[[nodiscard]] int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages);
[[nodiscard]] long pin_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
				  struct page **pages);
[[nodiscard]] long pin_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
					 unsigned int gup_flags, struct page **pages, int *locked);
[[nodiscard]] long pin_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
					   unsigned int gup_flags);

void unpin_user_page(struct page *page);
void unpin_user_pages(struct page **pages, unsigned long npages);
void unpin_user_pages_dirty_lock(struct page **pages, unsigned long npages, bool make_dirty);
void unpin_user_page_range_dirty_lock(struct page *page, unsigned long npages, bool make_dirty);
/* One more pin on an already pinned folio. */
void folio_add_pin_ref(struct folio *folio);

/* Bytes at the end of the range that could not be made present (0: all). */
size_t fault_in_writeable(char __user *uaddr, size_t size);
size_t fault_in_subpage_writeable(char __user *uaddr, size_t size);
size_t fault_in_readable(const char __user *uaddr, size_t size);
size_t fault_in_safe_writeable(const char __user *uaddr, size_t size);

/*
 * Resolves a fault at address as the page-fault handler would (FF_* flags);
 * the caller holds the space's mmap lock for reading and holds it again on
 * return. 0, -EFAULT, -ENOMEM or -EINTR; unlocked, when given, is set when
 * the lock was dropped meanwhile.
 */
[[nodiscard]] int fixup_user_fault(struct mm_struct *mm, unsigned long address, unsigned int fault_flags,
				   bool *unlocked);

/* Faults in [start, end) for madvise's populate requests: pages done or an error. */
long fault_in_range_populate(struct mm_struct *mm, unsigned long start, unsigned long end, bool write, int *locked);
/* One page for the core-dump writer, with a reference; null when there is none. */
struct page *coredump_get_page(unsigned long addr);
/* The page mapped at addr without faulting: a page with a reference, null or an error pointer. */
struct page *follow_user_page(struct vm_area_struct *area, unsigned long addr, unsigned int gup_flags);

/* Bytes copied between buf and another address space (GUP_WRITE: into it). */
int access_process_vm(struct task_struct *task, unsigned long addr, void *buf, int len, unsigned int gup_flags);

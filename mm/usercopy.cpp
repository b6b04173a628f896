/*
 * The hardened check of the kernel-side buffer of every user copy: the
 * range must be one legitimate object (a slab object's user-copy region,
 * one stack frame's locals, one vmalloc area, one page block) and must not
 * touch kernel text. A violation is reported and stops the kernel.
 */
#include <zelvo/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include <zelvo/mm.h>
#include <zelvo/sched.h>
#include <zelvo/vmalloc.h>
#include <zelvo/pagefault.h>
#include <zelvo/jump_label.h>
#include <zelvo/kstrtox.h>
#include <zelvo/init.h>
#include <arch/sections.h>

#include "slab.h"

// On: the checks are skipped. Switched on at most once, at the end of start-up.
static struct static_key usercopy_checks_off = STATIC_KEY_INIT_FALSE;
bool usercopy_checks_wanted = true;

void usercopy_report_abort(const char *name, const char *detail, bool to_user, unsigned long offset,
			   unsigned long len)
{
	pr_emerg("usercopy: Kernel memory %s attempt detected %s %s%s%s%s (offset %lu, size %lu)!\n",
		 to_user ? "exposure" : "overwrite", to_user ? "from" : "to", name ? name : "unknown?!",
		 detail ? " '" : "", detail ? detail : "", detail ? "'" : "", offset, len);
	BUG();
}

void __copy_overflow(int size, unsigned long count) { WARN(1, "Buffer overflow detected (%d < %lu)!\n", size, count); }

enum stack_verdict { NOT_STACK, GOOD_STACK, BAD_STACK };

/*
 * Every frame starts with the back-chain word (the caller's frame), then
 * the saved return address; a frame's objects lie from 8 bytes into it up
 * to the next frame. The walk starts at the checker's own frame.
 */
static noinline enum stack_verdict check_stack_object(const void *obj, unsigned long len)
{
	unsigned long stack = (unsigned long)current->stack, stack_end = stack + THREAD_SIZE;
	unsigned long p = (unsigned long)obj;
	if (p + len <= stack || p >= stack_end)
		return NOT_STACK;
	if (p < stack || p + len > stack_end)
		return BAD_STACK;
	unsigned long prev = 0, frame = (unsigned long)__builtin_frame_address(0);
	while (frame >= stack && frame < stack_end) {
		if (p + len <= frame)
			return prev && p >= prev + 2 * sizeof(void *) ? GOOD_STACK : BAD_STACK;
		prev = frame;
		frame = *(const unsigned long *)frame;
	}
	return BAD_STACK;
}

/*
 * __check_object_size is declared not to read the object (a buffer a copy
 * from user memory is about to fill): at -O2 g++ then takes the object as
 * unset and warns where its address is handed on, though only the address
 * is looked at here.
 */
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
static void check_heap_object(const void *ptr, unsigned long n, bool to_user)
{
	unsigned long p = (unsigned long)ptr;
	if (is_vmalloc_addr(ptr) && !pagefault_disabled()) {
		struct vmap_area *va = vmap_find_busy(p);
		if (!va)
			usercopy_report_abort("vmalloc", "no area", to_user, 0, n);
		if (n > va->end - p)
			usercopy_report_abort("vmalloc", nullptr, to_user, p - va->start, n);
		return;
	}
	if (!virt_addr_valid(ptr))
		return;
	struct folio *folio = virt_to_folio(ptr);
	if (folio_test_slab(folio)) {
		slab_usercopy_check(ptr, n, virt_to_slab(ptr), to_user);
	} else if (folio_test_large(folio)) {
		unsigned long offset = p - (unsigned long)folio_address(folio);
		if (n > folio_size(folio) - offset)
			usercopy_report_abort("page alloc", nullptr, to_user, offset, n);
	}
}

void __check_object_size(const void *ptr, unsigned long n, bool to_user)
{
	if (static_key_enabled(&usercopy_checks_off) || !n)
		return;
	unsigned long p = (unsigned long)ptr;
	if (p + n - 1 < p)
		usercopy_report_abort("wrapped address", nullptr, to_user, 0, p + n);
	if (p <= (unsigned long)ZERO_SIZE_PTR)
		usercopy_report_abort("null address", nullptr, to_user, p, n);
	switch (check_stack_object(ptr, n)) {
	case NOT_STACK:
		break;
	case GOOD_STACK:
		return;
	case BAD_STACK:
		usercopy_report_abort("process stack", nullptr, to_user,
				      (unsigned long)__builtin_frame_address(0) - p, n);
	}
	check_heap_object(ptr, n, to_user);
	unsigned long text = (unsigned long)_stext, text_end = (unsigned long)_etext;
	if (p < text_end && p + n > text)
		usercopy_report_abort("kernel text", nullptr, to_user, p - text, n);
}
#ifndef __clang__
#pragma GCC diagnostic pop
#endif

int usercopy_checks_setup(char *str)
{
	bool v;
	if (kstrtobool(str, &v))
		pr_warn("usercopy: Invalid option string for hardened_usercopy: '%s'\n", str);
	else
		usercopy_checks_wanted = v;
	return 1;
}
boot_switch(hardened_usercopy, usercopy_checks_setup);

int usercopy_checks_finish(void)
{
	if (!usercopy_checks_wanted)
		static_key_enable(&usercopy_checks_off);
	return 0;
}
late_initcall(usercopy_checks_finish);

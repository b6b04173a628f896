/*
 * Bug and warning sites. Each site is a trap instruction placed after the
 * site's own test, plus one 12-byte record in the __bug_table section that
 * gives the trap's address, the source file, the line and flags. The trap
 * handler asks report_bug (lib/bug.cpp) what the site is: a warning is
 * reported and execution resumes after the trap; a bug is fatal.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>
#include <zelvo/panic.h>

struct pt_regs;
struct module;

/*
 * The site record. Both addresses are self-relative (the target minus the
 * field's own address), so the table needs no relocation.
 */
struct bug_entry {
	s32 bug_addr_disp;
	s32 file_disp;
	u16 line;
	u16 flags;
};
static_assert(sizeof(struct bug_entry) == 12);
static_assert(offsetof(struct bug_entry, bug_addr_disp) == 0);
static_assert(offsetof(struct bug_entry, file_disp) == 4);
static_assert(offsetof(struct bug_entry, line) == 8);
static_assert(offsetof(struct bug_entry, flags) == 10);

#define BUG_FLAG_WARNING (1 << 0)
#define BUG_FLAG_ONCE (1 << 1)
#define BUG_FLAG_DONE (1 << 2)
#define BUG_FLAG_NO_CUT_HERE (1 << 3)
/* The taint number a warning sets, in the flags' high byte. */
#define BUG_FLAG_TAINT(taint) ((taint) << 8)
#define BUG_GET_TAINT(bug) ((bug)->flags >> 8)

enum bug_trap_type {
	BUG_TRAP_NONE = 0,
	BUG_TRAP_WARN = 1,
	BUG_TRAP_BUG = 2,
};

static inline unsigned long bug_addr(const struct bug_entry *bug)
{
	return (unsigned long)&bug->bug_addr_disp + (unsigned long)(long)bug->bug_addr_disp;
}

static inline const char *bug_file(const struct bug_entry *bug)
{
	return (const char *)((unsigned long)&bug->file_disp + (unsigned long)(long)bug->file_disp);
}

enum bug_trap_type report_bug(unsigned long bug_addr, struct pt_regs *regs);
struct bug_entry *find_bug_entry(unsigned long bugaddr);
void module_bug_attach(const void *hdr, const void *sechdrs, struct module *mod);
void module_bug_cleanup(struct module *mod);
void bug_clear_once_marks(void);
extern struct list_head module_bug_list;

/* Whether an address may be a kernel bug site (the processor layer's test). */
bool is_valid_bugaddr(unsigned long addr);

/* Once-only marks of the formatted warnings and one-shot messages, in one area. */
#define __once_mark __section("__data_once")
extern bool __start___data_once[] __attribute__((weak));
extern bool __stop___data_once[] __attribute__((weak));
/* Re-arms every once-only formatted warning and one-shot message. */
void clear_once_marks(void);

/* True the first time it is reached, then false until the marks are re-armed. */
#define DO_ONCE_LITE_IF(condition, func, ...)                                  \
	({                                                                     \
		static bool __once_mark __already_done;                        \
		bool __ret_do_once = !!(condition);                            \
		if (unlikely(__ret_do_once && !__already_done)) {              \
			__already_done = true;                                 \
			func(__VA_ARGS__);                                     \
		}                                                              \
		unlikely(__ret_do_once);                                       \
	})

#include <arch/bug.h>

/* The architecture gives __BUG_SITE(flags): the trap with its record. */
#define __WARN_FLAGS(flags) __BUG_SITE(BUG_FLAG_WARNING | (flags))
#define __WARN() __WARN_FLAGS(BUG_FLAG_TAINT(TAINT_WARN))
#define __WARN_printf(taint, arg...)                                           \
	do {                                                                   \
		__warn_printk(arg);                                            \
		__WARN_FLAGS(BUG_FLAG_NO_CUT_HERE | BUG_FLAG_TAINT(taint));    \
	} while (0)

#define BUG()                                                                  \
	do {                                                                   \
		__BUG_SITE(0);                                                 \
		__builtin_unreachable();                                       \
	} while (0)

#define BUG_ON(condition)                                                      \
	do {                                                                   \
		if (unlikely(condition))                                       \
			BUG();                                                 \
	} while (0)

#define WARN_ON(condition)                                                     \
	({                                                                     \
		int __ret_warn_on = !!(condition);                             \
		if (unlikely(__ret_warn_on))                                   \
			__WARN();                                              \
		unlikely(__ret_warn_on);                                       \
	})

#define WARN_ON_ONCE(condition)                                                \
	({                                                                     \
		int __ret_warn_on = !!(condition);                             \
		if (unlikely(__ret_warn_on))                                   \
			__WARN_FLAGS(BUG_FLAG_ONCE | BUG_FLAG_TAINT(TAINT_WARN)); \
		unlikely(__ret_warn_on);                                       \
	})

#define WARN(condition, format...)                                             \
	({                                                                     \
		int __ret_warn_on = !!(condition);                             \
		if (unlikely(__ret_warn_on))                                   \
			__WARN_printf(TAINT_WARN, format);                     \
		unlikely(__ret_warn_on);                                       \
	})

#define WARN_TAINT(condition, taint, format...)                                \
	({                                                                     \
		int __ret_warn_on = !!(condition);                             \
		if (unlikely(__ret_warn_on))                                   \
			__WARN_printf(taint, format);                          \
		unlikely(__ret_warn_on);                                       \
	})

#define __warn_once_report(format...) __WARN_printf(TAINT_WARN, format)
/* The message and its report print once; the mark lives in the once-only area. */
#define WARN_ONCE(condition, format...) DO_ONCE_LITE_IF(condition, __warn_once_report, format)

#define BUILD_BUG() static_assert(false, "BUILD_BUG")

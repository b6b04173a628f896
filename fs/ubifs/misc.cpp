/*
 * The three printers of an instance and its assertion handler: a failed
 * assertion is reported, then by the mount's "assert" action only traced,
 * turned into read-only mode, or made fatal.
 */
#include <zelvo/dump_stack.h>
#include <zelvo/panic.h>
#include <zelvo/sched.h>
#include <zelvo/sprintf.h>

#include "ubifs.h"

/* One message: level and prefix, the instance, what the caller wants said. */
static void ubifs_print(const char *fmt_prefix, const struct ubifs_info *c, void *caller, const char *fmt,
			va_list *args)
{
	struct va_format vaf = {fmt, args};

	if (caller)
		printk(fmt_prefix, c->vi.ubi_num, c->vi.vol_id, current->pid, caller, &vaf);
	else
		printk(fmt_prefix, c->vi.ubi_num, c->vi.vol_id, &vaf);
}

void ubifs_msg(const struct ubifs_info *c, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	ubifs_print(KERN_NOTICE "UBIFS (ubi%d:%d): %pV\n", c, nullptr, fmt, &args);
	va_end(args);
}

void ubifs_err(const struct ubifs_info *c, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	ubifs_print(KERN_ERR "UBIFS error (ubi%d:%d pid %d): %ps: %pV\n", c, __builtin_return_address(0), fmt, &args);
	va_end(args);
}

void ubifs_warn(const struct ubifs_info *c, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	ubifs_print(KERN_WARNING "UBIFS warning (ubi%d:%d pid %d): %ps: %pV\n", c, __builtin_return_address(0), fmt,
		    &args);
	va_end(args);
}

static const char *const assert_names[] = {
	[ASSACT_REPORT] = "report",
	[ASSACT_RO] = "read-only",
	[ASSACT_PANIC] = "panic",
};

const char *ubifs_assert_action_name(struct ubifs_info *c)
{
	if (c->assert_action >= ARRAY_SIZE(assert_names))
		return "report";
	return assert_names[c->assert_action];
}

void ubifs_assert_failed(struct ubifs_info *c, const char *expr, const char *file, int line)
{
	pr_err("UBIFS assert failed: %s, in %s:%u\n", expr, file, line);

	switch (c->assert_action) {
	case ASSACT_PANIC:
		BUG();
		break;
	case ASSACT_RO:
		ubifs_ro_mode(c, -EINVAL);
		break;
	case ASSACT_REPORT:
	default:
		dump_stack();
		break;
	}
}

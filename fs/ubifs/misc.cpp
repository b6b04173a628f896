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

void ubifs_msg(const struct ubifs_info *c, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	pr_notice("UBIFS (ubi%d:%d): %pV\n", c->vi.ubi_num, c->vi.vol_id, &vaf);
	va_end(args);
}

void ubifs_err(const struct ubifs_info *c, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	pr_err("UBIFS error (ubi%d:%d pid %d): %ps: %pV\n", c->vi.ubi_num, c->vi.vol_id, current->pid,
	       __builtin_return_address(0), &vaf);
	va_end(args);
}

void ubifs_warn(const struct ubifs_info *c, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	pr_warn("UBIFS warning (ubi%d:%d pid %d): %ps: %pV\n", c->vi.ubi_num, c->vi.vol_id, current->pid,
		__builtin_return_address(0), &vaf);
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

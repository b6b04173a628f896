// The text side of sysfs attribute files: a show method gets a page-sized,
// page-aligned buffer and builds its text in it piece by piece. Anything
// else handed in as a buffer is a caller's mistake and writes nothing.
#include <zelvo/sysfs.h>
#include <zelvo/sprintf.h>
#include <zelvo/bug.h>
#include <zelvo/pfn.h>
#include <stdarg.h>

int sysfs_emit(char *buf, const char *fmt, ...)
{
	va_list args;
	int len;

	if (WARN(!buf || ((unsigned long)buf & ~PAGE_MASK), "invalid sysfs_emit: buf:%p\n", buf))
		return 0;
	va_start(args, fmt);
	len = vscnprintf(buf, PAGE_SIZE, fmt, args);
	va_end(args);
	return len;
}

int sysfs_emit_at(char *buf, int at, const char *fmt, ...)
{
	va_list args;
	int len;

	if (WARN(!buf || ((unsigned long)buf & ~PAGE_MASK) || at < 0 || at >= (int)PAGE_SIZE,
		 "invalid sysfs_emit_at: buf:%p at:%d\n", buf, at))
		return 0;
	va_start(args, fmt);
	len = vscnprintf(buf + at, PAGE_SIZE - (size_t)at, fmt, args);
	va_end(args);
	return len;
}

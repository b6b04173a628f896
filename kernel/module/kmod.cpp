/*
 * Module requests go to the user-mode loader. Until user-mode helpers can
 * run there is no loader to ask, so every request fails as a missing
 * module would; callers look their object up again either way.
 */
#include <zelvo/kmod.h>
#include <zelvo/errno.h>
#include <zelvo/sprintf.h>

#define MODULE_NAME_MAX 64

int __request_module(bool wait, const char *fmt, ...)
{
	char module_name[MODULE_NAME_MAX];
	va_list args;
	int ret;

	va_start(args, fmt);
	ret = vsnprintf(module_name, sizeof(module_name), fmt, args);
	va_end(args);
	if (ret >= MODULE_NAME_MAX)
		return -ENAMETOOLONG;
	return -ENOENT;
}

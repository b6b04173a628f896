/*
 * Module requests go to the user-mode loader ("modprobe" sysctl): at most
 * 50 run at once, each a helper started with the module's name.
 */
#include <zelvo/kmod.h>
#include <zelvo/async.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/semaphore.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/umh.h>

/* Module names are shorter than this. */
#define MODULE_REQUEST_NAME_MAX 60
#define MAX_KMOD_CONCURRENT 50
#define MAX_KMOD_ALL_BUSY_TIMEOUT 5

static DEFINE_SEMAPHORE(kmod_concurrent_max, MAX_KMOD_CONCURRENT);

// The cleanup handed to call_usermodehelper_setup. Only argv[3], the copied name, and the array
// itself are heap memory; the other slots point at literals and modprobe_path and must not be
// freed.
static void free_modprobe_argv(struct usermode_request *info)
{
	kfree(info->argv[3]);
	kfree(info->argv);
}

static int call_modprobe(char *orig_module_name, int wait)
{
	static char *envp[] = {(char *)"HOME=/", (char *)"TERM=zelvo", (char *)"PATH=/sbin:/usr/sbin:/bin:/usr/bin",
			       nullptr};
	char **argv = (char **)kmalloc(sizeof(char *) * 5, GFP_KERNEL);
	if (!argv)
		return -ENOMEM;
	// The request gets its own copy because the caller's name sits in a stack buffer of
	// __request_module, which must not be tied to the life of the request.
	char *module_name = kstrdup(orig_module_name, GFP_KERNEL);
	if (!module_name) {
		kfree(argv);
		return -ENOMEM;
	}
	argv[0] = modprobe_path;
	argv[1] = (char *)"-q";
	argv[2] = (char *)"--";
	argv[3] = module_name;
	argv[4] = nullptr;

	struct usermode_request *info =
		call_usermodehelper_setup(modprobe_path, argv, envp, GFP_KERNEL, nullptr, free_modprobe_argv, nullptr);
	// With no request there is nothing to run free_modprobe_argv, so both allocations are freed
	// here. Once setup succeeds they belong to the request.
	if (!info) {
		kfree(module_name);
		kfree(argv);
		return -ENOMEM;
	}
	return call_usermodehelper_exec(info, wait | UMH_KILLABLE);
}

int __request_module(bool wait, const char *fmt, ...)
{
	char module_name[MODULE_REQUEST_NAME_MAX];
	va_list args;
	int ret;

	// Waiting from an asynchronous call can deadlock against the loader's own.
	WARN_ON_ONCE(wait && current_is_async());
	if (!modprobe_path[0])
		return -ENOENT;

	va_start(args, fmt);
	ret = vsnprintf(module_name, sizeof(module_name), fmt, args);
	va_end(args);
	// vsnprintf returns the length the full name needed: 59 characters fit with the terminator, 60
	// would have been cut and are refused.
	if (ret >= MODULE_REQUEST_NAME_MAX)
		return -ENAMETOOLONG;

	// A failed wait took no unit, so that path returns without up(); after success exactly one
	// up() must follow, whatever call_modprobe returns.
	ret = down_timeout(&kmod_concurrent_max, MAX_KMOD_ALL_BUSY_TIMEOUT * HZ);
	if (ret) {
		pr_warn_ratelimited("request_module: modprobe %s cannot be processed, kmod busy with %d threads for more "
				    "than %d seconds now\n",
				    module_name, MAX_KMOD_CONCURRENT, MAX_KMOD_ALL_BUSY_TIMEOUT);
		return ret;
	}
	ret = call_modprobe(module_name, wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC);
	up(&kmod_concurrent_max);
	return ret;
}

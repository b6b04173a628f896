// Test image: the key service from user mode. A kernel thread runs the
// usr/ programs in processes of their own once start-up is over.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(keysettings);

static bool image_keys_prog(const struct image_user_prog *prog)
{
	pid_t pid;
	int status = -1;
	int err = image_user_prog_run(prog, &pid, &status);

	pr_info("test keys: %s %d, status %d\n", prog->name, err, status);
	return !err && status == 0;
}

static int image_keys_run(void)
{
	static const char *const settings_argv[] = {"/bin/keysettings", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog settings = {"keysettings", IMAGE_USER_PROG_BYTES(keysettings),
							settings_argv, envp};
	bool ok = image_keys_prog(&settings);

	pr_info("test keys: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int image_keys_start(void)
{
	image_run_in_thread("keys-test", image_keys_run);
	return 0;
}
late_initcall(image_keys_start);

// Test image: loads the embedded module object with the loader, as
// init_module would after copying it in, lists its /sys/module directory,
// reads and writes its parameter file, then warns so that the report lists
// the module.
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/kernel.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

// Loads a module and then inspects it through sysfs, leaving every result in the log rather than
// in a return value. The listing helper and its directory callback share one static name table, so
// listings must not overlap. A sysfs path that fails to open is logged and skipped, and the later
// steps still run.
extern const char test_module_image[], test_module_image_end[];

#define MAX_NAMES 16
static char names[MAX_NAMES][32];
static int name_count;

static bool collect(struct dir_context *, const char *name, int len, loff_t, u64, unsigned int)
{
	// Skips dot entries, and names of 32 bytes or more, which would leave no room for the
	// terminator in a slot. Once the table is full, further names are dropped without notice.
	if (name[0] == '.' || name_count == MAX_NAMES || len >= 32)
		return true;
	memcpy(names[name_count], name, (size_t)len);
	names[name_count][len] = '\0';
	name_count++;
	return true;
}

// The directory's names, sorted so that the line does not depend on the
// file system's order.
static void list_dir(const char *path)
{
	struct file *dir = filp_open(path, O_RDONLY | O_DIRECTORY, 0);
	struct dir_context ctx = {collect, 0};
	char line[256];
	size_t n = 0;

	if (IS_ERR(dir)) {
		pr_info("test module: %s: open failed %ld\n", path, PTR_ERR(dir));
		return;
	}
	// The table is static and outlives a call; without this reset the second listing would also
	// show the first one's names.
	name_count = 0;
	iterate_dir(dir, &ctx);
	filp_close(dir, nullptr);
	for (int i = 1; i < name_count; i++)
		for (int j = i; j > 0 && strcmp(names[j - 1], names[j]) > 0; j--) {
			char t[32];
			memcpy(t, names[j], sizeof(t));
			memcpy(names[j], names[j - 1], sizeof(t));
			memcpy(names[j - 1], t, sizeof(t));
		}
	line[0] = '\0';
	// scnprintf returns the bytes actually stored, without the terminator, so n stops at 255 and
	// the remaining size never wraps. Sixteen long names can exceed the line and are then cut off.
	for (int i = 0; i < name_count && n < sizeof(line); i++)
		n += scnprintf(line + n, sizeof(line) - n, " %s", names[i]);
	pr_info("test module: %s:%s\n", path, line);
}

static void show_file(const char *path)
{
	struct file *f = filp_open(path, O_RDONLY, 0);
	char text[32];
	loff_t pos = 0;
	ssize_t n;

	if (IS_ERR(f)) {
		pr_info("test module: %s: open failed %ld\n", path, PTR_ERR(f));
		return;
	}
	n = kernel_read(f, text, sizeof(text) - 1, &pos);
	filp_close(f, nullptr);
	// An error or an empty file gives an empty string. For "42\n", n is 3 and the newline at index
	// 2 becomes the terminator.
	text[n > 0 ? n : 0] = '\0';
	if (n > 0 && text[n - 1] == '\n')
		text[n - 1] = '\0';
	pr_info("test module: %s reads '%s'\n", path, text);
}

static void store_file(const char *path, const char *value)
{
	struct file *f = filp_open(path, O_WRONLY, 0);
	loff_t pos = 0;

	if (IS_ERR(f)) {
		pr_info("test module: %s: open failed %ld\n", path, PTR_ERR(f));
		return;
	}
	ssize_t n = kernel_write(f, value, strlen(value), &pos);
	filp_close(f, nullptr);
	pr_info("test module: writing %s returned %zd\n", path, n);
}

static int load_embedded_module(void)
{
	unsigned long len = (unsigned long)(test_module_image_end - test_module_image);
	void *image = vmalloc(len);

	if (!image)
		return -12;
	memcpy(image, test_module_image, len);
	int ret = module_load(image, len, nullptr, 0);
	pr_info("test module: module_load returned %d\n", ret);

	// Nothing has mounted sysfs yet at this level.
	init_mkdir("/sys", 0755);
	int err = init_mount("sysfs", "/sys", "sysfs", 0, nullptr);
	if (err)
		pr_info("test module: mounting sysfs returned %d\n", err);
	list_dir("/sys/module/qhello");
	list_dir("/sys/module/qhello/parameters");
	show_file("/sys/module/qhello/parameters/greeting");
	store_file("/sys/module/qhello/parameters/greeting", "42");
	show_file("/sys/module/qhello/parameters/greeting");
	show_file("/sys/module/qhello/initstate");

	// Warns only after a successful load, since otherwise the report would have no new module to
	// list.
	WARN(ret == 0, "test module: loaded\n");
	return 0;
}
late_initcall(load_embedded_module);

// Sysfs start-up: the kernfs hierarchy every object directory lives in.
#include <zelvo/sysfs.h>
#include <zelvo/kernfs.h>
#include <zelvo/init.h>
#include <zelvo/err.h>

int __init sysfs_start(void)
{
	struct kernfs_root *root = kernfs_create_root(nullptr, KERNFS_ROOT_OPEN_PERM_CHECK, nullptr);

	if (IS_ERR(root))
		return (int)PTR_ERR(root);
	sysfs_root_node = kernfs_root_to_node(root);
	return 0;
}

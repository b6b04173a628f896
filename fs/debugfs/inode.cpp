// The debugging file system.
#include <zelvo/init.h>
#include <zelvo/errno.h>

// The availability of debugfs ("debugfs=on", "no-mount", "off").
const char *debugfs_mode_text;

static int debugfs_mode_text_setup(char *str)
{
	debugfs_mode_text = str;
	return str ? 0 : -EINVAL;
}
boot_switch(debugfs, debugfs_mode_text_setup);

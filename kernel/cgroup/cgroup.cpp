// Control groups.
#include <zelvo/init.h>

// Set by "cgroup_debug": the debug controller is shown.
bool cgroup_debug;

static int cgroup_debug_setup(char *str)
{
	cgroup_debug = true;
	return 1;
}
boot_switch(cgroup_debug, cgroup_debug_setup);

// The controllers "cgroup_disable=" turns off.
const char *cgroup_disable_text;

static int cgroup_disable_text_setup(char *str)
{
	cgroup_disable_text = str;
	return 1;
}
boot_switch(cgroup_disable, cgroup_disable_text_setup);

// The controllers "cgroup_no_v1=" keeps off the first hierarchy version.
const char *cgroup_no_v1_text;

static int cgroup_no_v1_text_setup(char *str)
{
	cgroup_no_v1_text = str;
	return 1;
}
boot_switch(cgroup_no_v1, cgroup_no_v1_text_setup);

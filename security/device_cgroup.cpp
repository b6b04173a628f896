// The control groups' device check. Device rules exist only as control-group
// programs of the device attach type; with none attached anywhere the check
// is one counter read.
#include <zelvo/device_cgroup.h>
#include <zelvo/bpf-cgroup.h>

int devcgroup_check_permission(short type, u32 major, u32 minor, short access)
{
	if (!cgroup_bpf_enabled(CGROUP_DEVICE))
		return 0;
	return __cgroup_bpf_check_dev_permission(type, major, minor, access, CGROUP_DEVICE);
}

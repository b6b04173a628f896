// The device control group's permission hook. No device groups exist yet,
// so no task is restricted: every access is allowed.
#include <zelvo/device_cgroup.h>

int devcgroup_check_permission(short type, u32 major, u32 minor, short access) { return 0; }

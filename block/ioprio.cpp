// I/O priorities: the check a requested priority passes before a task or a
// request may carry it. The class sits in bits 13-15, the level in bits 0-2.
#include <zelvo/iocontext.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>

enum {
	IOPRIO_CLASS_NONE = 0,
	IOPRIO_CLASS_RT = 1,
	IOPRIO_CLASS_BE = 2,
	IOPRIO_CLASS_IDLE = 3,
};

int ioprio_check_cap(int ioprio)
{
	switch ((ioprio >> 13) & 7) {
	case IOPRIO_CLASS_RT:
		// Real time can starve everyone else.
		if (!capable(CAP_SYS_ADMIN) && !capable(CAP_SYS_NICE))
			return -EPERM;
		return 0;
	case IOPRIO_CLASS_BE:
	case IOPRIO_CLASS_IDLE:
		return 0;
	case IOPRIO_CLASS_NONE:
		// "Derive it from the task" has no level of its own.
		return (ioprio & 7) ? -EINVAL : 0;
	default:
		return -EINVAL;
	}
}

/* The reboot call's magic numbers and commands: the kernel's own list. */
#pragma once

#include "../../../include/uapi/reboot.h"

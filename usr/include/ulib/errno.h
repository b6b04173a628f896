/*
 * Error numbers: the kernel's own list, which user programs share. Every
 * stub returns a failed call's error as -errno; there is no errno variable.
 */
#pragma once

#include "../../../include/uapi/errno.h"

/*
 * UBI block devices: read-only disks over UBI volumes. None is made yet;
 * start-up already calls in here so that the devices slot in without
 * touching it.
 */
#include "ubi.h"

int ubiblock_init(void) { return 0; }

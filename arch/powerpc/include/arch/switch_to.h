/* The task switch and the idle wait (arch/powerpc/kernel/process.cpp). */
#pragma once

#include <arch/irqflags.h>
#include <e500/switch_to.h>

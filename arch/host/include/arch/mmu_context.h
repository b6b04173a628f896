/* Hardware context ids, run over the host's register file. */
#pragma once

#include <e500/mmu_context.h>

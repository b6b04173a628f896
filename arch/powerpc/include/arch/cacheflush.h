/* Instruction-cache coherence and user-page clearing: the e500 definitions. */
#pragma once

#include <e500/cacheflush.h>

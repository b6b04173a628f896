/* The e500 MMU as the kernel programs it: the e500 definitions. */
#pragma once

#include <e500/mmu.h>

/* The e500 MMU, as the host's model of it is programmed. */
#pragma once

#include <e500/mmu.h>

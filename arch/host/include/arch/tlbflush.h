/* TLB invalidation, run over the host's TLB model. */
#pragma once

#include <e500/tlbflush.h>

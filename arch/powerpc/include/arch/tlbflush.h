/* TLB invalidation after page-table changes: the e500 definitions. */
#pragma once

#include <e500/tlbflush.h>

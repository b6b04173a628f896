/* The e500 page tables, kept as data on the host: the same code fills and walks them. */
#pragma once

#include <e500/pgtable.h>

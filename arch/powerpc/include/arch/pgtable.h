/* Kernel page tables and the page-table entry format: the e500 definitions. */
#pragma once

#include <e500/pgtable.h>

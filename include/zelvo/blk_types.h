/* The block layer's basic types, shared by the bio and disk headers. */
#pragma once

#include <zelvo/types.h>

typedef u64 sector_t;

#define SECTOR_SHIFT 9

struct io_comp_batch;

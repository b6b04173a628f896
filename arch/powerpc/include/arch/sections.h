/* Bounds of the image's sections: the e500 definitions. */
#pragma once

#include <e500/sections.h>

/* The image's exception table is sorted after the link (scripts/sortextable.py). */
#define ARCH_EXTABLE_SORTED_BY_BUILD 1

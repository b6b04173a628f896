/* Logical memory blocks of dynamic-reconfiguration memory: the e500 definitions. */
#pragma once

#include <e500/drmem.h>

/* The processor description: the e500 definitions. */
#pragma once

#include <e500/cputable.h>

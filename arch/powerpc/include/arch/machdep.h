/* The board description and the boot processor's number. */
#pragma once

#include <e500/machdep.h>

/* The host build describes the same layout as the target's. */
#pragma once

#include "../../../powerpc/include/arch/layout.h"

/* Internet-checksum primitives of the processor layer. */
#pragma once

#include <e500/checksum.h>

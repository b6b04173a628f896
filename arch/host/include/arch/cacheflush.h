/* Instruction-cache maintenance, run over the host's counting cache operations. */
#pragma once

#include <e500/cacheflush.h>

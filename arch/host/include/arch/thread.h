/* The host's per-task state: the same record as the target's. */
#pragma once

#include <e500/thread.h>

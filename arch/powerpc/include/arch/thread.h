/* Per-task processor state: the e500 definitions. */
#pragma once

#include <e500/thread.h>

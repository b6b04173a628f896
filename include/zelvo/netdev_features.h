/* Network-device feature words (net/core/). */
#pragma once

#include <zelvo/types.h>

typedef u64 netdev_features_t;

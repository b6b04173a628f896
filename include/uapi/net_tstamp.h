/* Hardware time-stamping configuration, as programs pass it with SIOCSHWTSTAMP and SIOCGHWTSTAMP. */
#pragma once

#include <zelvo/types.h>

/* Only flag: the receive filter may be set on a bonded device. */
#define HWTSTAMP_FLAG_BONDED_PHC_INDEX 0x1
#define HWTSTAMP_FLAG_MASK HWTSTAMP_FLAG_BONDED_PHC_INDEX
/* Transmit types 0..3 and receive filters 0..15. */
#define HWTSTAMP_TX_LAST 3
#define HWTSTAMP_FILTER_LAST 15

struct hwtstamp_user_config {
	s32 flags;
	s32 tx_type;
	s32 rx_filter;
};
static_assert(sizeof(struct hwtstamp_user_config) == 12);
static_assert(offsetof(struct hwtstamp_user_config, tx_type) == 4);
static_assert(offsetof(struct hwtstamp_user_config, rx_filter) == 8);

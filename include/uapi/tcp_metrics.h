/*
 * The "tcp_metrics" generic netlink family: commands and attributes as
 * user space sees them.
 */
#pragma once

#define TCP_METRICS_GENL_NAME "tcp_metrics"
#define TCP_METRICS_GENL_VERSION 1

enum {
	TCPM_CMD_UNSPEC,
	TCPM_CMD_GET,
	TCPM_CMD_DEL,
};

enum {
	TCPM_A_UNSPEC,
	TCPM_A_DST4,
	TCPM_A_DST6,
	TCPM_A_AGE,
	TCPM_A_UNUSED4,
	TCPM_A_UNUSED5,
	TCPM_A_VALUES,
	TCPM_A_FO_MSS,
	TCPM_A_FO_SYN_LOSSES,
	TCPM_A_FO_LOSS_AGE,
	TCPM_A_FO_COOKIE,
	TCPM_A_SRC4,
	TCPM_A_SRC6,
	TCPM_A_PAD,
	TCPM_A_MAX = TCPM_A_PAD,
};

/* Inside TCPM_A_VALUES: value i + 1 for stored value i (RTT and variation in ms), then both in the stored unit. */
enum {
	TCPM_V_UNSPEC,
	TCPM_V_RTT_MS,
	TCPM_V_RTTVAR_MS,
	TCPM_V_SSTHRESH,
	TCPM_V_CWND,
	TCPM_V_REORDERING,
	TCPM_V_RTT,
	TCPM_V_RTTVAR,
};

/*
 * A namespace's IPv4 statistics: the IP, ICMP, UDP, UDP-Lite, TCP and
 * extended counters, kept by the names the statistics files print them
 * under. Each list below gives the counters of one block in index order;
 * the enum and a names table are made from the same list, so a file that
 * prints a block walks the list.
 *
 * The system has one processor, so each block is one array inside the
 * namespace record. Updates run with bottom halves disabled: a counter
 * bumped in process context cannot then lose an update made by the receive
 * softirq on top of it, and a 64-bit counter is never seen half written by
 * another updater. Readers take the same guard (snmp_read*).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/bottom_half.h>

/* IP counters, 64-bit: the /proc/net/snmp "Ip" list, then the "IpExt" list. */
#define IP_MIB_LIST(X)                                                                               \
	X(InReceives) X(InHdrErrors) X(InAddrErrors) X(ForwDatagrams) X(InUnknownProtos) X(InDiscards) \
	X(InDelivers) X(OutRequests) X(OutDiscards) X(OutNoRoutes) X(ReasmTimeout) X(ReasmReqds)     \
	X(ReasmOKs) X(ReasmFails) X(FragOKs) X(FragFails) X(FragCreates) X(OutTransmits)              \
	X(InNoRoutes) X(InTruncatedPkts) X(InMcastPkts) X(OutMcastPkts) X(InBcastPkts) X(OutBcastPkts) \
	X(InOctets) X(OutOctets) X(InMcastOctets) X(OutMcastOctets) X(InBcastOctets) X(OutBcastOctets) \
	X(InCsumErrors) X(InNoECTPkts) X(InECT1Pkts) X(InECT0Pkts) X(InCEPkts) X(ReasmOverlaps)

/* ICMP message counters; the per-type counters are a block of their own. */
#define ICMP_MIB_LIST(X) \
	X(InMsgs) X(InErrors) X(InCsumErrors) X(OutMsgs) X(OutErrors) X(OutRateLimitGlobal) X(OutRateLimitHost)

#define TCP_MIB_LIST(X)                                                                         \
	X(RtoAlgorithm) X(RtoMin) X(RtoMax) X(MaxConn) X(ActiveOpens) X(PassiveOpens) X(AttemptFails) \
	X(EstabResets) X(CurrEstab) X(InSegs) X(OutSegs) X(RetransSegs) X(InErrs) X(OutRsts) X(InCsumErrors)

/* UDP and UDP-Lite share the list; each has its own block. */
#define UDP_MIB_LIST(X)                                                                            \
	X(InDatagrams) X(NoPorts) X(InErrors) X(OutDatagrams) X(RcvbufErrors) X(SndbufErrors) X(InCsumErrors) \
	X(IgnoredMulti) X(MemErrors)

/* Extended TCP and IP counters ("TcpExt"), indexes 1 to 126; index 0 is unused. */
#define EXT_MIB_LIST(X) \
	X(SyncookiesSent) X(SyncookiesRecv) X(SyncookiesFailed) X(EmbryonicRsts) X(PruneCalled) \
	X(RcvPruned) X(OfoPruned) X(OutOfWindowIcmps) X(LockDroppedIcmps) X(ArpFilter) X(TW) X(TWRecycled) \
	X(TWKilled) X(PAWSActive) X(PAWSEstab) X(DelayedACKs) X(DelayedACKLocked) X(DelayedACKLost) \
	X(ListenOverflows) X(ListenDrops) X(TCPHPHits) X(TCPPureAcks) X(TCPHPAcks) X(TCPRenoRecovery) \
	X(TCPSackRecovery) X(TCPSACKReneging) X(TCPSACKReorder) X(TCPRenoReorder) X(TCPTSReorder) \
	X(TCPFullUndo) X(TCPPartialUndo) X(TCPDSACKUndo) X(TCPLossUndo) X(TCPLostRetransmit) \
	X(TCPRenoFailures) X(TCPSackFailures) X(TCPLossFailures) X(TCPFastRetrans) X(TCPSlowStartRetrans) \
	X(TCPTimeouts) X(TCPLossProbes) X(TCPLossProbeRecovery) X(TCPRenoRecoveryFail) \
	X(TCPSackRecoveryFail) X(TCPRcvCollapsed) X(TCPDSACKOldSent) X(TCPDSACKOfoSent) X(TCPDSACKRecv) \
	X(TCPDSACKOfoRecv) X(TCPAbortOnData) X(TCPAbortOnClose) X(TCPAbortOnMemory) X(TCPAbortOnTimeout) \
	X(TCPAbortOnLinger) X(TCPAbortFailed) X(TCPMemoryPressures) X(TCPMemoryPressuresChrono) \
	X(TCPSACKDiscard) X(TCPDSACKIgnoredOld) X(TCPDSACKIgnoredNoUndo) X(TCPSpuriousRTOs) \
	X(TCPMD5NotFound) X(TCPMD5Unexpected) X(TCPMD5Failure) X(TCPSackShifted) X(TCPSackMerged) \
	X(TCPSackShiftFallback) X(TCPBacklogDrop) X(PFMemallocDrop) X(TCPMinTTLDrop) X(TCPDeferAcceptDrop) \
	X(IPReversePathFilter) X(TCPTimeWaitOverflow) X(TCPReqQFullDoCookies) X(TCPReqQFullDrop) \
	X(TCPRetransFail) X(TCPRcvCoalesce) X(TCPBacklogCoalesce) X(TCPOFOQueue) X(TCPOFODrop) \
	X(TCPOFOMerge) X(TCPChallengeACK) X(TCPSYNChallenge) X(TCPFastOpenActive) X(TCPFastOpenActiveFail) \
	X(TCPFastOpenPassive) X(TCPFastOpenPassiveFail) X(TCPFastOpenListenOverflow) \
	X(TCPFastOpenCookieReqd) X(TCPFastOpenBlackhole) X(TCPSpuriousRtxHostQueues) X(BusyPollRxPackets) \
	X(TCPAutoCorking) X(TCPFromZeroWindowAdv) X(TCPToZeroWindowAdv) X(TCPWantZeroWindowAdv) \
	X(TCPSynRetrans) X(TCPOrigDataSent) X(TCPHystartTrainDetect) X(TCPHystartTrainCwnd) \
	X(TCPHystartDelayDetect) X(TCPHystartDelayCwnd) X(TCPACKSkippedSynRecv) X(TCPACKSkippedPAWS) \
	X(TCPACKSkippedSeq) X(TCPACKSkippedFinWait2) X(TCPACKSkippedTimeWait) X(TCPACKSkippedChallenge) \
	X(TCPWinProbe) X(TCPKeepAlive) X(TCPMTUPFail) X(TCPMTUPSuccess) X(TCPDelivered) X(TCPDeliveredCE) \
	X(TCPAckCompressed) X(TCPZeroWindowDrop) X(TCPRcvQDrop) X(TCPWqueueTooBig) \
	X(TCPFastOpenPassiveAltKey) X(TcpTimeoutRehash) X(TcpDuplicateDataRehash) X(TCPDSACKRecvSegs) \
	X(TCPDSACKIgnoredDubious) X(TCPMigrateReqSuccess) X(TCPMigrateReqFailure) X(TCPPLBRehash)

#define SNMP_MIB_ENUM(name) name,
enum class ip_mib : u8 { IP_MIB_LIST(SNMP_MIB_ENUM) Count };
enum class icmp_mib : u8 { ICMP_MIB_LIST(SNMP_MIB_ENUM) Count };
enum class tcp_mib : u8 { TCP_MIB_LIST(SNMP_MIB_ENUM) Count };
enum class udp_mib : u8 { UDP_MIB_LIST(SNMP_MIB_ENUM) Count };
enum class ext_mib : u8 { Unused = 0, EXT_MIB_LIST(SNMP_MIB_ENUM) Count };
#undef SNMP_MIB_ENUM

static_assert((int)ip_mib::Count == 36);
static_assert((int)ext_mib::Count == 127 && (int)ext_mib::TCPBacklogCoalesce == 78);
static_assert((int)ext_mib::IPReversePathFilter == 72);

/* ICMP per-type counters: 0 to 255 received of that type, 256 to 511 sent of type - 256. */
#define ICMPMSG_MIB_MAX 512

/* The namespace's blocks (net->ipv4.mib). */
struct netns_mib {
	u64 ip[(int)ip_mib::Count];
	unsigned long icmp[(int)icmp_mib::Count];
	unsigned long icmpmsg[ICMPMSG_MIB_MAX];
	unsigned long tcp[(int)tcp_mib::Count];
	unsigned long udp[(int)udp_mib::Count];
	unsigned long udplite[(int)udp_mib::Count];
	unsigned long ext[(int)ext_mib::Count];
	/* Multipath TCP's counters, installed with the namespace's first MPTCP socket. */
	unsigned long *mptcp_statistics;
};

template <typename T> static inline void snmp_add(T *counter, unsigned long n)
{
	local_bh_disable();
	*counter += n;
	local_bh_enable();
}

template <typename T> static inline T snmp_read(const T *counter)
{
	local_bh_disable();
	T v = *counter;
	local_bh_enable();
	return v;
}

/*
 * One counter of a block, summed over the processors (one here). A 64-bit
 * counter is read whole: updaters exclude the reader, so it never sees the
 * halves of two different values.
 */
static inline unsigned long snmp_fold_field(const unsigned long *block, int index) { return snmp_read(&block[index]); }
static inline u64 snmp_fold_field64(const u64 *block, int index) { return snmp_read(&block[index]); }

/*
 * Updates by name: ip_stats_inc(net, ip_mib::InReceives). Templates so
 * that the namespace record need not be complete where this is included.
 */
template <typename Net> static inline void ip_stats_add(Net *net, ip_mib f, unsigned long n)
{
	snmp_add(&net->ipv4.mib.ip[(int)f], n);
}
template <typename Net> static inline void ip_stats_inc(Net *net, ip_mib f) { ip_stats_add(net, f, 1); }
template <typename Net> static inline u64 ip_stats_read(Net *net, ip_mib f)
{
	return snmp_fold_field64(net->ipv4.mib.ip, (int)f);
}

template <typename Net> static inline void icmp_stats_inc(Net *net, icmp_mib f) { snmp_add(&net->ipv4.mib.icmp[(int)f], 1); }
/* A message of type sent (out) or received. */
template <typename Net> static inline void icmpmsg_stats_inc(Net *net, u8 type, bool out)
{
	snmp_add(&net->ipv4.mib.icmpmsg[(out ? 256 : 0) + type], 1);
}
template <typename Net> static inline void tcp_stats_inc(Net *net, tcp_mib f) { snmp_add(&net->ipv4.mib.tcp[(int)f], 1); }
/* n may be negative (CurrEstab). */
template <typename Net> static inline void tcp_stats_add(Net *net, tcp_mib f, long n)
{
	snmp_add(&net->ipv4.mib.tcp[(int)f], (unsigned long)n);
}
template <typename Net> static inline unsigned long tcp_stats_read(Net *net, tcp_mib f)
{
	return snmp_read(&net->ipv4.mib.tcp[(int)f]);
}
template <typename Net> static inline void udp_stats_inc(Net *net, udp_mib f, bool lite)
{
	snmp_add(&(lite ? net->ipv4.mib.udplite : net->ipv4.mib.udp)[(int)f], 1);
}
template <typename Net> static inline void ext_stats_add(Net *net, ext_mib f, unsigned long n)
{
	snmp_add(&net->ipv4.mib.ext[(int)f], n);
}
template <typename Net> static inline void ext_stats_inc(Net *net, ext_mib f) { ext_stats_add(net, f, 1); }
template <typename Net> static inline unsigned long ext_stats_read(Net *net, ext_mib f)
{
	return snmp_read(&net->ipv4.mib.ext[(int)f]);
}

/*
 * IPv6 counters: their own indexes, in the record layout the per-device
 * and per-namespace blocks share. Index 0 is never counted; the order of
 * /proc/net/snmp6 is not the index order (net/ipv6/proc.cpp has it).
 */
enum class ipv6_mib : u8 {
	Unused = 0,
	InReceives = 1, InOctets, InDelivers, OutForwDatagrams, OutRequests, OutOctets,
	InHdrErrors, InTooBigErrors, InNoRoutes, InAddrErrors, InUnknownProtos, InTruncatedPkts,
	InDiscards, OutDiscards, OutNoRoutes, ReasmTimeout, ReasmReqds, ReasmOKs, ReasmFails,
	FragOKs, FragFails, FragCreates, InMcastPkts, OutMcastPkts, InBcastPkts, OutBcastPkts,
	InMcastOctets, OutMcastOctets, InBcastOctets, OutBcastOctets, InCsumErrors,
	InNoECTPkts, InECT1Pkts, InECT0Pkts, InCEPkts, ReasmOverlaps, OutTransmits,
	Count
};
static_assert((int)ipv6_mib::InDelivers == 3 && (int)ipv6_mib::InDiscards == 13 && (int)ipv6_mib::InMcastOctets == 27);
static_assert((int)ipv6_mib::InNoECTPkts == 32 && (int)ipv6_mib::OutTransmits == 37 && (int)ipv6_mib::Count == 38);

enum class icmpv6_mib : u8 {
	Unused = 0, InMsgs, InErrors, OutMsgs, OutErrors, InCsumErrors, OutRateLimitHost, Count
};
static_assert((int)icmpv6_mib::Count == 7);

/* UDP and UDP-Lite over IPv6 use udp_mib's names one index higher (index 0 unused). */
#define UDP6_MIB_MAX ((int)udp_mib::Count + 1)
static inline int udp6_mib_index(udp_mib f) { return (int)f + 1; }

/* One IPv6 statistics record: the 64-bit counters, then the update sequence word. */
struct ipstats6_mib {
	u64 mibs[(int)ipv6_mib::Count];
	u32 syncp;
};
struct icmpv6_mib_device {
	unsigned long mibs[(int)icmpv6_mib::Count];
};
struct icmpv6msg_mib_device {
	unsigned long mibs[ICMPMSG_MIB_MAX];
};

/* The namespace's IPv6 blocks (net->ipv6.mib6). */
struct netns_mib6 {
	struct ipstats6_mib ip6;
	struct icmpv6_mib_device icmp6;
	struct icmpv6msg_mib_device icmp6msg;
	unsigned long udp6[UDP6_MIB_MAX];
	unsigned long udplite6[UDP6_MIB_MAX];
};

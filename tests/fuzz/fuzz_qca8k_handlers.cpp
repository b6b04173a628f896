// The QCA8K switch's management-frame handlers, on frames as a switch (or
// anything on the conduit) may send them.
//
// Input: one choice byte (bit 0: the counter handler, else the register
// reply handler; bit 1: a QCA8337, else a QCA8327; bit 2: the reply's
// sequence is the awaited one; bits 4-6: the port whose counters are
// awaited), then the frame. The frame sits in an exactly sized heap copy,
// so any read past its end is caught. Invariants: a reply counts as an
// acknowledgement only when its sequence matches and it holds every byte
// its length code promises; the counter handler writes only within the
// chip's counters, stores nothing from a frame too short for them, and
// counts every frame once.
#include "fuzz.h"

#include <zelvo/completion.h>
#include <zelvo/skbuff.h>
#include <zelvo/unaligned.h>

#include "../../drivers/net/dsa/qca/qca8k.h"

FUZZ_BOOT_KERNEL()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 512)
		return 0;
	uint8_t choice = data[0];
	fuzz::Bytes frame(data + 1, size - 1);

	static struct qca8k_priv priv;
	static struct dsa_switch ds;
	static struct qca8k_match_data info;
	static bool ready;
	if (!ready) {
		init_completion(&priv.mgmt_eth_data.rw_done);
		init_completion(&priv.mib_eth_data.rw_done);
		spin_lock_init(&priv.mib_eth_data.lock);
		ds.priv = &priv;
		priv.ds = &ds;
		priv.info = &info;
		ready = true;
	}
	info.mib_count = choice & 2 ? QCA8K_MIB_COUNT : QCA8K_MIB_COUNT - 2;

	struct sk_buff skb = {};
	skb.data = frame.data();
	skb.len = (unsigned int)frame.len;

	if (!(choice & 1)) {
		struct qca8k_mgmt_eth_data *mgmt = &priv.mgmt_eth_data;
		mgmt->seq = frame.len >= 8 ? get_unaligned_le32(frame.data() + 4) : 0;
		if (!(choice & 4))
			mgmt->seq++;
		memset(mgmt->data, 0, sizeof(mgmt->data));
		mgmt->ack = false;
		reinit_completion(&mgmt->rw_done);
		qca8k_rw_reg_ack_handler(&ds, &skb);
		fuzz_check(completion_done(&mgmt->rw_done));
		if (mgmt->ack) {
			fuzz_check(choice & 4);
			fuzz_check(frame.len >= QCA_HDR_MGMT_HEADER_LEN);
			u32 command = get_unaligned_le32(frame.data());
			u32 bytes = qca8k_len_bytes((command >> 20) & 0xf);
			if ((command >> 28) & 1 && bytes > 4)
				fuzz_check(frame.len >= QCA_HDR_MGMT_HEADER_LEN + (bytes > 32 ? 28 : bytes - 4), "len %zu",
					   frame.len);
		}
		return 0;
	}

	struct qca8k_mib_eth_data *mib = &priv.mib_eth_data;
	unsigned int count = info.mib_count;
	std::unique_ptr<u64[]> counters(new u64[count]);
	for (unsigned int i = 0; i < count; i++)
		counters[i] = 0x5a5a5a5a5a5a5a5aull;
	mib->data = counters.get();
	mib->req_port = (choice >> 4) & 7;
	refcount_set(&mib->port_parsed, 7);
	reinit_completion(&mib->rw_done);
	qca8k_mib_autocast_handler(&ds, &skb);
	fuzz_check(refcount_read(&mib->port_parsed) == 6);
	bool stored = false;
	for (unsigned int i = 0; i < count; i++)
		stored |= counters[i] != 0x5a5a5a5a5a5a5a5aull;
	if (stored)
		fuzz_check(frame.len >= qca8k_mib_frame_len(count), "len %zu", frame.len);
	mib->data = nullptr;
	// With no collection waiting, a frame counts for nothing.
	qca8k_mib_autocast_handler(&ds, &skb);
	fuzz_check(refcount_read(&mib->port_parsed) == 6);
	return 0;
}

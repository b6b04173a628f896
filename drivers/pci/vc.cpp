// Virtual Channel state: the port and per-channel arbitration settings of
// a function's VC, MFVC and VC9 capabilities, which a reset or a power
// change loses, copied into its save buffers and written back, with the
// arbitration tables loaded again and re-enabled channels negotiated
// with the link partner.
#include "pci.h"

#include <zelvo/errno.h>
#include <zelvo/printk.h>

// Runs one layout routine over the three capabilities for sizing, saving and restoring, so that
// the three passes agree on where each field lies. pci_allocate_vc_save_buffers comes first and
// calls vc_save_restore_buffer without a buffer to learn the length. pci_save_vc_state then fills
// the buffers, and pci_restore_vc_state writes them back. A buffer holds the port control, the VC
// arbitration table if there is one, then for each channel its port arbitration table, if any, and
// its control register.
static const struct {
	u16 id;
	const char *name;
} vc_caps[] = {
	{PCI_EXT_CAP_ID_MFVC, "MFVC"},
	{PCI_EXT_CAP_ID_VC, "VC"},
	{PCI_EXT_CAP_ID_VC9, "VC9"},
};

// Counts in dwords, not bytes. Callers pass size / 4, which is exact: the smallest table, 32
// phases of one bit, is 4 bytes.
static void pci_vc_save_restore_dwords(struct pci_dev *dev, int pos, u32 *buf, int dwords, bool save)
{
	for (int i = 0; i < dwords; i++, buf++) {
		if (save)
			pci_read_config_dword(dev, pos + i * 4, buf);
		else
			pci_write_config_dword(dev, pos + i * 4, *buf);
	}
}

static void pci_vc_load_arb_table(struct pci_dev *dev, int pos)
{
	u16 ctrl;

	pci_read_config_word(dev, pos + PCI_VC_PORT_CTRL, &ctrl);
	// The load bit tells the device to take in the table just written, and the status bit reads as
	// set until it has. A timeout is logged and the restore goes on.
	pci_write_config_word(dev, pos + PCI_VC_PORT_CTRL, ctrl | PCI_VC_PORT_CTRL_LOAD_TABLE);
	if (!pci_wait_for_pending(dev, pos + PCI_VC_PORT_STATUS, PCI_VC_PORT_STATUS_TABLE))
		pci_err(dev, "VC arbitration table failed to load\n");
}

static void pci_vc_load_port_arb_table(struct pci_dev *dev, int pos, int res)
{
	// Channel registers repeat every 12 bytes, so channel 2 has its control 24 bytes after that of
	// channel 0.
	int ctrl_pos = pos + PCI_VC_RES_CTRL + res * 12, status_pos = pos + PCI_VC_RES_STATUS + res * 12;
	u32 ctrl;

	pci_read_config_dword(dev, ctrl_pos, &ctrl);
	pci_write_config_dword(dev, ctrl_pos, ctrl | PCI_VC_RES_CTRL_LOAD_TABLE);
	if (!pci_wait_for_pending(dev, status_pos, PCI_VC_RES_STATUS_TABLE))
		pci_err(dev, "VC%d port arbitration table failed to load\n", res);
}

// Enables channel res on a downstream port, and the channel of the same
// id on the VC capability of the port above (its link partner).
static void pci_vc_enable(struct pci_dev *dev, int pos, int res)
{
	int ctrl_pos = pos + PCI_VC_RES_CTRL + res * 12, status_pos = pos + PCI_VC_RES_STATUS + res * 12;
	struct pci_dev *link = nullptr;
	int status_pos2 = 0;
	u32 ctrl, header;

	if (!pci_is_pcie(dev) || !pcie_downstream_port(dev))
		return;
	pci_read_config_dword(dev, ctrl_pos, &ctrl);
	u32 id = ctrl & PCI_VC_RES_CTRL_ID;
	pci_read_config_dword(dev, pos, &header);
	// A VC9 capability or a port on the root bus has no partner to look for, so only its own
	// channel is enabled below.
	if ((header & 0xffff) != PCI_EXT_CAP_ID_VC9 && !pci_is_root_bus(dev->bus) && dev->bus->self) {
		struct pci_dev *up = dev->bus->self;
		int pos2 = pci_find_ext_capability(up, PCI_EXT_CAP_ID_VC);
		if (pos2) {
			u32 cap1;
			pci_read_config_dword(up, pos2 + PCI_VC_PORT_CAP1, &cap1);
			int evcc = cap1 & PCI_VC_CAP1_EVCC;
			// Starts at 1 because channel 0 is permanently enabled.
			for (int i = 1; i <= evcc; i++) {
				int ctrl_pos2 = pos2 + PCI_VC_RES_CTRL + i * 12;
				u32 ctrl2;
				pci_read_config_dword(up, ctrl_pos2, &ctrl2);
				// Matched by id, as the two ends may keep the same channel at different indexes.
				if ((ctrl2 & PCI_VC_RES_CTRL_ID) != id)
					continue;
				// A channel that is already on is switched off first, so that the next write is a
				// real change from off to on.
				if (ctrl2 & PCI_VC_RES_CTRL_ENABLE)
					pci_write_config_dword(up, ctrl_pos2, ctrl2 & ~PCI_VC_RES_CTRL_ENABLE);
				pci_write_config_dword(up, ctrl_pos2, ctrl2 | PCI_VC_RES_CTRL_ENABLE);
				link = up;
				status_pos2 = pos2 + PCI_VC_RES_STATUS + i * 12;
				break;
			}
		}
	}
	// Both ends are enabled before either is waited for, since negotiation cannot finish with one
	// end off.
	pci_write_config_dword(dev, ctrl_pos, ctrl | PCI_VC_RES_CTRL_ENABLE);
	if (!pci_wait_for_pending(dev, status_pos, PCI_VC_RES_STATUS_NEGO))
		pci_err(dev, "VC%d negotiation stuck pending\n", id >> 24);
	if (link && !pci_wait_for_pending(link, status_pos2, PCI_VC_RES_STATUS_NEGO))
		pci_err(link, "VC%d negotiation stuck pending\n", id >> 24);
}

// Without save_state this only adds up and returns the length in bytes, and writes no register.
// With save_state it returns 0 or a negative error. buf and len must advance by the same amounts
// at each step, or the sizing pass and the copying pass drift apart.
int vc_save_restore_buffer(struct pci_dev *dev, int pos, struct pci_cap_save_buffer *save_state, bool save)
{
	u8 *buf = save_state ? (u8 *)save_state->data : nullptr;
	int len = 0;
	u32 cap1;

	if (save_state) {
		// Sizes the capability again before any copying: a buffer of another length would be
		// overrun or read at the wrong fields.
		int size = vc_save_restore_buffer(dev, pos, nullptr, save);
		if (size < 0)
			return size;
		if ((u32)size != save_state->size) {
			pci_err(dev, "VC save buffer size does not match @0x%x\n", pos);
			return -ENOMEM;
		}
	}
	pci_read_config_dword(dev, pos + PCI_VC_PORT_CAP1, &cap1);
	// evcc counts the channels beyond channel 0. parb_size is in bits: a field value of 2 gives 1
	// << 2 = 4 bits for an entry.
	int evcc = cap1 & PCI_VC_CAP1_EVCC;
	int lpevcc = (cap1 & PCI_VC_CAP1_LPEVCC) >> 4;
	int parb_size = 1 << ((cap1 & PCI_VC_CAP1_ARB_SIZE) >> 10);

	// Port VC Control, in a dword of its own.
	if (buf) {
		// Restored before any channel is enabled again, because the arbitration choice must not
		// change while several low-priority channels are running.
		if (save)
			pci_read_config_word(dev, pos + PCI_VC_PORT_CTRL, (u16 *)buf);
		else
			pci_write_config_word(dev, pos + PCI_VC_PORT_CTRL, *(u16 *)buf);
		buf += 4;
	}
	len += 4;

	// The VC arbitration table, which only low-priority channels use.
	if (lpevcc) {
		u32 cap2;
		pci_read_config_dword(dev, pos + PCI_VC_PORT_CAP2, &cap2);
		// The field counts units of 16 bytes from the start of the capability, so 3 means byte 48;
		// 0 means no table.
		int vcarb_offset = (int)((cap2 & PCI_VC_CAP2_ARB_OFF) >> 24) * 16;
		if (vcarb_offset) {
			int phases = cap2 & PCI_VC_CAP2_128_PHASE ? 128 : cap2 & PCI_VC_CAP2_64_PHASE ? 64
								  : cap2 & PCI_VC_CAP2_32_PHASE ? 32
												 : 0;
			// Four bits a phase for channel 0 and the extra low-priority ones: with lpevcc 1 and
			// 32 phases, 2 * 32 * 4 / 8 = 32 bytes, or 8 dwords.
			int size = (lpevcc + 1) * phases * 4 / 8;
			if (size && buf) {
				pci_vc_save_restore_dwords(dev, pos + vcarb_offset, (u32 *)buf, size / 4, save);
				if (!save)
					pci_vc_load_arb_table(dev, pos);
				buf += size;
			}
			len += size;
		}
	}

	for (int i = 0; i < evcc + 1; i++) {
		u32 cap;
		pci_read_config_dword(dev, pos + PCI_VC_RES_CAP + i * 12, &cap);
		int parb_offset = (int)((cap & PCI_VC_RES_CAP_ARB_OFF) >> 24) * 16;
		if (parb_offset) {
			// The largest supported phase count wins. With none of these bits set the size is 0
			// and the table takes no room in the buffer.
			int phases = cap & PCI_VC_RES_CAP_256_PHASE				     ? 256
				     : cap & (PCI_VC_RES_CAP_128_PHASE_TB | PCI_VC_RES_CAP_128_PHASE) ? 128
				     : cap & PCI_VC_RES_CAP_64_PHASE				     ? 64
				     : cap & PCI_VC_RES_CAP_32_PHASE				     ? 32
												     : 0;
			// For example, 4-bit entries and 128 phases make 64 bytes.
			int size = parb_size * phases / 8;
			if (size && buf) {
				pci_vc_save_restore_dwords(dev, pos + parb_offset, (u32 *)buf, size / 4, save);
				buf += size;
			}
			len += size;
		}
		if (buf) {
			int ctrl_pos = pos + PCI_VC_RES_CTRL + i * 12;
			if (save) {
				pci_read_config_dword(dev, ctrl_pos, (u32 *)buf);
			} else {
				u32 saved = *(u32 *)buf, tmp;
				// The enable bit stays as it is: enabling goes through negotiation.
				pci_read_config_dword(dev, ctrl_pos, &tmp);
				tmp = (tmp & PCI_VC_RES_CTRL_ENABLE) | (saved & ~PCI_VC_RES_CTRL_ENABLE);
				pci_write_config_dword(dev, ctrl_pos, tmp);
				// The order matters: the table contents and the control register are in place
				// before the load is asked for, and the load comes before the enable, so the
				// channel starts with its own arbitration.
				if (saved & PCI_VC_RES_CTRL_ARB_SELECT)
					pci_vc_load_port_arb_table(dev, pos, i);
				// A channel that was on when saved and is off now differs in this bit and is
				// brought up here.
				if ((saved ^ tmp) & PCI_VC_RES_CTRL_ENABLE)
					pci_vc_enable(dev, pos, i);
			}
			buf += 4;
		}
		len += 4;
	}
	return buf ? 0 : len;
}

int pci_save_vc_state(struct pci_dev *dev)
{
	for (const auto &vc : vc_caps) {
		int pos = pci_find_ext_capability(dev, vc.id);
		if (!pos)
			continue;
		struct pci_cap_save_buffer *save_state = pci_find_ext_save_buffer(dev, vc.id);
		// A missing buffer fails the save at once, and capabilities later in the table are not
		// saved; the restore merely skips such a capability.
		if (!save_state) {
			pci_err(dev, "%s buffer not found in %s\n", vc.name, __func__);
			return -ENOMEM;
		}
		int ret = vc_save_restore_buffer(dev, pos, save_state, true);
		if (ret) {
			pci_err(dev, "%s save unsuccessful %s\n", vc.name, __func__);
			return ret;
		}
	}
	return 0;
}

void pci_restore_vc_state(struct pci_dev *dev)
{
	for (const auto &vc : vc_caps) {
		int pos = pci_find_ext_capability(dev, vc.id);
		struct pci_cap_save_buffer *save_state = pci_find_ext_save_buffer(dev, vc.id);
		if (pos && save_state)
			vc_save_restore_buffer(dev, pos, save_state, false);
	}
}

void pci_allocate_vc_save_buffers(struct pci_dev *dev)
{
	for (const auto &vc : vc_caps) {
		int pos = pci_find_ext_capability(dev, vc.id);
		if (!pos)
			continue;
		// With no buffer the save argument has no effect on the result.
		int len = vc_save_restore_buffer(dev, pos, nullptr, false);
		if (pci_add_ext_save_buffer(dev, vc.id, (unsigned int)len))
			pci_err(dev, "unable to preallocate %s save buffer\n", vc.name);
	}
}

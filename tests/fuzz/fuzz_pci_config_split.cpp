// The configuration splitter from outside: offsets, counts and read or
// write come from the input, over one function of the model.
//
// Invariants: every access that reaches the function is naturally aligned
// and lies inside its configuration space; the pieces cover exactly the
// bytes asked for, in order; reads return what the space holds; a buffer
// that stops being reachable ends the transfer there, reporting the bytes
// moved before it (-EFAULT when none).
#include "pci_model_root.h"

#include "../../drivers/pci/pci.h"

#include <zelvo/errno.h>

#include <vector>

namespace {

struct buf_ctx {
	std::vector<uint8_t> bytes;
	size_t reachable;
};

int read_xfer(void *ctx, size_t at, u32 *val, int width)
{
	buf_ctx *b = (buf_ctx *)ctx;
	if (at + width > b->reachable)
		return -EFAULT;
	for (int i = 0; i < width; i++)
		b->bytes[at + i] = (uint8_t)(*val >> (8 * i));
	return 0;
}

int write_xfer(void *ctx, size_t at, u32 *val, int width)
{
	buf_ctx *b = (buf_ctx *)ctx;
	if (at + width > b->reachable)
		return -EFAULT;
	*val = 0;
	for (int i = width - 1; i >= 0; i--)
		*val = *val << 8 | b->bytes[at + i];
	return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_boot();
	bus_register(&pci_bus_type);
	pci_bus_model empty;
	pci_model_root r(empty);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::NoLeaks no_leaks;
	fuzz::Input in(data, size);
	pci_bus_model model;
	pci_function_model f(0x1234, 0x0002, 0x020000, 0);
	for (unsigned int i = 0x40; i < 0x100; i++)
		f.cfg[i] = (uint8_t)i;
	model.add(0, 0, f);
	pci_model_root r(model);
	struct pci_dev *dev = pci_scan_single_device(r.root, 0);
	fuzz_check(dev);
	for (int round = 0; round < 4 && in.n; round++) {
		unsigned int pos = in.u16() % 300;
		size_t count = in.u16() % 300;
		bool write = in.u8() & 1;
		buf_ctx b;
		b.bytes.assign(count, 0);
		for (auto &x : b.bytes)
			x = in.u8();
		b.reachable = in.u16() % 400;
		// The files cut the range to the space first.
		if (pos >= (unsigned int)dev->cfg_size)
			continue;
		if (pos + count > (size_t)dev->cfg_size)
			count = dev->cfg_size - pos;
		b.bytes.resize(count);
		std::vector<uint8_t> before = b.bytes;
		model.writes.clear();
		unsigned int cycles = model.cycles;
		ssize_t got = pci_config_split(dev, pos, count, write, write ? write_xfer : read_xfer, &b);
		size_t reach = b.reachable < count ? b.reachable : count;
		fuzz_check(got == -EFAULT || (got >= 0 && (size_t)got <= count), "%ld of %zu", (long)got, count);
		if (count && got == -EFAULT)
			fuzz_check(reach < 4, "reach %zu", reach);
		size_t moved = got < 0 ? 0 : (size_t)got;
		fuzz_check(moved <= reach && reach - moved < 4, "moved %zu reach %zu", moved, reach);
		if (write) {
			unsigned int at = pos;
			for (auto &w : model.writes) {
				fuzz_check(w.where == (int)at && !(w.where % w.size) && w.where + w.size <= dev->cfg_size,
					   "write %d+%d at %u", w.where, w.size, at);
				at += w.size;
			}
			fuzz_check(at == pos + moved);
		} else {
			fuzz_check(model.cycles - cycles <= count, "cycles %u", model.cycles - cycles);
			for (size_t i = 0; i < moved; i++)
				fuzz_check(b.bytes[i] == model.at(0, 0)->get8(pos + i), "byte %zu", i);
		}
	}
	return 0;
}

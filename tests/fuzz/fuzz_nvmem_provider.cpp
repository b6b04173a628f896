// Provider nodes from the input into nvmem_register: a node whose cells sit
// directly under it (old form, asked for by a flag) or in an
// "nvmem-layout" container (fixed, another compatible, or none), each
// cell's "reg", "bits" and compatible ("mac-base" or not) the input's;
// word size, stride and keep-out ranges from the input too. Then every
// cell file and the "nvmem" file are read at offsets and counts of the
// input.
//
// Invariants: registration gives a device or a negative error number and
// leaves nothing when it fails; every record keeps its offset on the
// stride, its raw length in whole words, and a bit field's bytes as
// ceil((nbits + bit_offset) / 8); a cell read returns at most the cell's
// bytes and a file read at most what was asked; after unregistration no
// device and no slab object stays.
#include <gtest/gtest.h>
#include <libfdt.h>

#include "fuzz.h"
#include "support/kfs.h"
#include "support/ksysfs.h"
#include "support/ktask.h"
#include "support/of_tree.h"

#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/nvmem-consumer.h>
#include <zelvo/nvmem-provider.h>
#include <zelvo/of.h>
#include <zelvo/sprintf.h>

#include "../../drivers/nvmem/internals.h"

namespace {

u8 ram[256];

int ram_read(void *, unsigned int offset, void *val, size_t bytes)
{
	if (offset > sizeof(ram) || bytes > sizeof(ram) - offset)
		return -EINVAL;
	memcpy(val, ram + offset, bytes);
	return 0;
}

void prop(void *fdt, fuzz::Input &in, const char *name)
{
	std::string v = in.field(0xfe, 24);
	if (!v.empty())
		fdt_property(fdt, name, v.data(), (int)v.size());
}

std::vector<uint8_t> build_tree(fuzz::Input &in, uint8_t shape)
{
	static const char *const containers[] = {"fixed-layout", "zelvo,fuzz-layout", nullptr};
	std::vector<uint8_t> buf(16384);
	void *fdt = buf.data();
	char name[16];

	fdt_create(fdt, (int)buf.size());
	fdt_finish_reservemap(fdt);
	fdt_begin_node(fdt, "");
	fdt_begin_node(fdt, "eeprom");
	bool layout = shape & 1;
	if (layout) {
		fdt_begin_node(fdt, "nvmem-layout");
		const char *compat = containers[(shape >> 1) % 3];
		if (compat)
			fdt_property_string(fdt, "compatible", compat);
	}
	int cells = (shape >> 3) % 5;
	for (int i = 0; i < cells; i++) {
		snprintf(name, sizeof(name), "cell@%d", i);
		fdt_begin_node(fdt, name);
		prop(fdt, in, "reg");
		prop(fdt, in, "bits");
		if (in.u8() & 1)
			fdt_property_string(fdt, "compatible", "mac-base");
		fdt_end_node(fdt);
	}
	if (layout)
		fdt_end_node(fdt);
	fdt_end_node(fdt);
	fdt_end_node(fdt);
	fdt_finish(fdt);
	buf.resize(fdt_totalsize(fdt));
	return buf;
}

void check_record(struct nvmem_device *nvmem, struct nvmem_cell_record *r)
{
	fuzz_check(r->offset % nvmem->stride == 0, "offset %u, stride %d", r->offset, nvmem->stride);
	fuzz_check(r->raw_len % nvmem->word_size == 0, "raw %u, word %d", r->raw_len, nvmem->word_size);
	if (r->nbits)
		fuzz_check(r->bytes == (r->nbits + r->bit_offset + 7) / 8, "bytes %u for %u+%u", r->bytes, r->nbits,
			   r->bit_offset);
}

void run(const uint8_t *data, size_t size, bool count)
{
	fuzz::Input in(data, size);
	uint8_t shape = in.u8();
	uint8_t geometry = in.u8();
	uint8_t keep = in.u8();
	std::vector<uint8_t> tree = build_tree(in, shape);
	oftree::Blob blob = oftree::Blob::of(tree);
	if (!oftree::unflatten_live(blob))
		abort();
	std::unique_ptr<fuzz::NoLeaks> none(count ? new fuzz::NoLeaks : nullptr);

	static const int words[] = {1, 2, 4, 3};
	struct nvmem_keepout_range keepouts[2] = {{(u32)(keep & 0xf) * 4, (u32)(keep & 0xf) * 4 + 8, 0xee},
						  {(u32)(keep >> 4) * 16, (u32)(keep >> 4) * 16 + 4, 0xdd}};
	struct device parent = {};
	device_initialize(&parent);
	parent.release = [](struct device *) {};
	dev_set_name(&parent, "fuzz-parent");
	struct nvmem_provider_config config = {};
	config.dev = &parent;
	config.name = "fuzz";
	config.id = NVMEM_ID_NONE;
	config.of_node = of_find_node_by_path("/eeprom");
	config.add_legacy_of_cells = shape & 4;
	config.read_op = ram_read;
	config.size = sizeof(ram);
	config.word_size = words[geometry & 3];
	config.stride = words[geometry >> 2 & 3];
	config.keepouts = keepouts;
	config.keepout_count = (geometry >> 4) % 3;
	config.ignore_wp = true;

	struct nvmem_device *nvmem = nvmem_register(&config);
	if (IS_ERR(nvmem)) {
		fuzz_check(PTR_ERR(nvmem) < 0 && PTR_ERR(nvmem) >= -4095, "error %ld", PTR_ERR(nvmem));
		fuzz_check(!ksysfs_node("bus/nvmem/devices/fuzz"), "a failed device stayed");
	} else {
		struct nvmem_cell_record *r;
		list_for_each_entry(r, &nvmem->cells, link)
		{
			check_record(nvmem, r);
			struct nvmem_cell cell = {r, r->name, (int)(int8_t)in.u8()};
			size_t len = 0;
			void *buf = nvmem_cell_read(&cell, &len);
			if (!IS_ERR(buf)) {
				fuzz_check(len == r->bytes, "read %zu of %u", len, r->bytes);
				kfree(buf);
			}
			std::string file = std::string("bus/nvmem/devices/fuzz/cells/") + r->name + "@";
			char off[16];
			snprintf(off, sizeof(off), "%x", r->offset);
			file += off;
			size_t asked = in.u8();
			std::string got = ksysfs_read_bin(file.c_str(), in.u8(), asked);
			if (got.rfind("error", 0) && got != "(none)")
				fuzz_check(got.size() <= asked && got.size() <= r->bytes, "cell file gave %zu",
					   got.size());
		}
		for (int i = 0; i < 4; i++) {
			size_t asked = in.u16() % 300;
			std::string got = ksysfs_read_bin("bus/nvmem/devices/fuzz/nvmem", in.u16() % 300, asked);
			if (got.rfind("error", 0))
				fuzz_check(got.size() <= asked, "nvmem file gave %zu of %zu", got.size(), asked);
		}
		nvmem_unregister(nvmem);
	}
	put_device(&parent);
	for (int i = 0; i < 2; i++) {
		ktest_run_work();
		rcu_test_end_grace_period();
	}
	fuzz_check(!ksysfs_node("bus/nvmem/devices/fuzz"), "the device stayed");
	none.reset();
	oftree::reset_tree();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_vfs_boot();
	device_model_init();
	ktest_boot_irq();
	ktest_workers_boot();
	if (nvmem_init())
		abort();
	for (unsigned int i = 0; i < sizeof(ram); i++)
		ram[i] = (u8)(i * 7);
	return 0;
}

// The first pass makes what the kernel keeps once (sysfs directories, id
// leaves); the second must give back all it takes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	run(data, size, false);
	run(data, size, true);
	return 0;
}

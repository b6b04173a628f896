// UBIFS mount options and mount sources: the input is an option text and a
// source text separated by the first zero byte (no zero: options only).
// The options are parsed into a fresh per-mount record of a volume of the
// build's NOR image attached as UBI device 0 (volume 0 "rootfs"), once as
// a mount and once as a remount; the source is opened as a mount opens it.
//
// Invariants: parsing answers 0, -EINVAL or -ENOMEM; an accepted text
// leaves the assert action, compressor and the three two-bit modes in
// their ranges, and "compr=" set only with one of the four names; a
// remount never stores authentication names. Opening answers the volume
// (device 0, volume 0, which is then closed) or -EINVAL, -ENODEV, -ENOENT
// or -ENOTDIR; a text not starting with "ubi" or "/" never opens anything.
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/ubifs_fixture.h"

#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/mtd/ubi.h>
#include <zelvo/slab.h>
#include <zelvo/rcupdate.h>
#include "../../fs/ubifs/misc.h"

namespace {

struct ubifs_volume *volume;
struct super_block sb;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ubifs_fixture_boot();
	volume = new ubifs_volume(flash_mtd::NOR, 24 * 0x10000, 0x10000, UBIFS_IMAGE_NOR);
	if (volume->attach() || volume->ubi_num != 0)
		abort();
	ubi_close_volume(volume->desc);
	volume->desc = nullptr;
	return 0;
}

static void parse(const std::string &text, int is_remount)
{
	auto *c = (struct ubifs_info *)kzalloc(sizeof(struct ubifs_info), GFP_KERNEL);
	fuzz_check(c);
	c->vfs_sb = &sb;
	c->assert_action = ASSACT_RO;
	// An exactly sized copy: the parser writes into it.
	std::vector<char> buf(text.begin(), text.end());
	buf.push_back(0);
	char *copy = (char *)kmemdup(buf.data(), buf.size(), GFP_KERNEL);
	int err = ubifs_parse_options(c, copy, is_remount);
	fuzz_check(err == 0 || err == -EINVAL || err == -ENOMEM, "parse %d", err);
	if (!err) {
		fuzz_check(c->assert_action <= ASSACT_PANIC);
		fuzz_check(c->mount_opts.unmount_mode <= 2 && c->mount_opts.bulk_read <= 2 &&
			   c->mount_opts.chk_data_crc <= 2);
		fuzz_check(!c->compr_opt || (c->mount_compr >= 0 && c->mount_compr <= UBIFS_COMPR_ZSTD &&
					     text.find("compr=") != std::string::npos));
		fuzz_check(c->bulk_read == (c->mount_opts.bulk_read == 2));
	}
	if (is_remount)
		fuzz_check(!c->auth_key_name && !c->auth_hash_name);
	kfree(c->auth_key_name);
	kfree(c->auth_hash_name);
	kfree(copy);
	kfree(c);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Nothing here ends a grace period: without this the dentries that
	// failed lookups free after one pile up until memory runs out.
	rcu_barrier();
	std::string input((const char *)data, size);
	size_t zero = input.find('\0');
	std::string options = input.substr(0, zero);
	parse(options, 0);
	parse(options, 1);
	sb.s_flags = 0;
	if (zero == std::string::npos)
		return 0;
	std::string source = input.substr(zero + 1);
	source = source.substr(0, source.find('\0'));
	std::vector<char> name(source.begin(), source.end());
	name.push_back(0);
	struct ubi_volume_desc *ubi = open_ubi(name.data(), UBI_READONLY);
	if (IS_ERR(ubi)) {
		long err = PTR_ERR(ubi);
		fuzz_check(err == -EINVAL || err == -ENODEV || err == -ENOENT || err == -ENOTDIR, "open %ld", err);
		return 0;
	}
	fuzz_check(!source.compare(0, 3, "ubi") || source[0] == '/', "opened \"%s\"", source.c_str());
	struct ubi_volume_info vi;
	ubi_get_volume_info(ubi, &vi);
	fuzz_check(vi.ubi_num == 0 && vi.vol_id == 0, "opened %d:%d", vi.ubi_num, vi.vol_id);
	ubi_close_volume(ubi);
	return 0;
}

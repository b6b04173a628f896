// Test image: the board's NOR flash through the MTD layer. The scratch
// partition's first block is erased, a pattern programmed across partial
// bus words and read back with the rest of the block still erased; then
// every registered device is listed as /proc/mtd lists it, and the other
// command set and the concatenation, which QEMU's flash cannot exercise,
// are shown to be in the image.
#include <zelvo/init.h>
#include <zelvo/module.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>

static int cfi_image_scratch(struct mtd_info *mtd)
{
	struct erase_info ei = {0, mtd->erasesize, MTD_FAIL_ADDR_UNKNOWN};
	size_t len = 1001, retlen = 0;
	u8 *buf = (u8 *)kmalloc(mtd->erasesize, GFP_KERNEL);
	u8 *pattern = (u8 *)kmalloc(len, GFP_KERNEL);
	int ret = -ENOMEM;

	if (!buf || !pattern)
		goto out;
	for (size_t i = 0; i < len; i++)
		pattern[i] = (u8)(i * 7 + 3);

	ret = mtd_erase(mtd, &ei);
	if (ret) {
		pr_info("cfi: erase %d\n", ret);
		goto out;
	}
	// An odd start and length: the first and last bus words are partial.
	ret = mtd_write(mtd, 5, len, &retlen, pattern);
	if (ret || retlen != len) {
		pr_info("cfi: write %d (%zu)\n", ret, retlen);
		ret = ret ? ret : -EIO;
		goto out;
	}
	ret = mtd_read(mtd, 0, mtd->erasesize, &retlen, buf);
	if (ret || retlen != mtd->erasesize) {
		pr_info("cfi: read %d (%zu)\n", ret, retlen);
		ret = ret ? ret : -EIO;
		goto out;
	}
	for (size_t i = 0; i < mtd->erasesize; i++) {
		u8 want = i >= 5 && i < 5 + len ? pattern[i - 5] : 0xff;
		if (buf[i] != want) {
			pr_info("cfi: byte %zu reads %02x, not %02x\n", i, buf[i], want);
			ret = -EIO;
			goto out;
		}
	}
	pr_info("cfi: erase+write+read ok\n");
out:
	kfree(buf);
	kfree(pattern);
	return ret;
}

static void cfi_image_linked(void)
{
	static const char *const names[] = {"cfi_cmdset_0001", "cfi_cmdset_0002", "mtd_concat_create"};

	for (const char *name : names) {
		void *sym = __symbol_get(name);

		pr_info("cfi: %s %s\n", name, sym ? "linked" : "missing");
		if (sym)
			__symbol_put(name);
	}
}

static int cfi_image_check(void)
{
	struct mtd_info *mtd = get_mtd_device_nm("scratch");

	if (IS_ERR(mtd)) {
		pr_info("cfi: no scratch partition (%ld)\n", PTR_ERR(mtd));
		return 0;
	}
	cfi_image_linked();
	pr_info("cfi: erasesize %u\n", mtd->erasesize);
	cfi_image_scratch(mtd);
	put_mtd_device(mtd);

	mutex_lock(&mtd_table_mutex);
	for_each_registered_mtd(mtd)
		pr_info("cfi: mtd%d: %8.8llx %8.8x \"%s\"\n", mtd->index, (unsigned long long)mtd->size,
			mtd->erasesize, mtd->name);
	mutex_unlock(&mtd_table_mutex);
	return 0;
}
late_initcall(cfi_image_check);

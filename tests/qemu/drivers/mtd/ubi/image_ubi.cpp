// Test image: a kernel user of UBI volumes. After start-up has attached
// the flash's UBI partition, the static volume "blob" is opened by name,
// read LEB by LEB with its data CRCs checked, and compared with the bytes
// the image was made from; a notifier registered afterwards hears every
// volume replayed.
#include <zelvo/init.h>
#include <zelvo/err.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>
#include <zelvo/mtd/ubi.h>

// What the build wrote into the blob: this line over and over.
static const char ubi_image_line[] = "zelvo ubi blob\n";
#define UBI_IMAGE_BLOB_BYTES 75000

static int ubi_image_volumes;

static int ubi_image_event(struct notifier_block *, unsigned long event, void *data)
{
	const struct ubi_notification *nt = (const struct ubi_notification *)data;

	if (event == UBI_VOLUME_ADDED) {
		pr_info("ubi: added ubi%d volume %d \"%s\"\n", nt->vi.ubi_num, nt->vi.vol_id, nt->vi.name);
		ubi_image_volumes++;
	}
	return 0;
}

static struct notifier_block ubi_image_notifier = {.notifier_call = ubi_image_event};

static int ubi_image_check_blob(struct ubi_volume_desc *desc)
{
	struct ubi_volume_info vi;
	long long at = 0;
	const size_t line = sizeof(ubi_image_line) - 1;

	ubi_get_volume_info(desc, &vi);
	if (vi.used_bytes != UBI_IMAGE_BLOB_BYTES) {
		pr_info("ubi: blob holds %lld bytes\n", vi.used_bytes);
		return -EINVAL;
	}
	char *buf = (char *)vmalloc((unsigned long)vi.usable_leb_size);
	if (!buf)
		return -ENOMEM;
	int err = 0;
	for (int lnum = 0; at < vi.used_bytes; lnum++) {
		long long left = vi.used_bytes - at;
		int len = left < vi.usable_leb_size ? (int)left : vi.usable_leb_size;
		err = ubi_leb_read(desc, lnum, buf, 0, len, 1);
		if (err) {
			pr_info("ubi: blob LEB %d read %d\n", lnum, err);
			break;
		}
		for (int i = 0; i < len; i++, at++)
			if (buf[i] != ubi_image_line[at % (long long)line]) {
				pr_info("ubi: blob byte %lld differs\n", at);
				err = -EIO;
				break;
			}
		if (err)
			break;
	}
	vfree(buf);
	return err;
}

static int __init ubi_image_run(void)
{
	struct ubi_volume_desc *desc = ubi_open_volume_nm(0, "blob", UBI_READONLY);

	if (IS_ERR(desc)) {
		pr_info("ubi: open blob %ld\n", PTR_ERR(desc));
		return 0;
	}
	int err = ubi_image_check_blob(desc);
	ubi_close_volume(desc);
	if (!err)
		pr_info("ubi: blob crc ok\n");
	if (!ubi_register_volume_notifier(&ubi_image_notifier, 0)) {
		pr_info("ubi: notifier heard %d volumes\n", ubi_image_volumes);
		(void)ubi_unregister_volume_notifier(&ubi_image_notifier);
	}
	return 0;
}
late_initcall_sync(ubi_image_run);

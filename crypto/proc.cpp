// /proc/crypto: every registered algorithm, newest first, one block of
// "label : value" lines each (labels padded to 13 characters), then the
// lines of its type. The read side of crypto_alg_sem is held from the
// walk's start to its stop, so registrations wait until the read ends.
// Also the report records of the types that keep theirs here.
#include <crypto/hash.h>
#include <crypto/registry.h>
#include <crypto/report.h>
#include <net/netlink.h>
#include <zelvo/init.h>
#include <zelvo/module.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/string.h>

static void *crypto_proc_start(struct seq_file *m, loff_t *pos)
{
	down_read(&crypto_alg_sem);
	return seq_list_start(&crypto_alg_list, *pos);
}

static void *crypto_proc_next(struct seq_file *m, void *p, loff_t *pos)
{
	return seq_list_next(p, &crypto_alg_list, pos);
}

static void crypto_proc_stop(struct seq_file *m, void *p) { up_read(&crypto_alg_sem); }

// The legacy types have no type record: their lines are kept here.
static void crypto_proc_show_legacy(struct seq_file *m, struct crypto_alg *alg)
{
	switch (alg->flags & CRYPTO_ALG_TYPE_MASK) {
	case CRYPTO_ALG_TYPE_CIPHER:
		seq_printf(m, "type         : cipher\n");
		seq_printf(m, "blocksize    : %u\n", alg->blocksize);
		seq_printf(m, "min keysize  : %u\n", alg->ops.cipher.min_keysize);
		seq_printf(m, "max keysize  : %u\n", alg->ops.cipher.max_keysize);
		break;
	case CRYPTO_ALG_TYPE_COMPRESS:
		seq_printf(m, "type         : compression\n");
		break;
	default:
		seq_printf(m, "type         : unknown\n");
		break;
	}
}

static int crypto_proc_show(struct seq_file *m, void *p)
{
	struct crypto_alg *alg = list_entry((struct list_head *)p, struct crypto_alg, list);

	seq_printf(m, "name         : %s\n", alg->name);
	seq_printf(m, "driver       : %s\n", alg->driver_name);
	seq_printf(m, "module       : %s\n", alg->module ? alg->module->name : "kernel");
	seq_printf(m, "priority     : %d\n", alg->priority);
	seq_printf(m, "refcnt       : %u\n", refcount_read(&alg->refcnt));
	seq_printf(m, "selftest     : %s\n", (alg->flags & CRYPTO_ALG_TESTED) ? "passed" : "unknown");
	seq_printf(m, "internal     : %s\n", (alg->flags & CRYPTO_ALG_INTERNAL) ? "yes" : "no");
	if (crypto_is_larval(alg)) {
		seq_printf(m, "type         : larval\n");
		seq_printf(m, "flags        : 0x%x\n", alg->flags);
	} else if (alg->type && alg->type->show) {
		alg->type->show(m, alg);
	} else {
		crypto_proc_show_legacy(m, alg);
	}
	seq_putc(m, '\n');
	return 0;
}

const struct seq_operations crypto_proc_seq_ops = {
	.start = crypto_proc_start,
	.stop = crypto_proc_stop,
	.next = crypto_proc_next,
	.show = crypto_proc_show,
};

int crypto_proc_init(void)
{
	proc_create_seq("crypto", 0, nullptr, &crypto_proc_seq_ops);
	return 0;
}
late_initcall(crypto_proc_init);

int crypto_comp_report_put(struct sk_buff *skb, const char *type)
{
	struct crypto_comp_report report;

	memset(&report, 0, sizeof(report));
	strscpy(report.type, type, sizeof(report.type));
	return nla_put(skb, CRYPTO_REPORT_COMPRESS, sizeof(report), &report);
}
EXPORT_SYMBOL_GPL(crypto_comp_report_put);

int crypto_hash_report_put(struct sk_buff *skb, const char *type, u32 blocksize, u32 digestsize)
{
	struct crypto_hash_report report;

	memset(&report, 0, sizeof(report));
	strscpy(report.type, type, sizeof(report.type));
	report.blocksize = blocksize;
	report.digestsize = digestsize;
	return nla_put(skb, CRYPTO_REPORT_HASH, sizeof(report), &report);
}
EXPORT_SYMBOL_GPL(crypto_hash_report_put);

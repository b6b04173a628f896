// The magic SysRq key: operations by key, allowed by the enable mask.
#include <zelvo/init.h>
#include <zelvo/errno.h>
#include <zelvo/spinlock.h>
#include <zelvo/sysrq.h>

// Set by "sysrq_always_enabled": every SysRq function is allowed.
bool sysrq_always_enabled;

static int sysrq_always_enabled_setup(char *str)
{
	sysrq_always_enabled = true;
	return 1;
}
boot_switch(sysrq_always_enabled, sysrq_always_enabled_setup);

// All functions allowed until an administrator says otherwise.
static int sysrq_enabled = 1;

int sysrq_mask(void)
{
	if (sysrq_always_enabled)
		return 1;
	return __atomic_load_n(&sysrq_enabled, __ATOMIC_RELAXED);
}

int sysrq_toggle_support(int enable_mask)
{
	__atomic_store_n(&sysrq_enabled, enable_mask, __ATOMIC_RELAXED);
	return 0;
}

// Keys 0-9 and a-z.
#define SYSRQ_KEYS 36
static const struct sysrq_key_op *sysrq_key_table[SYSRQ_KEYS];
static DEFINE_SPINLOCK(sysrq_key_table_lock);

static int sysrq_key_index(u8 key)
{
	if (key >= '0' && key <= '9')
		return key - '0';
	if (key >= 'a' && key <= 'z')
		return key - 'a' + 10;
	return -1;
}

static int sysrq_swap_key_op(u8 key, const struct sysrq_key_op *remove, const struct sysrq_key_op *insert)
{
	int i = sysrq_key_index(key);
	int ret = -EBUSY;
	unsigned long flags;

	if (i < 0)
		return -EINVAL;
	spin_lock_irqsave(&sysrq_key_table_lock, flags);
	if (sysrq_key_table[i] == remove) {
		sysrq_key_table[i] = insert;
		ret = 0;
	}
	spin_unlock_irqrestore(&sysrq_key_table_lock, flags);
	return ret;
}

int register_sysrq_key(u8 key, const struct sysrq_key_op *op) { return sysrq_swap_key_op(key, nullptr, op); }

int unregister_sysrq_key(u8 key, const struct sysrq_key_op *op) { return sysrq_swap_key_op(key, op, nullptr); }

void handle_sysrq(u8 key)
{
	int i = sysrq_key_index(key);
	const struct sysrq_key_op *op = i < 0 ? nullptr : __atomic_load_n(&sysrq_key_table[i], __ATOMIC_ACQUIRE);
	if (!op)
		return;
	int mask = sysrq_mask();
	if (mask == 1 || (mask & op->enable_mask))
		op->handler(key);
}

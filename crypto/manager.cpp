// The algorithm manager: when a lookup finds nothing for a name such as
// ctr(aes), it splits the name into a template and its parameters and
// starts a "cryptomgr_probe" thread that has the template build the
// instance. Registering the instance hands it to the waiting larval; the
// thread wakes the waiters whatever came of it.
#include <crypto/manager.h>
#include <crypto/templates.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kthread.h>
#include <zelvo/module.h>
#include <zelvo/module_ref.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// Parameters a probe hands a template; the 32nd refuses the name.
#define CRYPTO_PROBE_MAX_ATTRS 32

// One probe's record, owned by its thread.
struct crypto_probe_params {
	// The type attribute, the parameters, then a null entry.
	struct crypto_attr *tb[CRYPTO_PROBE_MAX_ATTRS + 2];
	struct crypto_type_attribute type;
	struct crypto_name_attribute attrs[CRYPTO_PROBE_MAX_ATTRS];
	char template_[CRYPTO_MAX_ALG_NAME];
	struct crypto_larval *larval;
	u32 otype;
	u32 omask;
};

static int crypto_manager_probe(void *data)
{
	struct crypto_probe_params *param = (struct crypto_probe_params *)data;
	struct crypto_template *tmpl = crypto_lookup_template(param->template_);

	if (tmpl) {
		// Success shows as the larval's found, set by the instance's registration.
		int err;
		do {
			err = tmpl->create(tmpl, param->tb);
		} while (err == -EAGAIN && !signal_pending(current));
		module_put(tmpl->module);
	}

	complete_all(&param->larval->completion);
	crypto_alg_put(&param->larval->alg);
	kfree(param);
	module_put(THIS_MODULE);
	return 0;
}

// Letters, digits, '-' and '_', in ASCII only.
static bool crypto_name_char(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

static const char *crypto_name_run(const char *p)
{
	while (crypto_name_char(*p))
		p++;
	return p;
}

// template(parameter,...) into the record; false for any other form.
static bool crypto_probe_parse(struct crypto_probe_params *param, const char *name)
{
	const char *p = crypto_name_run(name);

	if (p == name || *p != '(')
		return false;
	memcpy(param->template_, name, (size_t)(p - name));

	int i = 0;
	for (;;) {
		const char *start = ++p;
		p = crypto_name_run(p);
		if (*p == '(') {
			// Through the matching parenthesis.
			int depth = 0;
			for (;;) {
				if (!*++p)
					return false;
				if (*p == '(')
					depth++;
				else if (*p == ')' && !depth--)
					break;
			}
			p++;
		}
		if (p == start)
			return false;
		struct crypto_name_attribute *attr = &param->attrs[i];
		attr->attr.len = sizeof(*attr);
		attr->attr.kind = CRYPTO_ATTR_ALG;
		memcpy(attr->data.name, start, (size_t)(p - start));
		param->tb[i + 1] = &attr->attr;
		if (++i >= CRYPTO_PROBE_MAX_ATTRS)
			return false;
		if (*p == ')')
			break;
		if (*p != ',')
			return false;
	}
	param->tb[i + 1] = nullptr;
	return true;
}

static int crypto_manager_schedule_probe(struct crypto_larval *larval)
{
	if (!try_module_get(THIS_MODULE))
		return NOTIFY_OK;
	struct crypto_probe_params *param = (struct crypto_probe_params *)kzalloc(sizeof(*param), GFP_KERNEL);
	if (!param)
		goto put_module;
	if (!crypto_probe_parse(param, larval->alg.name))
		goto free_param;

	param->type.attr.len = sizeof(param->type);
	param->type.attr.kind = CRYPTO_ATTR_TYPE;
	param->type.data.type = larval->alg.flags & ~CRYPTO_ALG_TESTED;
	param->type.data.mask = larval->mask & ~CRYPTO_ALG_TESTED;
	param->tb[0] = &param->type.attr;
	param->otype = larval->alg.flags;
	param->omask = larval->mask;

	crypto_alg_get(&larval->alg);
	param->larval = larval;
	{
		struct task_struct *thread = kthread_run(crypto_manager_probe, param, "cryptomgr_probe");
		if (!IS_ERR(thread))
			return NOTIFY_STOP;
	}
	crypto_alg_put(&larval->alg);
free_param:
	kfree(param);
put_module:
	module_put(THIS_MODULE);
	return NOTIFY_OK;
}

static int crypto_manager_notify(struct notifier_block *nb, unsigned long msg, void *data)
{
	// Test requests and load notices are not handled: no self-tests run.
	if (msg != CRYPTO_EVENT_REQUEST)
		return NOTIFY_DONE;
	return crypto_manager_schedule_probe((struct crypto_larval *)data);
}

static struct notifier_block crypto_manager_notifier = {
	.notifier_call = crypto_manager_notify,
	.next = nullptr,
	.priority = 0,
};

int alg_test(const char *driver, const char *alg, u32 type, u32 mask) { return 0; }
EXPORT_SYMBOL_GPL(alg_test);

int crypto_manager_start(void) { return crypto_register_notifier(&crypto_manager_notifier); }
arch_initcall(crypto_manager_start);

void crypto_manager_stop(void)
{
	int err = crypto_unregister_notifier(&crypto_manager_notifier);
	BUG_ON(err);
}

// Drop-reason names: the core table, and the slots other subsystems may
// fill with tables of their own codes for diagnostic readers.
#include <net/drop_reasons.h>
#include <zelvo/bug.h>
#include <zelvo/rcupdate.h>

static const char *const drop_reasons[] = {
	nullptr,
#define DROP_REASON_NAME(name) #name,
	DROP_REASON_LIST(DROP_REASON_NAME)
#undef DROP_REASON_NAME
};
static_assert(sizeof(drop_reasons) / sizeof(drop_reasons[0]) == 79);

static const struct drop_reason_list drop_reasons_core = {
	.names = drop_reasons,
	.count = sizeof(drop_reasons) / sizeof(drop_reasons[0]),
};

const struct drop_reason_list *drop_reasons_by_subsys[DROP_REASON_SUBSYS_COUNT] = {
	&drop_reasons_core,
};

// The core slot is fixed; only the subsystem slots change.
static bool drop_reasons_subsys_valid(unsigned int subsys)
{
	if (subsys == DROP_REASON_SUBSYS_CORE || subsys >= DROP_REASON_SUBSYS_COUNT) {
		WARN(1, "invalid subsystem %d\n", (int)subsys);
		return false;
	}
	return true;
}

void drop_reasons_register_subsys(unsigned int subsys, const struct drop_reason_list *list)
{
	if (!drop_reasons_subsys_valid(subsys))
		return;
	rcu_assign_pointer(drop_reasons_by_subsys[subsys], list);
}

void drop_reasons_unregister_subsys(unsigned int subsys)
{
	if (!drop_reasons_subsys_valid(subsys))
		return;
	RCU_INIT_POINTER(drop_reasons_by_subsys[subsys], nullptr);
	synchronize_rcu();
}

/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Compiles one entry of the interface list into its traffic-control tree. */
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <strings.h>

#include "internal/log.h"
#include "internal/raii.h"
#include "internal.h"
#include "plan.h"
#include "trace.h"

// Turns one interface entry into mark rules in the IPv4 and IPv6 tables and a tree of tc classes
// on the caller's qdisc. AdapterDump resolves the entry to a device, lets RulesDumpCore append
// level-2 classes from the entry's own rule file and, on a router, from the upload file, then has
// ClassCeilFill build the level-1 list. Both rule passes extend one class list and one class
// count, so their order fixes the order of the classes.
QOVA_SOURCE("firewall_tc_rule_dump");

namespace qova {
namespace {

constexpr int kDevSize = 16;

/* The level-2 classes of an entry, ours until they hang under its root. */
struct ClassList {
	QOVA_FW_TC_CLASS *head = nullptr;
	QOVA_FW_TC_CLASS *tail = nullptr;
	ClassList() = default;
	// A copy would free the same chain a second time.
	ClassList(const ClassList &) = delete;
	ClassList &operator=(const ClassList &) = delete;
	~ClassList() { QOVAFwTcClassFree(head); }
};

/*
 * The device of an entry, or the reason the entry is skipped. "pppoe" names
 * the PPPoE connection; other ppp names count only as pppNNN above 99. The
 * device name goes into a shell script: nothing there may be special.
 */
Verdict DeviceResolve(const char *name, char *dev)
{
	const char *source = name;
	char pppoe[kDevSize] = "";
	if (strcmp(name, kPppoeAdapter) == 0) {
		if (QOVAPPPoeIntfGet(pppoe, sizeof pppoe) < 0)
			return Verdict{Reason::kDeviceNoPppoe, {}};
		pppoe[sizeof pppoe - 1] = '\0';
		source = pppoe;
	} else if (PppNameSkipped(name)) {
		return Verdict{Reason::kDevicePpp, name};
	}
	// The check sees the resolved name, so what the PPPoE lookup returned is tested like a
	// configured name. dev is written only after it passes.
	Verdict v = DeviceNameCheck(source);
	if (v.reason == Reason::kDeviceLong)
		QLOG("Skip %s: device name [%s] is longer than %zu characters", name, source,
		     kDevNameMax);
	else if (v.reason == Reason::kDeviceChars)
		QLOG("Skip %s: device name [%s] may hold only letters, digits, '.', '_' and '-'",
		     name, source);
	if (!v.ok())
		return v;
	snprintf(dev, kDevSize, "%s", source);
	return {};
}

/* The ceilings of a class list, as the rate check sees them. */
std::vector<uint32_t> Ceilings(const QOVA_FW_TC_CLASS *head)
{
	std::vector<uint32_t> out;
	for (const QOVA_FW_TC_CLASS *c = head; c; c = c->next)
		out.push_back(c->ceil);
	return out;
}

} // namespace

int EntryPlanMake(const char *name, int index, const char *rulesDir, bool ipv6,
		  const std::vector<EarlierEntry> &earlier, bool keepRules, EntryPlan *plan)
{
	if (!name || index < 0 || !rulesDir || !plan) {
		QLOG("Bad parameters");
		return -1;
	}
	EntryTrace *trace = &plan->decision;
	trace->name = name;
	trace->index = index;
	trace->keep_rules = keepRules;

	char dev[kDevSize] = "";
	Verdict resolved = DeviceResolve(name, dev);
	trace->device = resolved.ok() ? dev : resolved.detail;
	trace->skipped = resolved;
	if (!resolved.ok())
		return 0;
	int up = QOVANetIsIFUp(dev);
	if (up < 0) {
		/* unknown is not down: leaving the device out would drop its rules */
		QLOG_LASTERR("Failed to tell whether %s is up [0x%04X %s:%d]", dev);
		return -1;
	}
	if (up != 1) {
		trace->skipped = Verdict{Reason::kDeviceDown, dev};
		return 0;
	}
	if (const char *owner = DeviceOwner(earlier, dev)) {
		QLOG("Skip %s: device %s already gets the tree of %s", name, dev, owner);
		trace->skipped = Verdict{Reason::kDeviceTaken, owner};
		return 0;
	}
	if (std::string bridge = ShapedBridgeOf(dev, rulesDir); !bridge.empty()) {
		QLOG("Skip %s: device %s is a port of the bridge %s, which has rules of its own",
		     name, dev, bridge.c_str());
		trace->skipped = Verdict{Reason::kDeviceBridgePort, bridge};
		return 0;
	}
	trace->compiled = true;

	/* the device's link: a value that is not valid refuses the device, never another value */
	LinkRead link = LinkSettingsRead(rulesDir, name);
	trace->link = link.settings;
	trace->link_verdict = link.verdict;
	trace->link_file = link.path;
	if (link.failed)
		return -1;
	if (!link.verdict.ok()) {
		QLOG("Refused %s: %s in the [%s] section of %s is not valid", name,
		     link.verdict.detail.c_str(), kAdapterSection, link.path);
		trace->status = -1;
		return -1;
	}

	QdiscPtr tree(static_cast<QOVA_FW_TC_QDISC *>(calloc(1, sizeof(QOVA_FW_TC_QDISC))));
	if (!tree) {
		QLOG_LASTERR("Fail to allocate qdisc[0x%04X %s:%d]");
		return -1;
	}
	QOVA_FW_TC_QDISC *qdisc = tree.get();
	int handle = index + 11;
	snprintf(qdisc->dev, sizeof qdisc->dev, "%s", dev);
	snprintf(qdisc->handle, sizeof qdisc->handle, "%d", handle);
	snprintf(qdisc->kind, sizeof qdisc->kind, "%s", "htb");
	/* the device is the entry's from here on, as far as later entries are concerned */
	plan->tree = std::move(tree);

	PQOVA_FW_SERVICES catalogue = nullptr;
	int nServices = QOVAFwServiceEnum(&catalogue);
	ServicesPtr services(catalogue);
	if (nServices <= 0) {
		QLOG("Failed to enum services, ret=%d", nServices);
		return -1;
	}

	plan->comment = true;
	MarkLines *v4 = &plan->marks4;
	MarkLines *v6 = ipv6 ? &plan->marks6 : nullptr;
	int *count4 = &plan->count4, *count6 = &plan->count6;

	ClassList classes;
	QOVA_FW_TC_CLASS *&head = classes.head;
	QOVA_FW_TC_CLASS *&tail = classes.tail;
	int classCount = 0;

	int router = RouterTopology();
	if (router < 0)
		return -1;
	int membership = router ? IsNatInterface(name) : 0;
	trace->membership = membership;
	if (RulesPlanCore(dev, rulesDir, name, v4, v6, count4, count6, services.get(), &head,
			  &tail, &classCount, index, membership, trace) < 0) {
		QLOG("Failed to RulesDumpCore()");
		return -1;
	}
	if (router &&
	    UploadRulesDump(name, dev, rulesDir, v4, v6, count4, count6, services.get(), &head,
			    &tail, &classCount, index, trace) < 0) {
		QLOG("Failed to RulesDumpCore()");
		return -1;
	}

	if (classCount == 0 && link.settings.rate == 0)
		return 0;
	if (classCount > 0 && !head) {
		QLOG("Bad parameters");
		return -1;
	}
	if (classCount > kMaxClasses) {
		QLOG("Too many tc classes on %s: %d, at most %d fit the handles tc reads",
		     dev, classCount, kMaxClasses);
		trace->skipped = Verdict{Reason::kTooManyClasses, std::to_string(classCount)};
		trace->status = -1;
		return -1;
	}
	std::vector<uint32_t> maxima = Ceilings(head);
	if (classCount > 0)
		trace->rates = RatesSplit(maxima);
	QOVA_FW_TC_CLASS *level1 = nullptr;
	int r = classCount > 0 ? ClassCeilFill(handle, head, &level1) : 0;
	LinkSplit split;
	if (r == 0) {
		r = LinkTreeFit(dev, handle, link.settings, maxima, head, &level1, &split);
		if (r < 0)
			QOVAFwTcClassFree(level1);
	}
	trace->link_split = split;
	trace->link_over = split.result < 0;
	if (r < 0) {
		trace->status = r;
		return r;
	}
	plan->link.settings = link.settings;
	plan->link.default_rate = split.default_rate;
	/* the ceilings as the classes now hold them, shares filled in */
	const QOVA_FW_TC_CLASS *c = head;
	for (RuleTrace &rt : trace->rules)
		if (rt.enabled && c) {
			rt.ceil = c->ceil;
			c = c->next;
		}
	qdisc->level1_classes = level1;
	qdisc->level2_classes = head;
	qdisc->class_count = classCount;
	head = nullptr;
	return 0;
}

int UploadRulesDump(const char *name, const char *dev, const char *rulesDir, MarkLines *v4,
		    MarkLines *v6, int *count4, int *count6, PQOVA_FW_SERVICES services,
		    QOVA_FW_TC_CLASS **head, QOVA_FW_TC_CLASS **tail, int *classCount,
		    int index, EntryTrace *trace)
{
	if (!name || !dev) {
		QLOG("Bad parameters");
		return -1;
	}
	std::unique_ptr<QOVA_NET_IF_INFO, Deleter<free>> info(static_cast<QOVA_NET_IF_INFO *>(
		calloc(kMaxInterfaces, sizeof(QOVA_NET_IF_INFO))));
	if (!info) {
		QLOG("malloc fail");
		return -1;
	}
	int n = MOKUNetInterfaceEnum(info.get(), kMaxInterfaces, 1);
	if (n < 0) {
		QLOG("%s", "Get interface info fail.");
		return -1;
	}
	if (n == 0) {
		QLOG("%s", "No interface.");
		return 0;
	}
	if (n > kMaxInterfaces)
		n = kMaxInterfaces;
	std::vector<std::string> names;
	for (int i = 0; i < n; i++) {
		QOVA_NET_IF_INFO &rec = info.get()[i];
		rec.szName[sizeof rec.szName - 1] = '\0';
		names.emplace_back(rec.szName);
	}
	if (!UploadLands(names, name))
		return 0;
	if (trace)
		trace->upload = true;
	/* the upload rules land on many devices: a link of their own would be none of them */
	LinkRead link = LinkSettingsRead(rulesDir, kUploadAdapter);
	if (link.section && (link.settings.any() || !link.verdict.ok())) {
		QLOG("Ignored the [%s] section of %s: the upload rules have no device of their own",
		     kAdapterSection, link.path);
		if (trace)
			trace->upload_link = Verdict{Reason::kLinkUpload, link.path};
	}
	if (RulesPlanCore(dev, rulesDir, kUploadAdapter, v4, v6, count4, count6, services, head,
			  tail, classCount, index, 1, trace) < 0)
		return -1;
	return 0;
}

} // namespace qova

/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Compilation of one adapter's rules onto one device. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <strings.h>

#include "internal/log.h"
#include "internal/raii.h"
#include "internal.h"
#include "mark_rules.h"
#include "model/model.h"
#include "out.h"
#include "plan.h"
#include "trace.h"

QOVA_SOURCE("firewall_tc_rule_dump");

namespace qova {
namespace {

/* The address and netmask of kLanInterface, once one rule has asked for them. */
struct LanSubnet {
	bool known = false;
	std::string ip;
	std::string mask;
};

struct Target {
	const char *dev;
	MarkLines *v4;
	MarkLines *v6;
	int *count4;
	int *count6;
	PQOVA_FW_SERVICES services;
	int membership;
	LanSubnet *lan;
	EntryTrace *trace;
	RuleChunks *chunks; /* one rule's at a time */
};

void PortFormatError(const QOVA_FW_RULES *rule)
{
	QLOG_LASTERR("port format should be one of ALL/SELF/SYS, ex: ALL::src, SELF:777:src, SYS:cifs:dest[0x%04X %s:%d]");
	QLOG("Bad parameters: [szDstPorts = %s]", rule->ports);
}

/*
 * Splits the rule's ports text into kind, list and direction, and checks
 * the items of a SELF list. A refusal is logged and returned.
 */
Verdict PortsParse(const QOVA_FW_RULES *rule, PortKind *kind, std::string *list, int *sport)
{
	PortText p = PortTextParse(rule->ports);
	if (p.reason != Reason::kNone) {
		PortFormatError(rule);
		return Verdict{p.reason, rule->ports};
	}
	*kind = p.kind;
	*list = std::move(p.list);
	*sport = p.sport ? 1 : 0;
	if (p.kind == kPortSelf) {
		Verdict v = SelfListCheck(*list);
		if (v.reason == Reason::kPortItem) {
			QLOG("Bad port [%s], should be 0-65535 or a range, ex: 80, 8000-8080",
			     v.detail.c_str());
			QLOG("Bad parameters: [szDstPorts = %s]", rule->ports);
			return v;
		}
	}
	return {};
}

/*
 * Fills addr_opt from source and ip_direction and tells which mangle files
 * may take it. False after logging a refusal.
 */
Verdict AddrOptBuild(const Target &t, const QOVA_FW_RULES *rule, char *addrOpt, size_t size,
		     AddrFamily *family)
{
	if (!SourceCheck(rule->source, family)) {
		QLOG("Bad parameters: [szSource = %s]", rule->source);
		return Verdict{SourceRefusal(rule->source), rule->source};
	}
	bool src = rule->ip_direction != 0;
	if (*family == AddrFamily::kAny) {
		if (t.membership == 0)
			return {};
		/*
		 * Asked once per adapter, not once per rule: every lookup reads the
		 * interface configuration again. A failed lookup is not kept, so
		 * each rule that needs it tries and logs as before.
		 */
		LanSubnet &lan = *t.lan;
		if (!lan.known) {
			QOVA_NET_IF_INFO info;
			memset(&info, 0, sizeof info);
			if (QOVANetIFGetInfoEx(kLanInterface, &info, 0) < 0) {
				QLOG("Failed to QOVANetIFGetInfoEx() interface %s", kLanInterface);
				QLOG("Bad parameters: [szSource = %s]", rule->source);
				return Verdict{Reason::kLanSubnet, kLanInterface};
			}
			lan.ip.assign(info.szIP, strnlen(info.szIP, sizeof info.szIP));
			lan.mask.assign(info.szMask, strnlen(info.szMask, sizeof info.szMask));
			lan.known = true;
		}
		const std::string &ip = lan.ip;
		const std::string &mask = lan.mask;
		if (!Ipv4SubnetCheck(ip.c_str(), mask.c_str())) {
			QLOG("Bad address of interface %s: [%s/%s]", kLanInterface, ip.c_str(),
			     mask.c_str());
			QLOG("Bad parameters: [szSource = %s]", rule->source);
			return Verdict{Reason::kLanSubnet, ip + "/" + mask};
		}
		/* "-s %s/%s" or "-d %s/%s" */
		out::Cut(addrOpt, size) << (src ? "-s " : "-d ") << ip.c_str() << '/' << mask.c_str();
		*family = AddrFamily::kIPv4;
	} else if (strchr(rule->source, '-')) {
		/* "-m iprange --src-range %s" or "--dst-range" */
		out::Cut(addrOpt, size) << (src ? "-m iprange --src-range " : "-m iprange --dst-range ")
					<< rule->source;
	} else {
		/* "-s %s" or "-d %s" */
		out::Cut(addrOpt, size) << (src ? "-s " : "-d ") << rule->source;
	}
	return {};
}

/*
 * The mark rules of one enabled rule; a refusal leaves it without lines and
 * counts. The pairs written into each file go to *pairs4 and *pairs6.
 */
Verdict RuleMarksDump(const Target &t, QOVA_FW_RULES *rule, const QOVA_FW_TC_CLASS *cls,
		      int *pairs4, int *pairs6)
{
	if (!rule->ports) {
		QLOG("Bad parameters");
		return Verdict{Reason::kPortKind, {}};
	}
	LocalRule tmpl;
	/* 16 bytes: "-o " and the first 12 characters of the device */
	out::Cut(tmpl->iface_opt) << "-o " << t.dev;

	size_t len = strlen(rule->ports);
	char *grown = static_cast<char *>(realloc(tmpl->ports_opt, len + 1));
	if (!grown) {
		QLOG_LASTERR("Failed to alloc memory[0x%04X %s:%d]");
		return Verdict{Reason::kNone, "out of memory"};
	}
	tmpl->ports_opt = grown;
	memset(tmpl->ports_opt, 0, len + 1);

	PortKind kind = kPortAll;
	std::string list;
	int sport = 0;
	if (Verdict v = PortsParse(rule, &kind, &list, &sport); !v.ok())
		return v;
	/* list is a part of ports, so it fits */
	memcpy(tmpl->ports_opt, list.c_str(), list.size() + 1);

	AddrFamily family;
	if (Verdict v = AddrOptBuild(t, rule, tmpl->addr_opt, sizeof tmpl->addr_opt, &family);
	    !v.ok())
		return v;

	/* each consumer refuses the whole table for an address of the other family */
	t.chunks->Clear();
	if (family != AddrFamily::kIPv6)
		*pairs4 = MarkRulesPlan(t.v4, tmpl.get(), t.services, &rule->protocol, kind, cls,
					sport, t.chunks);
	if (t.v6 && family != AddrFamily::kIPv4)
		*pairs6 = MarkRulesPlan(t.v6, tmpl.get(), t.services, &rule->protocol, kind, cls,
					sport, t.chunks);
	if (*pairs4 > 0)
		++*t.count4;
	if (*pairs6 > 0)
		++*t.count6;
	if (*pairs4 + *pairs6 > 0)
		return {};
	/* nothing came out: say why, as the model sees it */
	if (family == AddrFamily::kIPv6 && !t.v6)
		return Verdict{Reason::kFamilyNoFile, rule->source};
	if (kind == kPortSelf && ListItems(list).empty())
		return Verdict{Reason::kPortEmpty, {}};
	if (kind == kPortSelf)
		return Verdict{Reason::kProtocolNone, std::to_string(rule->protocol)};
	return Verdict{Reason::kServiceNone, list};
}

/*
 * Level-2 class R:(n+101) with its SFQ leaf n+1001, both zero-filled first.
 * tc reads the minor as hexadecimal, so "500" would be the root's default
 * class: from the 400th class on the minors (and marks) are one higher.
 */
int ClassMake(const char *dev, const QOVA_FW_RULES *rule, int index, int n, ClassPtr *out)
{
	ClassPtr cls(static_cast<QOVA_FW_TC_CLASS *>(calloc(1, sizeof(QOVA_FW_TC_CLASS))));
	if (!cls) {
		QLOG_LASTERR("Fail to allocate tc class[0x%04X %s:%d]");
		return -1;
	}
	auto *leaf = static_cast<QOVA_FW_TC_QDISC *>(calloc(1, sizeof(QOVA_FW_TC_QDISC)));
	if (!leaf) {
		QLOG_LASTERR("Fail to allocate qdisc[0x%04X %s:%d]");
		return -1;
	}
	ClassNumbers num = ClassNumbering(index, n);
	long long r = num.handle;
	long long p = num.minor;
	/* "%lld:%d", "%lld:%lld", "%lld" and the kinds, as snprintf would fill them */
	out::Cut(cls->parent) << r << ':' << 1LL;
	out::Cut(cls->classid) << r << ':' << p;
	out::Cut(cls->mark) << num.mark;
	out::Cut(cls->kind) << "htb";
	cls->prio = static_cast<int>(num.prio);
	cls->rate = static_cast<uint32_t>(rule->minrate);
	cls->ceil = static_cast<uint32_t>(rule->maxrate);

	out::Cut(leaf->dev) << dev;
	out::Cut(leaf->parent) << r << ':' << p;
	out::Cut(leaf->handle) << num.leaf;
	out::Cut(leaf->kind) << "sfq";
	cls->qdisc = leaf;
	*out = std::move(cls);
	return 0;
}

} // namespace

int RulesDumpCore(const char *dev, const char *rulesDir, const char *adapter, FILE *v4, FILE *v6,
		  int *count4, int *count6, PQOVA_FW_SERVICES services, QOVA_FW_TC_CLASS **head,
		  QOVA_FW_TC_CLASS **tail, int *classCount, int index, int membership,
		  EntryTrace *trace)
{
	/* planned, then written: the lines of a failed call as far as it came */
	MarkLines lines4, lines6;
	int r = RulesPlanCore(dev, rulesDir, adapter, v4 ? &lines4 : nullptr, v6 ? &lines6 : nullptr,
			      count4, count6, services, head, tail, classCount, index, membership,
			      trace);
	lines4.Write(v4);
	lines6.Write(v6);
	return r;
}

int RulesPlanCore(const char *dev, const char *rulesDir, const char *adapter, MarkLines *v4,
		  MarkLines *v6, int *count4, int *count6, PQOVA_FW_SERVICES services,
		  QOVA_FW_TC_CLASS **head, QOVA_FW_TC_CLASS **tail, int *classCount, int index,
		  int membership, EntryTrace *trace)
{
	if (!dev || !rulesDir || !adapter || !v4 || !count4 || !count6 || !services || !head ||
	    !tail || !classCount || index < 0) {
		QLOG("Bad parameters");
		return -1;
	}
	QOVA_FW_TC_ADAPTER_RULES *raw = nullptr;
	if (QOVAFwTcRuleGetByAdapter(rulesDir, adapter, &raw) < 0) {
		QLOG("Failed to get rules from adapter %s", adapter);
		return -1;
	}
	RuleSetPtr set(raw);
	LanSubnet lan;
	RuleChunks chunks;
	const Target target{dev, v4, v6, count4, count6, services, membership, &lan, trace, &chunks};

	for (QOVA_FW_RULES *rule = set ? set->rules : nullptr; rule; rule = rule->next) {
		RuleTrace *rt = nullptr;
		if (trace && trace->keep_rules) {
			trace->rules.push_back(RuleTrace{});
			rt = &trace->rules.back();
			rt->adapter = adapter;
			rt->id = rule->id;
			rt->enabled = rule->enabled == 1;
			rt->ports = rule->ports ? rule->ports : "";
			rt->source = rule->source;
			rt->protocol = rule->protocol;
			rt->ip_direction = rule->ip_direction;
			rt->minrate = rule->minrate;
			rt->maxrate = rule->maxrate;
		}
		if (rule->enabled != 1)
			continue;
		ClassPtr cls;
		if (ClassMake(dev, rule, index, *classCount, &cls) < 0)
			return -1;
		int pairs4 = 0, pairs6 = 0;
		Verdict verdict = RuleMarksDump(target, rule, cls.get(), &pairs4, &pairs6);
		if (trace && pairs4 + pairs6 > 0)
			trace->lined.emplace_back(ClassNumbering(index, *classCount).mark,
						  (pairs4 > 0 ? 1 : 0) | (pairs6 > 0 ? 2 : 0));
		else if (trace)
			trace->refused.push_back({adapter, rule->id, verdict});
		if (rt) {
			rt->numbers = ClassNumbering(index, *classCount);
			rt->ceil = cls->ceil;
			rt->pairs4 = pairs4;
			rt->pairs6 = pairs6;
			rt->verdict = verdict;
		}

		QOVA_FW_TC_CLASS *c = cls.release();
		if (!*head) {
			*head = c;
		} else {
			/* a caller that kept the head but lost the tail still appends at the end */
			QOVA_FW_TC_CLASS *last = *tail ? *tail : *head;
			while (last->next)
				last = last->next;
			last->next = c;
		}
		*tail = c;
		++*classCount;
	}
	return 0;
}

} // namespace qova

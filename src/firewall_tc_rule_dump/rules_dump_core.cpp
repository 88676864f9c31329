/* Compilation of one adapter's rules onto one device. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "internal/log.h"
#include "internal/raii.h"
#include "internal.h"
#include "mark_rules.h"
#include "out.h"
#include "validate.h"

QOVA_SOURCE("firewall_tc_rule_dump");

namespace qova {
namespace {

/* Where the LAN subnet of "all" rules comes from in router topology. */
constexpr const char kLanInterface[] = "lbr0";

/* The address and netmask of kLanInterface, once one rule has asked for them. */
struct LanSubnet {
	bool known = false;
	std::string ip;
	std::string mask;
};

struct Target {
	const char *dev;
	FILE *v4;
	FILE *v6;
	int *count4;
	int *count6;
	PQOVA_FW_SERVICES services;
	int membership;
	LanSubnet *lan;
};

void PortFormatError(const QOVA_FW_RULES *rule)
{
	QLOG_LASTERR("port format should be one of ALL/SELF/SYS, ex: ALL::src, SELF:777:src, SYS:cifs:dest[0x%04X %s:%d]");
	QLOG("Bad parameters: [szDstPorts = %s]", rule->ports);
}

/*
 * Splits the rule's ports text into kind, list and direction. False after
 * logging a format error.
 */
bool PortsParse(const QOVA_FW_RULES *rule, PortKind *kind, std::string *list, int *sport)
{
	const char *ports = rule->ports;
	const char *rest;
	if (strncasecmp(ports, "ALL", 3) == 0) {
		*kind = kPortAll;
		if (strlen(ports) == 3) {
			list->clear();
			*sport = 1;
			return true;
		}
		rest = ports + 4;
	} else if (strncasecmp(ports, "SELF:", 5) == 0) {
		*kind = kPortSelf;
		rest = ports + 5;
	} else if (strncasecmp(ports, "SYS:", 4) == 0) {
		*kind = kPortSys;
		rest = ports + 4;
	} else {
		PortFormatError(rule);
		return false;
	}

	*list = rest;
	size_t colon = list->find(':');
	if (colon == std::string::npos) {
		*sport = 1;
	} else if (colon + 1 == list->size()) {
		PortFormatError(rule);
		return false;
	} else {
		*sport = strcasecmp(list->c_str() + colon + 1, "src") == 0;
		list->resize(colon);
	}
	/* whatever follows ALL, a bare text in the port match position is refused */
	if (*kind == kPortAll)
		list->clear();
	return true;
}

/* Every item of a SELF list must be a port or a range of two. */
bool SelfPortsCheck(const QOVA_FW_RULES *rule, const std::string &list)
{
	size_t pos = 0;
	while (pos <= list.size()) {
		size_t end = list.find(',', pos);
		if (end == std::string::npos)
			end = list.size();
		std::string item = list.substr(pos, end - pos);
		pos = end + 1;
		if (item.empty())
			continue;
		if (!PortItemCheck(item.c_str())) {
			QLOG("Bad port [%s], should be 0-65535 or a range, ex: 80, 8000-8080", item.c_str());
			QLOG("Bad parameters: [szDstPorts = %s]", rule->ports);
			return false;
		}
	}
	return true;
}

/*
 * Fills addr_opt from source and ip_direction and tells which mangle files
 * may take it. False after logging a refusal.
 */
bool AddrOptBuild(const Target &t, const QOVA_FW_RULES *rule, char *addrOpt, size_t size,
		  AddrFamily *family)
{
	if (!SourceCheck(rule->source, family)) {
		QLOG("Bad parameters: [szSource = %s]", rule->source);
		return false;
	}
	bool src = rule->ip_direction != 0;
	if (*family == AddrFamily::kAny) {
		if (t.membership == 0)
			return true;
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
				return false;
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
			return false;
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
	return true;
}

/* The mark rules of one enabled rule; a refusal leaves it without lines and counts. */
void RuleMarksDump(const Target &t, QOVA_FW_RULES *rule, const QOVA_FW_TC_CLASS *cls)
{
	if (!rule->ports) {
		QLOG("Bad parameters");
		return;
	}
	LocalRule tmpl;
	/* 16 bytes: "-o " and the first 12 characters of the device */
	out::Cut(tmpl->iface_opt) << "-o " << t.dev;

	size_t len = strlen(rule->ports);
	char *grown = static_cast<char *>(realloc(tmpl->ports_opt, len + 1));
	if (!grown) {
		QLOG_LASTERR("Failed to alloc memory[0x%04X %s:%d]");
		return;
	}
	tmpl->ports_opt = grown;
	memset(tmpl->ports_opt, 0, len + 1);

	PortKind kind;
	std::string list;
	int sport = 0;
	if (!PortsParse(rule, &kind, &list, &sport))
		return;
	if (kind == kPortSelf && !SelfPortsCheck(rule, list))
		return;
	/* list is a part of ports, so it fits */
	memcpy(tmpl->ports_opt, list.c_str(), list.size() + 1);

	AddrFamily family;
	if (!AddrOptBuild(t, rule, tmpl->addr_opt, sizeof tmpl->addr_opt, &family))
		return;

	/* each consumer refuses the whole table for an address of the other family */
	int pairs4 = 0, pairs6 = 0;
	if (family != AddrFamily::kIPv6)
		pairs4 = MarkRulesDump(t.v4, tmpl.get(), t.services, &rule->protocol, kind, cls,
				       sport);
	if (t.v6 && family != AddrFamily::kIPv4)
		pairs6 = MarkRulesDump(t.v6, tmpl.get(), t.services, &rule->protocol, kind, cls,
				       sport);
	if (pairs4 > 0)
		++*t.count4;
	if (pairs6 > 0)
		++*t.count6;
}

/* Level-2 class R:(n+101) with its SFQ leaf n+1001, both zero-filled first. */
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
	long long r = static_cast<long long>(index) + 11;
	long long p = static_cast<long long>(n) + 101;
	/* "%lld:%d", "%lld:%lld", "%lld" and the kinds, as snprintf would fill them */
	out::Cut(cls->parent) << r << ':' << 1LL;
	out::Cut(cls->classid) << r << ':' << p;
	out::Cut(cls->mark) << p;
	out::Cut(cls->kind) << "htb";
	cls->prio = n;
	cls->rate = static_cast<uint32_t>(rule->minrate);
	cls->ceil = static_cast<uint32_t>(rule->maxrate);

	out::Cut(leaf->dev) << dev;
	out::Cut(leaf->parent) << r << ':' << p;
	out::Cut(leaf->handle) << static_cast<long long>(n) + 1001;
	out::Cut(leaf->kind) << "sfq";
	cls->qdisc = leaf;
	*out = std::move(cls);
	return 0;
}

} // namespace

int RulesDumpCore(const char *dev, const char *rulesDir, const char *adapter, FILE *v4, FILE *v6,
		  int *count4, int *count6, PQOVA_FW_SERVICES services, QOVA_FW_TC_CLASS **head,
		  QOVA_FW_TC_CLASS **tail, int *classCount, int index, int membership)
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
	const Target target{dev, v4, v6, count4, count6, services, membership, &lan};

	for (QOVA_FW_RULES *rule = set ? set->rules : nullptr; rule; rule = rule->next) {
		if (rule->enabled != 1)
			continue;
		ClassPtr cls;
		if (ClassMake(dev, rule, index, *classCount, &cls) < 0)
			return -1;
		RuleMarksDump(target, rule, cls.get());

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

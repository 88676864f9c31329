/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Mark rules: the MARK and RETURN lines of one rule in one mangle file. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "internal/log.h"
#include "internal/raii.h"
#include "internal.h"
#include "mark_rules.h"
#include "model/model.h"
#include "out.h"
#include "plan.h"

QOVA_SOURCE("firewall_tc_rule_dump");

namespace qova {
namespace {

constexpr int kProtoTcp = 1;
constexpr int kProtoUdp = 2;

/* Room for a rule's items before its split grows: most port lists are short. */
constexpr size_t kSmallList = 16;

/* work holding a copy of the template; false after a logged failure. */
bool WorkCopy(const QOVA_FW_TC_IPTABLES_RULE *tmpl, LocalRule *work)
{
	if (QOVAFwTcBufIptablesRuleCopy(work->get(), tmpl) < 0) {
		QLOG_LASTERR("Fail to copy iptables rule structure[0x%04X %s:%d]");
		return false;
	}
	return true;
}

/* The items of a comma-separated text, as MOKUCStrTok splits it, in place. */
void SplitItems(std::string_view text, std::vector<std::string_view> *items)
{
	size_t pos = 0;
	while (pos < text.size()) {
		size_t end = text.find(',', pos);
		if (end == std::string_view::npos)
			end = text.size();
		if (end > pos)
			items->push_back(text.substr(pos, end - pos));
		pos = end + 1;
	}
}

int SelfDump(MarkLines *fp, const QOVA_FW_TC_IPTABLES_RULE *tmpl, const int *protocol,
	     const QOVA_FW_TC_CLASS *cls, int sport, RuleChunks *chunks)
{
	if (!tmpl || !cls || !fp || !protocol) {
		QLOG("Bad parameters");
		return 0;
	}
	LocalRule work;
	if (!WorkCopy(tmpl, &work))
		return 0;
	const char *ports = tmpl->ports_opt ? tmpl->ports_opt : "";

	if (!(*protocol & (kProtoTcp | kProtoUdp)))
		return 0;
	/* the items are read where they are: one split serves both protocols */
	std::vector<std::string_view> local;
	std::vector<std::string_view> &items = chunks ? chunks->items : local;
	items.clear();
	ChunkCache *cache = chunks ? &chunks->self : nullptr;
	if (!cache || !cache->ready) {
		try {
			items.reserve(kSmallList);
			SplitItems(ports, &items);
		} catch (const std::bad_alloc &) {
			QLOG("Failed to strtok ports %s, errno=0x%X", ports, kErrNoMemory);
			return 0;
		}
	}
	int pairs = 0;
	for (int proto : {kProtoTcp, kProtoUdp}) {
		if (!(*protocol & proto))
			continue;
		ProtocolOptionGet(proto, work->proto_opt);
		pairs += PortChunksWrite(fp, sport, items.data(), items.size(), work.get(), cls,
					 cache);
	}
	return pairs;
}

/*
 * The TCP and UDP items of a rule's services, in order, into tcp and udp.
 * *clean when no item was dropped with a message. May throw std::bad_alloc.
 */
void ServiceItems(const char *text, PQOVA_FW_SERVICES services,
		  std::vector<std::string_view> &names, std::vector<std::string_view> &ports,
		  std::vector<std::string_view> &tcp, std::vector<std::string_view> &udp,
		  bool *anyTcp, bool *anyUdp, bool *clean)
{
	names.clear();
	SplitItems(text, &names);
	std::string name;
	for (std::string_view n : names) {
		name.assign(n);
		const QOVA_FW_SERVICE *svc = QOVAFWServiceFind(services, name.c_str());
		if (!svc || !svc->usable || !svc->ports)
			continue;
		ports.clear();
		ServicePortsChecked(svc, &ports);
		if (ports.size() != static_cast<size_t>(svc->ports->nItem))
			*clean = false;
		if (svc->protocol & kProtoTcp) {
			tcp.insert(tcp.end(), ports.begin(), ports.end());
			*anyTcp = true;
		}
		if (svc->protocol & kProtoUdp) {
			udp.insert(udp.end(), ports.begin(), ports.end());
			*anyUdp = true;
		}
	}
}

int SysDump(MarkLines *fp, const QOVA_FW_TC_IPTABLES_RULE *tmpl, PQOVA_FW_SERVICES services,
	    const QOVA_FW_TC_CLASS *cls, RuleChunks *chunks)
{
	if (!fp || !tmpl || !services || !cls || !tmpl->ports_opt || !*tmpl->ports_opt) {
		QLOG("Bad parameters");
		return 0;
	}
	LocalRule work;
	if (!WorkCopy(tmpl, &work))
		return 0;

	/* the services' own items: the catalogue outlives the dump of a rule */
	/* without the rule's, a call's own room for the lists (and no kept chunks) */
	RuleChunks local;
	RuleChunks &room = chunks ? *chunks : local;
	std::vector<std::string_view> &names = room.names, &ports = room.ports;
	std::vector<std::string_view> &tcp = room.tcp_items, &udp = room.udp_items;
	tcp.clear();
	udp.clear();
	bool anyTcp = false, anyUdp = false;
	/* the lists are made again when a chunk of theirs could not be kept */
	bool reuse = chunks && chunks->services_ready && (!chunks->any_tcp || chunks->tcp.ready) &&
		     (!chunks->any_udp || chunks->udp.ready);
	if (reuse) {
		anyTcp = chunks->any_tcp;
		anyUdp = chunks->any_udp;
	} else {
		bool clean = true;
		try {
			ServiceItems(tmpl->ports_opt, services, names, ports, tcp, udp, &anyTcp,
				     &anyUdp, &clean);
		} catch (const std::bad_alloc &) {
			QLOG("Failed to PortsDuplicate()");
			return 0;
		}
		if (chunks && clean) {
			chunks->services_ready = true;
			chunks->any_tcp = anyTcp;
			chunks->any_udp = anyUdp;
		}
	}
	/* the chunks are kept only with the lists they were cut from */
	ChunkCache *tcpCache = chunks && chunks->services_ready ? &chunks->tcp : nullptr;
	ChunkCache *udpCache = chunks && chunks->services_ready ? &chunks->udp : nullptr;

	/* service ports are the server's: always matched as source ports */
	int pairs = 0;
	ProtocolOptionGet(kProtoTcp, work->proto_opt);
	if (anyTcp)
		pairs += PortChunksWrite(fp, 1, tcp.data(), tcp.size(), work.get(), cls, tcpCache);
	ProtocolOptionGet(kProtoUdp, work->proto_opt);
	if (anyUdp)
		pairs += PortChunksWrite(fp, 1, udp.data(), udp.size(), work.get(), cls, udpCache);
	return pairs;
}

} // namespace

void ServicePortsChecked(const QOVA_FW_SERVICE *svc, std::vector<std::string_view> *checked)
{
	if (!svc || !svc->ports)
		return;
	for (int i = 0; i < svc->ports->nItem; ++i) {
		const char *item = MOKUCSzListGet(svc->ports, i);
		if (!item)
			continue;
		if (!PortItemCheck(item)) {
			QLOG("Bad port [%s] of service %s", item, svc->szName);
			continue;
		}
		checked->emplace_back(item);
	}
}

void ProtocolOptionGet(int protocol, char *protoOpt)
{
	if (!protoOpt) {
		QLOG("Bad parameters");
		return;
	}
	/* the field is the 32-byte proto_opt of a mark rule */
	if (protocol == kProtoTcp)
		snprintf(protoOpt, 32, "-p tcp");
	else if (protocol == kProtoUdp)
		snprintf(protoOpt, 32, "-p udp");
	else
		QLOG("Bad parameters: %d", protocol);
}

void MarkRuleWrite(FILE *fp, const QOVA_FW_TC_IPTABLES_RULE *rule, const QOVA_FW_TC_CLASS *cls)
{
	if (!fp || !rule || !cls)
		return;
	PairLines(rule, cls).Write(fp, rule->ports_opt ? rule->ports_opt : "");
}

void MarkRuleAdd(MarkLines *to, const QOVA_FW_TC_IPTABLES_RULE *rule, const QOVA_FW_TC_CLASS *cls)
{
	if (!to || !rule || !cls)
		return;
	to->Begin(rule, cls);
	to->Add(rule->ports_opt ? rule->ports_opt : "");
}

/*
 * MARK does not end the chain, RETURN does: the first match keeps its mark.
 * "-A POSTROUTING %s %s %s %s -j MARK --set-xmark %s\n", then
 * "-A POSTROUTING %s %s %s %s -j RETURN\n" with ports and address swapped.
 */
PairLines::PairLines(const QOVA_FW_TC_IPTABLES_RULE *rule, const QOVA_FW_TC_CLASS *cls)
	: PairLines(rule->iface_opt, rule->proto_opt, rule->addr_opt, cls->mark)
{
}

PairLines::PairLines(std::string_view iface, std::string_view proto, std::string_view addr,
		     std::string_view mark)
{
	using namespace std::string_view_literals;
	auto put = [](char *to, size_t *len, std::string_view piece) {
		memcpy(to + *len, piece.data(), piece.size());
		*len += piece.size();
	};
	put(head_, &headLen_, "-A POSTROUTING "sv);
	put(head_, &headLen_, iface);
	put(head_, &headLen_, " "sv);
	put(head_, &headLen_, proto);
	put(head_, &headLen_, " "sv);
	/* the RETURN line's "<addr> " is the MARK line's " <addr>" shifted by one */
	put(mark_, &markLen_, " "sv);
	put(mark_, &markLen_, addr);
	addrLen_ = addr.size();
	put(mark_, &markLen_, " -j MARK --set-xmark "sv);
	put(mark_, &markLen_, mark);
	put(mark_, &markLen_, "\n"sv);
}

void PairLines::Write(FILE *fp, std::string_view ports) const
{
	out::Line line(fp);
	Write(line, ports);
}

void PairLines::Write(out::Line &to, std::string_view ports) const
{
	using namespace std::string_view_literals;
	const std::string_view head(head_, headLen_), addr(mark_ + 1, addrLen_);
	to << head << ports << std::string_view(mark_, markLen_) << head << addr << ' ' << ports
	   << " -j RETURN\n"sv;
}

/*
 * The texts a run shares with the run before it (the same device, the same
 * rule) are kept once.
 */
MarkLines::Text MarkLines::Keep(std::string_view piece, Text previous)
{
	if (!runs_.empty() && View(previous) == piece)
		return previous;
	Text t{static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(piece.size())};
	text_.append(piece);
	return t;
}

void MarkLines::Begin(const QOVA_FW_TC_IPTABLES_RULE *rule, const QOVA_FW_TC_CLASS *cls)
{
	const Run last = runs_.empty() ? Run{} : runs_.back();
	Run run;
	/* each field is terminated within its width: the record's own */
	run.iface = Keep(std::string_view(rule->iface_opt, strnlen(rule->iface_opt, sizeof rule->iface_opt)),
			 last.iface);
	run.proto = Keep(std::string_view(rule->proto_opt, strnlen(rule->proto_opt, sizeof rule->proto_opt)),
			 last.proto);
	run.addr = Keep(std::string_view(rule->addr_opt, strnlen(rule->addr_opt, sizeof rule->addr_opt)),
			last.addr);
	run.mark = Keep(std::string_view(cls->mark, strnlen(cls->mark, sizeof cls->mark)), last.mark);
	run.first = static_cast<uint32_t>(text_.size());
	runs_.push_back(run);
}

void MarkLines::Add(std::string_view match)
{
	text_.append(match).push_back('\0');
	runs_.back().count++;
	pairs_++;
}

void MarkLines::Write(FILE *fp) const
{
	if (!fp)
		return;
	out::Line out(fp);
	for (const Run &run : runs_) {
		if (run.count == 0)
			continue;
		const PairLines lines(View(run.iface), View(run.proto), View(run.addr), View(run.mark));
		const char *at = text_.data() + run.first;
		for (uint32_t i = 0; i < run.count; i++) {
			size_t len = strlen(at);
			lines.Write(out, std::string_view(at, len));
			at += len + 1;
		}
	}
}

void MarkLines::Clear()
{
	text_.clear();
	runs_.clear();
	pairs_ = 0;
}

int MarkRulesDump(FILE *fp, const QOVA_FW_TC_IPTABLES_RULE *tmpl,
		  PQOVA_FW_SERVICES services, int *protocol, PortKind kind,
		  const QOVA_FW_TC_CLASS *cls, int sport, RuleChunks *chunks)
{
	MarkLines lines;
	int pairs = MarkRulesPlan(fp ? &lines : nullptr, tmpl, services, protocol, kind, cls, sport,
				  chunks);
	if (fp)
		lines.Write(fp);
	return pairs;
}

int MarkRulesPlan(MarkLines *fp, const QOVA_FW_TC_IPTABLES_RULE *tmpl,
		  PQOVA_FW_SERVICES services, int *protocol, PortKind kind,
		  const QOVA_FW_TC_CLASS *cls, int sport, RuleChunks *chunks)
{
	switch (kind) {
	case kPortAll:
		if (!fp || !tmpl || !cls)
			return 0;
		MarkRuleAdd(fp, tmpl, cls);
		return 1;
	case kPortSelf:
		return SelfDump(fp, tmpl, protocol, cls, sport, chunks);
	case kPortSys:
		return SysDump(fp, tmpl, services, cls, chunks);
	}
	return 0;
}

} // namespace qova

/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Internal operations of rule compilation and the dump. All of them log
 * under the source name "firewall_tc_rule_dump".
 */
#ifndef QOVA_DUMP_INTERNAL_H
#define QOVA_DUMP_INTERNAL_H

#include <cstdio>

#include <string>
#include <string_view>
#include <vector>

#include "internal/api.h"
#include "internal/atomic_file.h"
#include "internal/paths.h"
#include "model/model.h"
#include "out.h"

namespace qova {

struct EntryTrace;
struct DumpTrace;

/* Ports: chunks of at most 15 multiport slots. */
int PortsNormalize(int sport, PMOKUC_SZLIST portList,
		   QOVA_FW_TC_IPTABLES_RULE *rule);
int PortMatchGet(const char *opt, char *ports, char *out, int size);
/*
 * Writes one MARK/RETURN pair of work per chunk that PortsNormalize cuts
 * from a list of the items, as long as it returns chunks; the number of
 * pairs. In time linear in the items; none is taken out.
 */
struct ChunkCache;
class MarkLines;
int PortChunksWrite(MarkLines *to, int sport, const std::string_view *items, size_t count,
		    QOVA_FW_TC_IPTABLES_RULE *work, const QOVA_FW_TC_CLASS *cls,
		    ChunkCache *cache = nullptr);
int PortChunksWrite(FILE *fp, int sport, PMOKUC_SZLIST list,
		    QOVA_FW_TC_IPTABLES_RULE *work, const QOVA_FW_TC_CLASS *cls);
int PortsDuplicate(PMOKUC_SZLIST src, PMOKUC_SZLIST *target);

/*
 * The matches a list's chunks came to, for the rule's other protocol and
 * mangle file, which get the same ones. Kept only when cutting them logged
 * nothing, so that every message comes as often as without it.
 */
struct ChunkCache {
	bool ready = false;
	int pairs = 0;
	std::string matches; /* each followed by a NUL */

	void Clear()
	{
		ready = false;
		pairs = 0;
		matches.clear();
	}
};

/* What one rule's mark rules keep between its protocols and files. */
struct RuleChunks {
	ChunkCache self; /* a SELF list, the same for both protocols */
	/* SYS: the services were looked up and their items checked without a message */
	bool services_ready = false;
	bool any_tcp = false, any_udp = false;
	ChunkCache tcp, udp;
	/* room for the lists a rule is cut from, kept from rule to rule */
	std::vector<std::string_view> items, names, ports, tcp_items, udp_items;

	/* for the next rule, keeping the room the texts took */
	void Clear()
	{
		self.Clear();
		services_ready = any_tcp = any_udp = false;
		tcp.Clear();
		udp.Clear();
	}
};

/* Mark rules. */
void ProtocolOptionGet(int protocol, char *protoOpt);
void MarkRuleWrite(FILE *fp, const QOVA_FW_TC_IPTABLES_RULE *rule,
		   const QOVA_FW_TC_CLASS *cls);
/* The same pair, into an entry's plan. */
void MarkRuleAdd(MarkLines *to, const QOVA_FW_TC_IPTABLES_RULE *rule,
		 const QOVA_FW_TC_CLASS *cls);
/*
 * The MARK/RETURN pairs of one rule and protocol, which differ only in
 * their port match: the rest of both lines put together once.
 */
class PairLines {
public:
	PairLines(const QOVA_FW_TC_IPTABLES_RULE *rule, const QOVA_FW_TC_CLASS *cls);
	/* the texts of the record's fields, each shorter than its field */
	PairLines(std::string_view iface, std::string_view proto, std::string_view addr,
		  std::string_view mark);
	void Write(FILE *fp, std::string_view ports) const;
	/* into a run of lines on their way to the stream */
	void Write(out::Line &to, std::string_view ports) const;

private:
	/* "-A POSTROUTING <iface> <proto> " */
	char head_[16 + sizeof(QOVA_FW_TC_IPTABLES_RULE::iface_opt) +
		   sizeof(QOVA_FW_TC_IPTABLES_RULE::proto_opt)];
	/* " <addr> -j MARK --set-xmark <mark>\n" */
	char mark_[24 + sizeof(QOVA_FW_TC_IPTABLES_RULE::addr_opt) + sizeof(QOVA_FW_TC_CLASS::mark)];
	size_t headLen_ = 0, markLen_ = 0, addrLen_ = 0;
};
/*
 * The mark rules of one rule in one mangle file; the number of MARK/RETURN
 * pairs written, so a rule counts only in the files that received its lines.
 * chunks, when given, carries what the rule's earlier calls found.
 */
int MarkRulesDump(FILE *fp, const QOVA_FW_TC_IPTABLES_RULE *tmpl,
		  PQOVA_FW_SERVICES services, int *protocol, PortKind kind,
		  const QOVA_FW_TC_CLASS *cls, int sport, RuleChunks *chunks = nullptr);
/* The same pairs, into an entry's plan of one table. */
int MarkRulesPlan(MarkLines *to, const QOVA_FW_TC_IPTABLES_RULE *tmpl,
		  PQOVA_FW_SERVICES services, int *protocol, PortKind kind,
		  const QOVA_FW_TC_CLASS *cls, int sport, RuleChunks *chunks = nullptr);

/* Compiles one adapter's rules onto one device. */
int RulesDumpCore(const char *dev, const char *rulesDir, const char *adapter,
		  FILE *v4, FILE *v6, int *count4, int *count6,
		  PQOVA_FW_SERVICES services, QOVA_FW_TC_CLASS **head,
		  QOVA_FW_TC_CLASS **tail, int *classCount, int index,
		  int membership, EntryTrace *trace = nullptr);
/* The same, its mark lines into the entry's plan of each table (v6 null: none). */
int RulesPlanCore(const char *dev, const char *rulesDir, const char *adapter, MarkLines *v4,
		  MarkLines *v6, int *count4, int *count6, PQOVA_FW_SERVICES services,
		  QOVA_FW_TC_CLASS **head, QOVA_FW_TC_CLASS **tail, int *classCount, int index,
		  int membership, EntryTrace *trace = nullptr);

/* The [ADAPTER] section of one rule file. */
struct LinkRead {
	char path[kPathMax] = "";
	bool section = false; /* the file has one, with pairs */
	bool failed = false;  /* it could not be read (logged) */
	Verdict verdict;      /* a refused value: kLinkValue, settings left empty */
	LinkSettings settings;
};
LinkRead LinkSettingsRead(const char *rulesDir, const char *adapter);

/*
 * A device's tree fitted to its link, after the rate check: the leaves of
 * the given kind; with a link rate the level-1 class (made when there is
 * none) at rate and ceil L, and every ceiling lowered to L, maxima (0: none)
 * giving each class's own. 0, -1 or -2 (the guarantees exceed L: logged).
 */
int LinkTreeFit(const char *dev, int handle, const LinkSettings &link,
		const std::vector<uint32_t> &maxima, QOVA_FW_TC_CLASS *level2,
		QOVA_FW_TC_CLASS **level1, LinkSplit *split);

/* What a tree's script needs beyond its records: the link, the default class's rate. */
struct TreeLink {
	LinkSettings settings;
	unsigned default_rate = 0; /* with a link rate */
};

/* Interface selection: at most this many interfaces are asked of the platform. */
constexpr int kMaxInterfaces = 32;
int InterfaceListGet(PMOKUC_SZLIST *list);
/* An entry before the one being planned: the device its tree is on ("" without one). */
struct EarlierEntry {
	std::string dev, name;
};
struct EntryPlan;
/*
 * Plans one entry of the interface list. earlier: the entries before it
 * that succeeded, in list order: an entry whose device already has a tree
 * is skipped (logged), as tc takes one root per device. 0 when the entry
 * was planned or skipped, else -1, -2 or -3 (its decision says why).
 */
int EntryPlanMake(const char *name, int index, const char *rulesDir, bool ipv6,
		  const std::vector<EarlierEntry> &earlier, bool keepRules, EntryPlan *plan);
/* The name of the earlier entry whose tree is on dev, or null. */
const char *DeviceOwner(const std::vector<EarlierEntry> &earlier, const char *dev);
/*
 * The bridge whose tree takes the place of dev's, or "": dev is a port of
 * it, and it is an entry of the interface list that is up and has rules of
 * its own (an enabled rule or a link rate in its rule file). Its marks are
 * numbered as the port's would be, so a packet leaving through both would be
 * classified twice by the same number: the port gets no tree.
 */
std::string ShapedBridgeOf(const char *dev, const char *rulesDir);
bool IsRouterTopology();
/* 1 router topology, 0 not (or no qovainfo.conf), -1 the file cannot be read (logged). */
int RouterTopology();
int IsNatInterface(const char *name);
int NatIfGet(PMOKUC_SZLIST *list);
int UploadRulesDump(const char *name, const char *dev, const char *rulesDir,
		    MarkLines *v4, MarkLines *v6, int *count4, int *count6,
		    PQOVA_FW_SERVICES services, QOVA_FW_TC_CLASS **head,
		    QOVA_FW_TC_CLASS **tail, int *classCount, int index,
		    EntryTrace *trace = nullptr);

/* Rates and scripts. */
/* 0 with *level1 set; -1, -2 or -3 with no class changed. */
int ClassCeilFill(int handle, QOVA_FW_TC_CLASS *level2,
		  QOVA_FW_TC_CLASS **level1);
/* 0 when both scripts were written and installed, -1 otherwise. */
int TcCmdDump(const char *cmdPath, const QOVA_FW_TC_QDISC *qdiscs, bool ipv6);

/*
 * TcCmdDump a tree at a time: each record with classes is written when it is
 * complete, so its classes can go before the next interface is compiled.
 * The temporaries are opened with the first such record; Finish installs
 * both scripts, logging what failed on the way, and the destructor removes
 * whatever was not installed.
 */
class TcScripts {
public:
	explicit TcScripts(const char *cmdPath);
	TcScripts(const TcScripts &) = delete;
	TcScripts &operator=(const TcScripts &) = delete;
	/* a tree with a link rate is written also without rule classes */
	void Add(const QOVA_FW_TC_QDISC *q, bool ipv6, const TreeLink *link = nullptr);
	int Finish();

private:
	bool Open();

	std::string cmdPath_;
	char resetPath_[kPathMax];
	char cmdTmp_[kPathMax];
	char resetTmp_[kPathMax];
	bool named_ = false;
	bool opened_ = false;
	bool ready_ = false;
	int openErrno_ = 0;
	std::string failedPath_;
	out::StreamBuffer cmdBuf_; /* outlives its stream */
	AtomicFile cmd_, reset_;
};

} // namespace qova

#endif

/*
 * Internal operations of rule compilation and the dump. All of them log
 * under the source name "firewall_tc_rule_dump".
 */
#ifndef QOVA_DUMP_INTERNAL_H
#define QOVA_DUMP_INTERNAL_H

#include <cstdio>

#include "internal/api.h"
#include "model/model.h"

namespace qova {

struct EntryTrace;
struct DumpTrace;

/* Ports: chunks of at most 15 multiport slots. */
int PortsNormalize(int sport, PMOKUC_SZLIST portList,
		   QOVA_FW_TC_IPTABLES_RULE *rule);
int PortMatchGet(const char *opt, char *ports, char *out, int size);
/*
 * Writes one MARK/RETURN pair of work per chunk that PortsNormalize cuts
 * from list, as long as it returns chunks; the number of pairs. In time
 * linear in the list; the list itself is not consumed.
 */
int PortChunksWrite(FILE *fp, int sport, PMOKUC_SZLIST list,
		    QOVA_FW_TC_IPTABLES_RULE *work, const QOVA_FW_TC_CLASS *cls);
int PortsDuplicate(PMOKUC_SZLIST src, PMOKUC_SZLIST *target);

/* Mark rules. */
void ProtocolOptionGet(int protocol, char *protoOpt);
void MarkRuleWrite(FILE *fp, const QOVA_FW_TC_IPTABLES_RULE *rule,
		   const QOVA_FW_TC_CLASS *cls);
/*
 * The mark rules of one rule in one mangle file; the number of MARK/RETURN
 * pairs written, so a rule counts only in the files that received its lines.
 */
int MarkRulesDump(FILE *fp, const QOVA_FW_TC_IPTABLES_RULE *tmpl,
		  PQOVA_FW_SERVICES services, int *protocol, PortKind kind,
		  const QOVA_FW_TC_CLASS *cls, int sport);

/* Compiles one adapter's rules onto one device. */
int RulesDumpCore(const char *dev, const char *rulesDir, const char *adapter,
		  FILE *v4, FILE *v6, int *count4, int *count6,
		  PQOVA_FW_SERVICES services, QOVA_FW_TC_CLASS **head,
		  QOVA_FW_TC_CLASS **tail, int *classCount, int index,
		  int membership, EntryTrace *trace = nullptr);

/* Interface selection: at most this many interfaces are asked of the platform. */
constexpr int kMaxInterfaces = 32;
int InterfaceListGet(PMOKUC_SZLIST *list);
int AdapterDump(const char *name, int index, const char *rulesDir,
		QOVA_FW_TC_QDISC *qdisc, FILE *v4, FILE *v6, int *count4,
		int *count6, DumpTrace *trace = nullptr);
bool IsRouterTopology();
int IsNatInterface(const char *name);
int NatIfGet(PMOKUC_SZLIST *list);
int UploadRulesDump(const char *name, const char *dev, const char *rulesDir,
		    FILE *v4, FILE *v6, int *count4, int *count6,
		    PQOVA_FW_SERVICES services, QOVA_FW_TC_CLASS **head,
		    QOVA_FW_TC_CLASS **tail, int *classCount, int index,
		    EntryTrace *trace = nullptr);

/* Rates and scripts. */
/* 0 with *level1 set; -1, -2 or -3 with no class changed. */
int ClassCeilFill(int handle, QOVA_FW_TC_CLASS *level2,
		  QOVA_FW_TC_CLASS **level1);
/* 0 when both scripts were written and installed, -1 otherwise. */
int TcCmdDump(const char *cmdPath, const QOVA_FW_TC_QDISC *qdiscs, bool ipv6);

} // namespace qova

#endif

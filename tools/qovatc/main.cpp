/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* qovatc: edit bandwidth rules, compile them and drive traffic control. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "cli.h"
#include "json.h"

namespace {

using namespace cli;

const char kUsageText[] =
	"usage: qovatc [--root DIR] [--verbose] [--json] COMMAND [ARGS]\n"
	"\n"
	"Rules (one rule file per adapter, DIR/<adapter>.conf; DIR is /etc/tc under the\n"
	"root unless --rules-dir DIR is given):\n"
	"  list [ADAPTER...]         show the rules\n"
	"  add ADAPTER --ports SPEC --max RATE [options]\n"
	"                            add a rule; it gets the highest id + 1\n"
	"  set ADAPTER ID [options]  change only the options given\n"
	"  remove ADAPTER ID         delete a rule\n"
	"  enable ADAPTER ID         switch a rule on\n"
	"  disable ADAPTER ID        switch a rule off\n"
	"  link [ADAPTER...]         show the settings of each adapter's link\n"
	"  link ADAPTER --rate RATE [--overhead BYTES] [--linklayer ethernet|atm]\n"
	"       [--leaf sfq|fq_codel|cake] | --clear\n"
	"                            set (or remove) the link rate, overhead and leaf\n"
	"Compiling:\n"
	"  dump [--output-dir DIR] [--no-ipv6]\n"
	"                            write the mangle tables and the tc scripts\n"
	"  check                     dry run: what each rule becomes, and every problem\n"
	"  diff [--exit-code]        what a reload would change in what is applied\n"
	"Traffic control:\n"
	"  reload [--rebuild]        compile and apply the rules of /etc/tc\n"
	"  restart [ARG]             restart traffic control\n"
	"  stop                      stop traffic control (rules stay as they are)\n"
	"  reset [--yes]             disable every rule and stop traffic control\n"
	"  move OLD NEW              move the rules of adapter OLD to NEW, then reload\n"
	"  status [--watch [SECONDS] | --interval SECONDS]\n"
	"                            what runs, per rule: counters, matches, rate\n"
	"  help [COMMAND]            this text, or what COMMAND does\n"
	"  version                   the tool's version (also --version)\n"
	"\n"
	"Global options, anywhere on the line (up to a \"--\"):\n"
	"  --root DIR   the system lives under DIR (sets QOVATC_ROOT for the library)\n"
	"  --verbose    show the library's messages on stderr (each once)\n"
	"  --json       machine-readable output on stdout (each command's help gives its\n"
	"               shape); messages for people stay on stderr. Every failure, usage\n"
	"               errors included, is one object with ok, exit, messages, reason\n"
	"  --version    print the version and exit\n"
	"\n"
	"Rates are kB/s (1 kB/s = 1000 bytes/s, as the rule files hold them) in every\n"
	"command's output; on input they may also carry a tc unit (8mbit, 1mbps, ...).\n"
	"JSON gives rates as numbers, with the unit in the key (min_kBps, rate_kBps).\n"
	"\n"
	"Exit status: 0 success, 1 failure, 2 usage error or refused input,\n"
	"3 the maximum rates of an interface add up to more than 4294967 kB/s (or its\n"
	"guarantees to more than its link rate),\n"
	"4 a maximum rate is larger than the share left for rules without a maximum,\n"
	"5 (check) a rule is refused, dropped by the reader or can never match,\n"
	"6 partly applied, 7 applying failed and the previous configuration is back,\n"
	"8 applying failed and the state is unknown (\"qovatc help reload\").\n"
	"\"qovatc help COMMAND\" or \"qovatc COMMAND --help\" explains a command.\n";

const char kStatusHelp[] =
	"usage: qovatc status [--rules-dir DIR] [--watch [SECONDS] [--count N] | --interval SECONDS]\n"
	"What runs and what it catches, read from the configuration as it was applied\n"
	"(/run/qovatc/applied, with a copy of the rule files compiled into it): per class\n"
	"the device, the rule (adapter and id), what it matches in words, its guaranteed\n"
	"and maximum rate (kB/s), the class's bytes, packets, drops and overlimits\n"
	"(tc -s class show) and how many packets its mark rules caught in IPv4 and in\n"
	"IPv6 (iptables-save -c and ip6tables-save -c, mangle table). A row per device\n"
	"counts the traffic that no rule caught: it leaves unshaped (the HTB root's\n"
	"direct packets); on a device with a link rate (qovatc link) that traffic is\n"
	"shaped in the default class, which has a row of its own, and a row shows the\n"
	"link's use against its rate. A warning says when the rule files changed since the last\n"
	"apply. A rule whose marks caught nothing is flagged \"<- no match\".\n"
	"\n"
	"  --interval SECONDS  read the counters twice, SECONDS apart, and add each\n"
	"                      class's rate (kB/s), its share of the ceiling in percent\n"
	"                      and as a bar\n"
	"  --watch [SECONDS]   the same, redrawn every SECONDS (default 2) until q or\n"
	"                      Ctrl-C, like top; when stdout is no terminal, one report\n"
	"                      per interval (with --json one object per line)\n"
	"                      On a terminal each screen fits it: the rows that do not\n"
	"                      fit are cut below the headings (the last line says how\n"
	"                      many), and a narrow one loses the packet counters, the\n"
	"                      bytes, the bar and the minimum first and shorter matches;\n"
	"                      the rate and its share of the ceiling stay\n"
	"  --count N           stop watching after N reports\n"
	"Rates come from the counters' change over the interval (no kernel rate\n"
	"estimator needed). Exit 1 when a counter could not be read. Mark rules count\n"
	"what the stack hands them (a segment of up to 64 KiB is one packet), classes\n"
	"count packets on the wire, so their packet numbers differ; bytes agree.\n"
	"\n"
	"Example: qovatc status --interval 2 on the bundled router while eth0 rule 1,\n"
	"capped at 64 kB/s, carries a transfer (from the kernel test stage; rows cut):\n"
	"traffic control is running; applied 2026-12-24T15:47:14+01:00 (/run/qovatc/applied)\n"
	"DEVICE  RULE      MATCHES                                           MIN kB/s  MAX kB/s  RATE kB/s   CEIL%                 BYTES  PACKETS  DROPS  OVERLIMITS  IPV4 PKTS  IPV6 PKTS\n"
	"eth0    eth0 1    all traffic to 192.168.10.50                            32        64       67.3  105.2%  [##########]  514966      343      0          24         28          0\n"
	"eth0    eth0 2    tcp dst port 80,443,8000-8080 to 192.168.10.20         500     20000        0.0    0.0%  [..........]       0        0      0           0          0          0  <- no match\n"
	"eth0    -         traffic no rule caught (unshaped)                                           0.0                           334        5\n"
	"eth1    eth1 1    tcp dst port 22 from 2001:db8:10::/64                   50      1000        0.0    0.0%  [..........]  212392      144      0          20          0         23\n"
	"eth1    -         traffic no rule caught (unshaped)                                           0.0                        105562       24\n"
	"\n"
	"With --json: one object (per report): running, applied {dir, time, rules_dir,\n"
	"rules_as_applied}, changed_since_apply [rule files], interval_s (null without\n"
	"rates), devices [{device, handle, gone (the kernel no longer has it, as a PPPoE\n"
	"link that dropped), unclassified_packets, unclassified_bytes,\n"
	"unclassified_rate_kBps, link_kBps, link_use_kBps, link_use_pct, default_class\n"
	"{class, min_kBps, ceil_kBps, bytes, packets, drops, overlimits, rate_kBps,\n"
	"link_share_pct}}], rules [{device, adapter, id, matches, class, mark,\n"
	"min_kBps, max_kBps (as the rule file holds it, 0: shared; null when no rule\n"
	"file names the class), ceil_kBps (the class's ceiling), bytes, packets, drops, overlimits,\n"
	"marked_ipv4_packets, marked_ipv4_bytes, marked_ipv6_packets, marked_ipv6_bytes,\n"
	"matched_packets, matched_bytes (both families), rate_kBps, ceil_share_pct}],\n"
	"left_out [{device, text}] (what the compile left out of the rule files: a rule\n"
	"that wrote no line, a section the reader dropped, the rules of a device that got\n"
	"no tree, as a port of a bridge with rules of its own), notes [text], time (of the reading), ok, exit, reason (the notes, when the\n"
	"exit status is not 0). Every key is always there; a value\n"
	"that could not be read or measured is null. Times are ISO 8601 with the zone.\n"
	"Devices that the control script skipped (missing or down) or whose lines tc\n"
	"refused, and devices the compile left rules out of, are named in the notes\n"
	"(\"partly applied: ...\"), and so are devices that went away since\n"
	"(\"ppp0 is gone: ...\"); the exit status is then 6.\n";

const char kJsonReport[] =
	"With --json: one object {\"command\", ..., \"ok\", \"exit\", \"messages\", \"reason\"}:\n"
	"the command's name, the fields above, whether it succeeded, its exit status,\n"
	"the lines the text form prints and, on failure, why (null on success).\n";

// Shared by add and set, the rows with rule_options true, so an option that both take is described
// once. An example of the rounding it promises: 1.5mbit is 1500000 bits/s, which is 187500 bytes/s
// or 187.5 kB/s, and halves go up, so the rule gets 188 kB/s.
const char kRuleOptionsHelp[] =
	"Options:\n"
	"  --ports SPEC     which traffic:\n"
	"                     all                  every port and protocol\n"
	"                     80,443,8000-8080     ports and ranges (0..65535) of this machine\n"
	"                     80,443:dest          ... of the remote side instead\n"
	"                     svc:cifs,nfs         the ports of catalogue services\n"
	"                   A list is taken as this machine's own ports (\":src\", the\n"
	"                   source ports of outgoing packets) unless \":dest\" follows it.\n"
	"                   Services always match their own ports. The rule file's own\n"
	"                   forms (ALL::src, SELF:80,443:dest, SYS:cifs,nfs:dest) work too.\n"
	"  --max RATE       the ceiling; 0 = an equal share of what the fixed maximums\n"
	"                   of the interface leave of 4294967 kB/s\n"
	"  --min RATE       the guaranteed rate (default 0)\n"
	"  --protocol P     tcp, udp or both (default both; ignored by all and svc:)\n"
	"  --source ADDR    all (default), an IPv4/IPv6 address, ADDR/PREFIX,\n"
	"                   IPv4/DOTTED.MASK, or a range A-B of one family\n"
	"  --match M        destination (default): ADDR is where packets go;\n"
	"                   source: ADDR is where they come from\n"
	"  --rules-dir DIR  the rule directory\n"
	"  --force          edit even when the file has content a rewrite would drop or\n"
	"                   change; add: also for an adapter that is no interface here\n"
	"RATE is a number of kB/s (1 kB/s = 1000 bytes/s), or a number with a unit as\n"
	"tc reads it, in any case: bit, kbit, mbit, gbit, tbit (1000s of bits/s),\n"
	"kibit, mibit, gibit, tibit (1024s of bits/s), bps, kbps, mbps, gbps, tbps\n"
	"(1000s of bytes/s), kibps, mibps, gibps, tibps (1024s of bytes/s). Decimals\n"
	"are allowed (1.5mbit). The result is rounded to the nearest kB/s (halves up); a rate\n"
	"that rounds to 0, or is above 4294967 kB/s, is refused.\n";

// One row of kCommands. The rows are filled by position, not by field name, so changing the order
// of these fields means changing every row with them.
struct Command {
	const char *name;
	// Null for help and version, which Main answers itself. The words passed in are those after
	// the command's name, with the global options already taken out.
	int (*run)(const Options &, const std::vector<std::string> &);
	// Must not be null, since Help hands it to fputs untested.
	const char *help;
	// True makes Help add kRuleOptionsHelp after the row's own text.
	bool rule_options;
	const char *json; /* the fields of its --json report, or null when help says it */
};

// CmdEnable takes the wanted state as a third argument, which does not fit the signature of
// Command::run. These two wrappers fix that argument, so that enable and disable are ordinary rows
// of the table and share one implementation.
int Enable(const Options &o, const std::vector<std::string> &w) { return CmdEnable(o, w, true); }
int Disable(const Options &o, const std::vector<std::string> &w) { return CmdEnable(o, w, false); }

const Command kCommands[] = {
	{"list", CmdList,
	 "usage: qovatc list [--rules-dir DIR] [ADAPTER...]\n"
	 "Shows the rules of every adapter with a rule file, or of those named: adapter,\n"
	 "id, on/off, ports, protocol, source, how the source is matched, guaranteed and\n"
	 "maximum rate in kB/s. A maximum of \"shared\" is an equal share of what is left.\n"
	 "With --json: an array of objects with the keys adapter, id, enabled, ports (the\n"
	 "file text), spec (as --ports takes it), protocol (tcp, udp or both, as\n"
	 "--protocol takes it; all and svc: rules ignore it), protocol_bits, source,\n"
	 "match, min_kBps, max_kBps (0: shared). A failure is one object with the rules\n"
	 "read under \"rules\", as for every command.\n",
	 false, nullptr},
	{"add", CmdAdd,
	 "usage: qovatc add ADAPTER --ports SPEC --max RATE [--min RATE]\n"
	 "                  [--protocol tcp|udp|both] [--source ADDR|all]\n"
	 "                  [--match source|destination] [--disabled]\n"
	 "Adds a rule to ADAPTER's rule file (created when missing); it gets the highest\n"
	 "id of the file + 1. Refused input names the field, exits 2 and changes nothing.\n",
	 true, "Fields: adapter, id (of the new rule).\n"},
	{"set", CmdSet,
	 "usage: qovatc set ADAPTER ID [--ports SPEC] [--max RATE] [--min RATE]\n"
	 "                  [--protocol P] [--source ADDR] [--match M]\n"
	 "                  [--enabled|--disabled]\n"
	 "Changes only the options given.\n",
	 true, "Fields: adapter, id.\n"},
	{"remove", CmdRemove, "usage: qovatc remove [--rules-dir DIR] ADAPTER ID\nDeletes the rule.\n", false,
	 "Fields: adapter, id.\n"},
	{"enable", Enable, "usage: qovatc enable [--rules-dir DIR] ADAPTER ID\nSwitches the rule on.\n", false,
	 "Fields: adapter, id.\n"},
	{"disable", Disable, "usage: qovatc disable [--rules-dir DIR] ADAPTER ID\nSwitches the rule off.\n", false,
	 "Fields: adapter, id.\n"},
	{"link", CmdLink,
	 "usage: qovatc link [--rules-dir DIR] [ADAPTER...]\n"
	 "       qovatc link [--rules-dir DIR] [--force] ADAPTER [--rate RATE]\n"
	 "                   [--overhead BYTES] [--linklayer ethernet|atm]\n"
	 "                   [--leaf sfq|fq_codel|cake]\n"
	 "       qovatc link [--rules-dir DIR] ADAPTER --clear\n"
	 "Without options: the settings of the link of every adapter with a rule file,\n"
	 "or of those named (the [ADAPTER] section of its rule file): link rate (kB/s),\n"
	 "leaf, overhead (bytes per packet) and linklayer; \"-\" is not set. Exit 5 when\n"
	 "a section holds a value that is not valid, or settings in upload.conf.\n"
	 "With options: sets what is given and keeps the rest (--clear removes them all).\n"
	 "--rate RATE      what the device may send (units as add takes them; for a DSL\n"
	 "                 or cable uplink a little under its sync rate): the tree is\n"
	 "                 then capped at it, no rule's maximum is above it (rules\n"
	 "                 without one may use all of it), the guarantees must fit in it,\n"
	 "                 and traffic no rule catches goes to a default class that gets\n"
	 "                 what the guarantees leave (at least 1 kB/s)\n"
	 "--overhead N     bytes the link adds to each packet (0..256)\n"
	 "--linklayer L    ethernet, or atm (ADSL: 53-byte cells for 48 bytes)\n"
	 "--leaf L         the queue of every class of the device: sfq (the default),\n"
	 "                 fq_codel or cake\n"
	 "Refused input names the option, exits 2 and changes nothing. The upload rules\n"
	 "have no device of their own and so no link. Takes effect with qovatc reload.\n",
	 false,
	 "Fields: adapters (show: objects adapter, link_rate_kBps, leaf, overhead,\n"
	 "linklayer (null when not set), valid, problem); adapter and settings (set).\n"},
	{"dump", CmdDump,
	 "usage: qovatc dump [--rules-dir DIR] [--output-dir DIR] [--no-ipv6] [--left-out FILE]\n"
	 "Compiles every rule file into tc_rules.dump, tc_6_rules.dump, tc_cmd.sh and\n"
	 "tc_cmd.sh.reset in the output directory, by default /var/lib/qovatc/dump under the\n"
	 "root (made when missing). Nothing is applied, and the files in /etc that say\n"
	 "what is applied are not touched: qovatc reload compiles and applies. A file is\n"
	 "replaced only when something was compiled for it; on failure none changes.\n"
	 "--left-out FILE also writes what the compile left out that the rule files ask\n"
	 "for (an enabled rule that writes no line, a section the reader drops, the rules\n"
	 "of an adapter whose device gets no tree: a name that cannot be shaped, a port\n"
	 "of a bridge with rules of its own), one line each: the device, a tab, the text;\n"
	 "the control script reads it. Exit 3 or 4 for the two rate failures.\n",
	 false,
	 "Fields: mark_rules (the number compiled), files (objects: path, kind, written),\n"
	 "adapters (objects: adapter, rules), left_out (with --left-out; objects: device,\n"
	 "text).\n"},
	{"check", CmdCheck,
	 "usage: qovatc check [--rules-dir DIR]\n"
	 "A dry run into a temporary directory: for each adapter, one line per rule with\n"
	 "what it becomes (class, mark, number of lines) or why it is refused, rules that\n"
	 "can never match because an earlier rule takes all their traffic, and what the\n"
	 "reader drops, merges or misreads (file:line). Warns about rules on a port of a\n"
	 "bridge (naming the bridge), adapters that are no interface of the system,\n"
	 "svc: rules with a destination direction and maximum rates the dump refuses.\n"
	 "For a device with link settings (qovatc link): its link rate, the guarantees\n"
	 "against it (naming the rules), the ceilings it lowers and what the default\n"
	 "class gets, or why the settings are refused; in router topology a hint when\n"
	 "the uplink pppoe has no link rate.\n"
	 "Exits as dump would when the dump fails, else 5 when a rule is refused,\n"
	 "dropped or can never match, else 0.\n",
	 false, "Fields: verdict, mark_rules, warnings and refused (how many), adapters\n"
		"(adapter, readable, note), rules (adapter, id, origin, state, class, max_kBps\n"
		"(as the rule file holds it; 0: a share of what is left), ceil_kBps (the\n"
		"class's ceiling: the maximum or that share), mark, ipv4_lines, ipv6_lines,\n"
		"reason, note), findings (adapter, section, line, text, drops), notices\n"
		"(adapter, id (when about one rule), text), links (adapter, device, leaf,\n"
		"link_rate_kBps, guaranteed_kBps, default_kBps, lowered, overhead, linklayer;\n"
		"or adapter, refused), hints (adapter, text).\n"},
	{"diff", CmdDiff,
	 "usage: qovatc diff [--rules-dir DIR] [--no-ipv6] [--exit-code]\n"
	 "Compiles into a temporary directory and shows, as a unified diff, how the new\n"
	 "files differ from what the control script applied (/run/qovatc/applied).\n"
	 "--exit-code: exit 0 when a reload would change nothing, 1 when changes are\n"
	 "pending (a file a reload removes counts), 2 when the comparison failed (3 and 4 as for dump), as diff(1) does;\n"
	 "for scripts: qovatc diff --exit-code >/dev/null || qovatc reload\n"
	 "A line \"# link of ADAPTER: ... -> ...\" names each link whose settings changed.\n",
	 false,
	 "Fields: links (adapter, applied, new: the settings of a link that changed),\n"
	 "changes (true when a reload would change or remove a file), files\n"
	 "(objects: name, installed (the applied file, or null), changed, removed (a\n"
	 "reload removes the applied file: nothing is compiled for it), diff (the\n"
	 "unified diff text)).\n"},
	{"reload", CmdReload,
	 "usage: qovatc reload [--rebuild]\n"
	 "Has the control script compile and apply the rules of /etc/tc\n"
	 "(qovatc_common force-reload /etc/tc), device by device. A device whose tree\n"
	 "in the kernel is the one applied is changed in place: only the classes that\n"
	 "changed, were added or went are touched, its traffic is never unshaped and\n"
	 "the other classes keep their queues and counters. Other devices (made anew,\n"
	 "edited by hand, another leaf or size table) are built anew, as every one is\n"
	 "with --rebuild. A device that is not\n"
	 "there or is down is skipped (its tree and marks are loaded when it comes up,\n"
	 "by the ppp, ifupdown and udev hooks: qovatc_common apply DEVICE); a device\n"
	 "whose lines tc refuses keeps its previous tree. The marks live in mangle\n"
	 "chains of their own, one per device (QOVATC_<device>, reached from the chain\n"
	 "QOVATC); other rules and chain policies are not touched.\n"
	 "Exit status:\n"
	 "  0  applied on every device\n"
	 "  1  failed before anything changed (see the messages)\n"
	 "  3  refused: the maximum rates of an interface add up to more than 4294967 kB/s\n"
	 "     (or its guarantees to more than its link rate)\n"
	 "  4  refused: a maximum rate is larger than the share left for the rules\n"
	 "     without a maximum\n"
	 "  6  partly applied: some devices skipped or refused, or rules or devices the\n"
	 "     compile left out (named), the others applied\n"
	 "  7  applying failed; the previous configuration is back in place\n"
	 "  8  applying failed, and so did restoring it: the state is unknown\n"
	 "The control script logs each outcome to syslog (facility daemon, tag qovatc).\n",
	 false,
	 "Fields: running, outcome (applied, partly applied, previous configuration\n"
	 "restored, unknown state, refused, failed), devices (applied and partly\n"
	 "applied: an object of device: applied|kept|skipped|failed).\n"},
	{"restart", CmdRestart,
	 "usage: qovatc restart [ARG]\n"
	 "Runs the control script's restart (with ARG when given): stop, then reload.\n"
	 "Exits as reload does.\n",
	 false, "Fields: as for reload.\n"},
	{"stop", CmdStop,
	 "usage: qovatc stop\n"
	 "Runs the control script's stop: traffic control is removed, the rules stay.\n",
	 false, "Fields: running.\n"},
	{"reset", CmdReset,
	 "usage: qovatc reset [--yes]\n"
	 "Disables every rule in /etc/tc and stops traffic control. On a terminal it\n"
	 "asks first (answer y); --yes, or input that is not a terminal, does not ask.\n",
	 false, "Fields: running, still_enabled (rules left enabled).\n"},
	{"move", CmdMove,
	 "usage: qovatc move [--force] OLD NEW\n"
	 "Moves the rule file of adapter OLD to NEW and reloads. NEW's own rules are\n"
	 "replaced, and a NEW that is no interface of the system taken, only with --force.\n"
	 "The reload's outcome is told, and exits, as for reload (qovatc help reload).\n",
	 false, "Fields: from, to.\n"},
	{"status", CmdStatus, kStatusHelp, false, nullptr},
	{"apply-plan", CmdApplyPlan,
	 "usage: qovatc apply-plan STEP ARGS...\n"
	 "Internal: the control script's decisions over the files it applies (the plan of\n"
	 "a reload, the loaders' input, the configuration in force, the split of the tc\n"
	 "script per device), each checked against the line shapes the dump writes. Not\n"
	 "meant to be run by hand; its steps and arguments follow the control script.\n",
	 false, nullptr},
	{"help", nullptr,
	 "usage: qovatc help [COMMAND]\n"
	 "Without COMMAND: every command and the global options. With one: what it\n"
	 "does, its options and its output (\"qovatc COMMAND --help\" is the same).\n",
	 false, "Fields: topic (the COMMAND, null without one).\n"},
	{"version", nullptr,
	 "usage: qovatc version\n"
	 "Prints \"qovatc\" and the version, and the licence, as the global option\n"
	 "--version does. With --json: {\"version\": \"X.Y.Z\", \"license\": \"SPDX-ID\"}.\n",
	 false, nullptr},
};

/* Commands that change neither rule files nor what runs: they write nothing to the system log. */
bool DryRun(const Command &c)
{
	for (const char *name : {"list", "check", "diff", "status", "dump", "apply-plan"})
		if (std::strcmp(c.name, name) == 0)
			return true;
	return false;
}

// Compares the whole name, case included, so abbreviations such as "stat" for status are not
// accepted. The result points into the static table and stays valid for the whole run. Null means
// an unknown name, which both callers in Main turn into a UsageError.
const Command *Find(const std::string &name)
{
	for (const Command &c : kCommands)
		if (name == c.name)
			return &c;
	return nullptr;
}

/* Help as a report of its own: the text, or with --json its lines under "messages". */
int Help(const Options &o, const Command *c)
{
	Printer pr(o, "help");
	pr.data().Set("topic", c ? json::Value::Str(c->name) : json::Value{});
	if (!c) {
		pr.Printf("%s", kUsageText);
		return pr.Done(kOk);
	}
	pr.Printf("%s", c->help);
	if (c->rule_options)
		pr.Printf("%s", kRuleOptionsHelp);
	if (c->json)
		pr.Printf("%s%s", kJsonReport, c->json);
	return pr.Done(kOk);
}

int PrintVersion(const Options &o)
{
	if (o.json)
		printf("%s\n", json::Write(json::Value::Object()
					     .Set("version", json::Value::Str(QOVATC_VERSION))
					     .Set("license", json::Value::Str(QOVATC_LICENSE)))
				    .c_str());
	else
		printf("qovatc %s\nLicense %s: GNU Lesser General Public License version 2.1 or later\n",
		       QOVATC_VERSION, QOVATC_LICENSE);
	return kOk;
}

/*
 * Takes the global options out of the command line wherever they stand
 * (before or after the command, between its words), up to a "--"; the rest
 * is the command and its words.
 */
std::vector<std::string> GlobalOptions(int argc, char **argv, Options *o, bool *help, bool *version)
{
	// What is left for Main, in the order given: "qovatc --json add eth0 --verbose --max 5" leaves
	// add, eth0, --max, 5 and sets both flags in o.
	std::vector<std::string> rest;
	// Becomes true at the first "--" and stays so. From there every word is passed on as it
	// stands, so a --json behind it is a word of the command and not a global option.
	bool plain = false;
	for (int i = 1; i < argc; i++) {
		std::string w = argv[i];
		if (plain) {
			rest.push_back(w);
		} else if (w == "--") {
			plain = true;
			// The "--" itself is kept: Main's search for --help has to stop at it, and the command
			// gets to see where it stood.
			rest.push_back(w);
		} else if (w == "--root") {
			// Tested before ++i below reads the next word, because argv[argc] is a null pointer
			// and no directory name.
			if (i + 1 >= argc)
				throw UsageError{"option --root needs a directory"};
			// The last argument, 1, lets the option win over a QOVATC_ROOT already in the
			// environment; given twice, the later --root wins. The ++i consumes the directory,
			// which would otherwise be taken for the command's name.
			setenv("QOVATC_ROOT", argv[++i], 1);
		} else if (w.rfind("--root=", 0) == 0) {
			// 7 is the length of "--root=", so the pointer starts at the value: "--root=/srv/box"
			// gives "/srv/box". The rfind with position 0 in the condition is a test for a prefix,
			// as it can match only at the start.
			setenv("QOVATC_ROOT", w.c_str() + 7, 1);
		} else if (w == "--verbose" || w == "-v") {
			o->verbose = true;
		} else if (w == "--json") {
			o->json = true;
		} else if (w == "--version") {
			*version = true;
		} else if ((w == "--help" || w == "-h") && rest.empty()) {
			*help = true;
		} else {
			// Also takes the options not known here, which are for the command to judge, and a
			// --help that follows the first word. "qovatc list --help" leaves list and --help, so
			// Main can print the help of list and not the general usage.
			rest.push_back(w);
		}
	}
	return rest;
}

/* --json anywhere on the line, before the options are read (a usage error may stop that). */
bool JsonWanted(int argc, char **argv)
{
	for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; i++)
		if (std::strcmp(argv[i], "--json") == 0)
			return true;
	return false;
}

int Main(int argc, char **argv, Options &o, std::string &name)
{
	bool help = false, version = false;
	std::vector<std::string> words = GlobalOptions(argc, argv, &o, &help, &version);
	if (help)
		return Help(o, nullptr);
	if (version)
		return PrintVersion(o);
	if (words.empty()) {
		fputs(kUsageText, stderr);
		throw UsageError{"no command given (qovatc --help lists them)"};
	}
	name = words[0];
	words.erase(words.begin());
	if (!name.empty() && name[0] == '-')
		throw UsageError{"unknown option " + name};
	if (name == "help") {
		if (words.size() > 1)
			throw UsageError{"help takes one COMMAND"};
		if (words.empty() || words[0] == "--help" || words[0] == "-h")
			return Help(o, nullptr);
		const Command *c = Find(words[0]);
		if (!c)
			throw UsageError{"unknown command " + words[0] + " (qovatc help lists them)"};
		return Help(o, c);
	}
	if (name == "version") {
		if (!words.empty())
			throw UsageError{"version takes no arguments"};
		return PrintVersion(o);
	}
	const Command *c = Find(name);
	if (!c || !c->run)
		throw UsageError{"unknown command " + name + " (qovatc --help lists them)"};
	for (const std::string &w : words) {
		if (w == "--")
			break;
		if (w == "--help" || w == "-h")
			return Help(o, c);
	}
	LibraryMessagesTo(o.verbose, !DryRun(*c));
	return c->run(o, words);
}

} // namespace

int main(int argc, char **argv)
{
	Options o;
	o.json = JsonWanted(argc, argv);
	std::string command;
	try {
		return Main(argc, argv, o, command);
	} catch (const UsageError &e) {
		ReportEarlyEnd(o, Find(command) ? command : "", kUsage, e.message);
		return kUsage;
	} catch (const std::exception &e) {
		ReportEarlyEnd(o, Find(command) ? command : "", kFail, e.what());
		return kFail;
	}
}

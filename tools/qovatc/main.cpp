/* qovatc: edit bandwidth rules, compile them and drive traffic control. */
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "cli.h"

namespace {

using namespace cli;

const char kUsageText[] =
	"usage: qovatc [--root DIR] [--verbose] [--json] COMMAND [ARGS]\n"
	"\n"
	"Rules (one rule file per adapter, DIR/<adapter>.conf; DIR is /etc/tc under the\n"
	"root unless --rules-dir DIR is given):\n"
	"  list [ADAPTER...]         show the rules (--json: an array of objects)\n"
	"  add ADAPTER --ports SPEC --max RATE [options]\n"
	"                            add a rule; it gets the highest id + 1\n"
	"  set ADAPTER ID [options]  change only the options given\n"
	"  remove ADAPTER ID         delete a rule\n"
	"  enable ADAPTER ID         switch a rule on\n"
	"  disable ADAPTER ID        switch a rule off\n"
	"Compiling:\n"
	"  dump [--output-dir DIR] [--no-ipv6]\n"
	"                            write the mangle tables and the tc scripts\n"
	"                            (to /etc/tc_dump; nothing is applied)\n"
	"  check                     dry run: what each rule becomes, and every problem\n"
	"  diff                      what a reload would change in what is applied\n"
	"Traffic control:\n"
	"  reload                    compile and apply the rules of /etc/tc\n"
	"  restart [ARG]             restart traffic control\n"
	"  stop                      stop traffic control (rules stay as they are)\n"
	"  reset                     disable every rule and stop traffic control\n"
	"  move OLD NEW              move the rules of adapter OLD to NEW, then reload\n"
	"  status                    is it running; per rule: class counters and matches\n"
	"\n"
	"Global options:\n"
	"  --root DIR   the system lives under DIR (sets QOVATC_ROOT for the library)\n"
	"  --verbose    show the library's messages on stderr\n"
	"  --json       machine-readable output for list and status\n"
	"\n"
	"Exit status: 0 success, 1 failure, 2 usage error or refused input,\n"
	"3 the maximum rates of an interface add up to more than 4294967 kB/s,\n"
	"4 a maximum rate is larger than the share left for rules without a maximum,\n"
	"5 partly applied, 6 applying failed and the previous configuration is back,\n"
	"7 applying failed and the state is unknown (\"qovatc help reload\").\n"
	"\"qovatc help COMMAND\" or \"qovatc COMMAND --help\" explains a command.\n";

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
	"  --force          edit even when the file has sections a rewrite would drop\n"
	"RATE is a number of kB/s (1 kB/s = 1000 bytes/s), or a number with a unit as\n"
	"tc reads it, in any case: bit, kbit, mbit, gbit, tbit (1000s of bits/s),\n"
	"kibit, mibit, gibit, tibit (1024s of bits/s), bps, kbps, mbps, gbps, tbps\n"
	"(1000s of bytes/s), kibps, mibps, gibps, tibps (1024s of bytes/s). Decimals\n"
	"are allowed (1.5mbit). The result is rounded to the nearest kB/s (halves up); a rate\n"
	"that rounds to 0, or is above 4294967 kB/s, is refused.\n";

struct Command {
	const char *name;
	int (*run)(const Options &, const std::vector<std::string> &);
	const char *help;
	bool rule_options;
};

int Enable(const Options &o, const std::vector<std::string> &w) { return CmdEnable(o, w, true); }
int Disable(const Options &o, const std::vector<std::string> &w) { return CmdEnable(o, w, false); }

const Command kCommands[] = {
	{"list", CmdList,
	 "usage: qovatc list [--rules-dir DIR] [ADAPTER...]\n"
	 "Shows the rules of every adapter with a rule file, or of those named: adapter,\n"
	 "id, on/off, ports, protocol, source, how the source is matched, guaranteed and\n"
	 "maximum rate. A maximum of \"shared\" is an equal share of what is left.\n"
	 "With --json (before the command): an array of objects with the keys adapter,\n"
	 "id, enabled, ports (the file text), spec (as --ports takes it), protocol,\n"
	 "protocol_bits, source, match, min_kBps, max_kBps.\n",
	 false},
	{"add", CmdAdd,
	 "usage: qovatc add ADAPTER --ports SPEC --max RATE [--min RATE]\n"
	 "                  [--protocol tcp|udp|both] [--source ADDR|all]\n"
	 "                  [--match source|destination] [--disabled]\n"
	 "Adds a rule to ADAPTER's rule file (created when missing); it gets the highest\n"
	 "id of the file + 1. Refused input names the field, exits 2 and changes nothing.\n",
	 true},
	{"set", CmdSet,
	 "usage: qovatc set ADAPTER ID [--ports SPEC] [--max RATE] [--min RATE]\n"
	 "                  [--protocol P] [--source ADDR] [--match M]\n"
	 "                  [--enabled|--disabled]\n"
	 "Changes only the options given.\n",
	 true},
	{"remove", CmdRemove, "usage: qovatc remove [--rules-dir DIR] ADAPTER ID\nDeletes the rule.\n", false},
	{"enable", Enable, "usage: qovatc enable [--rules-dir DIR] ADAPTER ID\nSwitches the rule on.\n", false},
	{"disable", Disable, "usage: qovatc disable [--rules-dir DIR] ADAPTER ID\nSwitches the rule off.\n", false},
	{"dump", CmdDump,
	 "usage: qovatc dump [--rules-dir DIR] [--output-dir DIR] [--no-ipv6]\n"
	 "Compiles every rule file into tc_rules.dump, tc_6_rules.dump, tc_cmd.sh and\n"
	 "tc_cmd.sh.reset in the output directory, by default /etc/tc_dump under the\n"
	 "root (made when missing). Nothing is applied, and the files in /etc that say\n"
	 "what is applied are not touched: qovatc reload compiles and applies. A file is\n"
	 "replaced only when something was compiled for it; on failure none changes.\n"
	 "Exit 3 or 4 for the two rate failures.\n",
	 false},
	{"check", CmdCheck,
	 "usage: qovatc check [--rules-dir DIR]\n"
	 "A dry run into a temporary directory: for each adapter, what every rule becomes\n"
	 "(class, mark, number of lines), every rule that is refused or ignored and why,\n"
	 "rules that can never match because an earlier rule takes all their traffic,\n"
	 "and maximum rates the dump would refuse. Exits as dump would.\n",
	 false},
	{"diff", CmdDiff,
	 "usage: qovatc diff [--rules-dir DIR] [--no-ipv6]\n"
	 "Compiles into a temporary directory and shows, as a unified diff, how the new\n"
	 "files differ from what the control script applied (/etc/tc_applied).\n",
	 false},
	{"reload", CmdReload,
	 "usage: qovatc reload\n"
	 "Has the control script compile and apply the rules of /etc/tc\n"
	 "(qovatc_common force-reload /etc/tc), device by device: a device that is not\n"
	 "there or is down is skipped (its tree and marks are loaded when it comes up,\n"
	 "by the ppp, ifupdown and udev hooks: qovatc_common apply DEVICE); a device\n"
	 "whose lines tc refuses keeps its previous tree. The marks live in the mangle\n"
	 "chain QOVATC of each family; other rules and chain policies are not touched.\n"
	 "Exit status:\n"
	 "  0  applied on every device\n"
	 "  1  failed before anything changed (see the messages)\n"
	 "  3  refused: the maximum rates of an interface add up to more than 4294967 kB/s\n"
	 "  4  refused: a maximum rate is larger than the share left for the rules\n"
	 "     without a maximum\n"
	 "  5  partly applied: some devices skipped or refused, the others applied\n"
	 "  6  applying failed; the previous configuration is back in place\n"
	 "  7  applying failed, and so did restoring it: the state is unknown\n"
	 "The control script logs each outcome to syslog (facility daemon, tag qovatc).\n",
	 false},
	{"restart", CmdRestart,
	 "usage: qovatc restart [ARG]\n"
	 "Runs the control script's restart (with ARG when given): stop, then reload.\n"
	 "Exits as reload does.\n",
	 false},
	{"stop", CmdStop,
	 "usage: qovatc stop\n"
	 "Runs the control script's stop: traffic control is removed, the rules stay.\n",
	 false},
	{"reset", CmdReset,
	 "usage: qovatc reset\nDisables every rule in /etc/tc and stops traffic control.\n", false},
	{"move", CmdMove,
	 "usage: qovatc move [--force] OLD NEW\n"
	 "Moves the rule file of adapter OLD to NEW and reloads. NEW's own rules are\n"
	 "replaced only with --force.\n",
	 false},
	{"status", CmdStatus,
	 "usage: qovatc status [--rules-dir DIR]\n"
	 "Whether traffic control runs; when it does, per rule: its class's bytes,\n"
	 "packets, drops and current rate (tc -s -j class show) and how many packets its\n"
	 "mark rules matched (iptables -t mangle -L QOVATC -v -x -n), read from what\n"
	 "the control script applied (/etc/tc_applied). Rules that matched nothing are\n"
	 "flagged; devices that were skipped or refused are named, and the exit status\n"
	 "is then 5 (partly applied). With --json: an object.\n",
	 false},
};

const Command *Find(const std::string &name)
{
	for (const Command &c : kCommands)
		if (name == c.name)
			return &c;
	return nullptr;
}

void Help(const Command &c)
{
	fputs(c.help, stdout);
	if (c.rule_options)
		fputs(kRuleOptionsHelp, stdout);
}

int Main(int argc, char **argv)
{
	Options o;
	int i = 1;
	for (; i < argc && argv[i][0] == '-'; i++) {
		std::string opt = argv[i];
		if (opt == "--root") {
			if (i + 1 >= argc)
				throw UsageError{"option --root needs a directory"};
			setenv("QOVATC_ROOT", argv[++i], 1);
		} else if (opt.rfind("--root=", 0) == 0) {
			setenv("QOVATC_ROOT", opt.c_str() + 7, 1);
		} else if (opt == "--verbose" || opt == "-v") {
			o.verbose = true;
		} else if (opt == "--json") {
			o.json = true;
		} else if (opt == "--help" || opt == "-h") {
			fputs(kUsageText, stdout);
			return kOk;
		} else {
			throw UsageError{"unknown option " + opt};
		}
	}
	if (i >= argc) {
		fputs(kUsageText, stderr);
		return kUsage;
	}
	std::string name = argv[i++];
	std::vector<std::string> words(argv + i, argv + argc);
	if (name == "help") {
		if (words.empty()) {
			fputs(kUsageText, stdout);
			return kOk;
		}
		const Command *c = Find(words[0]);
		if (!c)
			throw UsageError{"unknown command " + words[0]};
		Help(*c);
		return kOk;
	}
	const Command *c = Find(name);
	if (!c)
		throw UsageError{"unknown command " + name + " (qovatc --help lists them)"};
	for (const std::string &w : words)
		if (w == "--help" || w == "-h") {
			Help(*c);
			return kOk;
		}
	if (o.verbose)
		openlog("qovatc", LOG_PERROR, LOG_USER);
	return c->run(o, words);
}

} // namespace

int main(int argc, char **argv)
{
	try {
		return Main(argc, argv);
	} catch (const UsageError &e) {
		fprintf(stderr, "qovatc: %s\n", e.message.c_str());
		return kUsage;
	} catch (const std::exception &e) {
		fprintf(stderr, "qovatc: %s\n", e.what());
		return kFail;
	}
}

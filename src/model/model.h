/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The rule model: every decision that compilation and the reader make about
 * a rule's texts, as pure functions. Each returns a Reason (and the text it
 * concerns) rather than logging, so the library logs its own messages from
 * it and the qovatc tool words the same reason for a person.
 */
#ifndef QOVA_MODEL_H
#define QOVA_MODEL_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qova {

/* Why a rule gives no line, or an entry no tree; kNone when it does. */
enum class Reason {
	kNone,
	/* the port text */
	kPortKind,        /* none of ALL, SELF, SYS */
	kPortDirection,   /* a ':' with no direction word after it */
	kPortItem,        /* a SELF item is neither a port nor a range (detail) */
	kPortEmpty,       /* a SELF list without any port */
	kProtocolNone,    /* a SELF rule with neither the TCP nor the UDP bit */
	kServiceNone,     /* no named service is known, usable and has ports */
	/* the source */
	kSource,          /* not an address, network or range (detail) */
	kSourceReversed,  /* a range that starts above its end: matches nothing (detail) */
	kLanSubnet,       /* "all" stands for the LAN, which has no usable address */
	kFamilyNoFile,    /* an IPv6 source while no IPv6 table is written */
	/* the device of an entry */
	kDeviceLong,      /* longer than kDevNameMax (detail: the device) */
	kDeviceChars,     /* a character a shell script could read (detail) */
	kDevicePpp,       /* a ppp name other than pppNNN above 99 */
	kDeviceNoPppoe,   /* "pppoe" without a PPPoE connection */
	kDeviceDown,      /* not up */
	kDeviceTaken,     /* an earlier entry already has the device's tree (detail: its name) */
	kDeviceBridgePort, /* a port of a bridge that has rules of its own (detail: the bridge) */
	kTooManyClasses,  /* more classes than tc handles hold */
	/* the rates of one device */
	kRateOverLimit,   /* the fixed maximums add up to more than kTcValueMax */
	kRateOverShare,   /* a maximum above the share of the unlimited rules */
	kRateOverLink,    /* the guaranteed rates add up to more than the link rate (detail: sum) */
	/* the [ADAPTER] section of a rule file */
	kLinkValue,       /* a setting's value is not valid (detail: "key=value") */
	kLinkUpload,      /* settings in the upload rules, which have no device of their own */
};

struct Verdict {
	Reason reason = Reason::kNone;
	std::string detail;
	bool ok() const { return reason == Reason::kNone; }
};

/* --- ports -------------------------------------------------------------- */

enum PortKind { kPortAll, kPortSelf, kPortSys };

/*
 * A rule's ports text as compilation reads it: the kind by its prefix (any
 * case), the list up to the first ':' after it, and the direction word after
 * that ':'. Without a word the ports are source ports; "src" (any case) is
 * the source, every other word the destination. ALL takes no list.
 */
struct PortText {
	Reason reason = Reason::kNone; /* kPortKind or kPortDirection */
	PortKind kind = kPortAll;
	std::string list;
	bool sport = true;
	bool direction_given = false;
	std::string direction; /* the word as written */
};
PortText PortTextParse(std::string_view text);

/* The non-empty items of a comma-separated list, in order. */
std::vector<std::string> ListItems(std::string_view list);
/* Each of the items ListItems gives, handed to each without a copy. */
template <class Each> void ListEach(std::string_view list, Each each)
{
	size_t pos = 0;
	while (pos <= list.size()) {
		size_t end = list.find(',', pos);
		if (end == std::string_view::npos)
			end = list.size();
		if (end > pos)
			each(list.substr(pos, end - pos));
		pos = end + 1;
	}
}

/*
 * A port item: canonical decimal 0..65535 (no sign, no leading zero; the
 * consumer reads "010" as octal), or two such joined by "-" or ":".
 */
/*
 * A canonical number at p: digits only, at most five, no leading zero, value
 * <= max; p is moved past its digits. Read per port item, so inline.
 */
inline bool CanonicalNumberAt(const char *&p, const char *end, unsigned long max)
{
	const char *start = p;
	unsigned long value = 0;
	for (; p < end && *p >= '0' && *p <= '9'; ++p) {
		if (p - start == 5)
			return false;
		value = value * 10 + static_cast<unsigned long>(*p - '0');
	}
	size_t digits = static_cast<size_t>(p - start);
	return digits > 0 && !(digits > 1 && *start == '0') && value <= max;
}
/* The whole text one canonical number. */
inline bool CanonicalNumber(std::string_view text, unsigned long max)
{
	const char *p = text.data(), *end = p + text.size();
	return CanonicalNumberAt(p, end, max) && p == end;
}
inline bool PortNumberCheck(std::string_view text)
{
	return CanonicalNumber(text, 65535);
}
bool PortItemCheck(const char *item);
bool PortItemCheck(std::string_view item);

/* The first item of a SELF list that is no port item; kPortEmpty for none. */
Verdict SelfListCheck(std::string_view list);

/* Inclusive port bounds of a valid item, for comparing what rules match. */
struct PortSpan {
	long lo = 0, hi = 0;
};
PortSpan PortItemSpan(std::string_view item);

/* --- sources ------------------------------------------------------------ */

enum class AddrFamily { kAny, kIPv4, kIPv6 };

/*
 * A rule's source: "all" (any case, family kAny), an IPv4 or IPv6 address,
 * address/prefix, IPv4 address/dotted contiguous netmask, or a range "a-b"
 * of two plain addresses of one family. False for anything else.
 */
bool SourceCheck(const char *source, AddrFamily *family);

/* Why SourceCheck refuses a source: kSourceReversed or kSource. */
Reason SourceRefusal(const char *source);

/* The addresses a valid source spans (kAny: every address). */
struct AddrSpan {
	AddrFamily family = AddrFamily::kAny;
	unsigned __int128 lo = 0, hi = 0;
};
AddrSpan SourceSpan(std::string_view source);

/* An IPv4 address and a dotted contiguous netmask, as "-d addr/mask" takes. */
bool Ipv4SubnetCheck(const char *addr, const char *mask);

/* --- one rule ----------------------------------------------------------- */

/* What compilation needs to know of a catalogue service. */
struct ServiceView {
	bool known = false;
	bool usable = false;
	int protocol = 0;
	std::vector<std::string> ports; /* the items that pass PortItemCheck */
};
using ServiceLookup = std::function<ServiceView(const std::string &name)>;

struct RuleText {
	std::string ports;
	std::string source;
	int32_t protocol = 0;
	int32_t ip_direction = 0;
};

/*
 * Whether an enabled rule writes mark lines, decided as compilation decides
 * it: the port text, the SELF items, the source, then whether any port
 * chunk comes out; ipv6 tells whether an IPv6 table is written. What only
 * the platform knows at dump time (the LAN subnet of "all" in router
 * topology) is left to the dump.
 */
Verdict RuleLinesCheck(const RuleText &rule, const ServiceLookup &services, bool ipv6);

/* --- devices and numbering ---------------------------------------------- */

/*
 * The mark rules carry the device in a 16-byte "-o %s" option: a longer
 * name would be cut and match another interface, or none.
 */
constexpr size_t kDevNameMax = 12;
/* Names that the dump resolves to another device or skips. */
constexpr const char kPppoeAdapter[] = "pppoe";
constexpr const char kUploadAdapter[] = "upload";
/* Where the LAN subnet of "all" rules comes from in router topology. */
constexpr const char kLanInterface[] = "lbr0";

/* A device name the dump builds a tree on: kDeviceLong, kDeviceChars or none. */
Verdict DeviceNameCheck(std::string_view dev);
/* A ppp name (not "pppoe") that the dump skips: all but pppNNN above 99. */
bool PppNameSkipped(std::string_view name);

/* The root's "default 500": read by tc as hexadecimal, like every minor. */
constexpr int kDefaultClassMinor = 500;

/*
 * The numbers of level-2 class n of the entry at index i: root handle
 * R = i + 11, class R:P with P = n + 101, mark P, priority n, leaf n + 1001.
 * P passes over the root's default minor, so no rule's class is the one
 * unmarked traffic falls into.
 */
struct ClassNumbers {
	long long handle, minor, mark, prio, leaf;
	std::string classid() const;
};
ClassNumbers ClassNumbering(int index, int n);
/*
 * tc reads handles as hexadecimal 16-bit numbers: the leaf handle n + 1001
 * of the last class must still read as one, so 9999 is the largest.
 */
constexpr int kMaxClasses = 9999 - 1001 + 1;

/* Whether the "upload" rules land on the entry name: one of the enumerated names, any case. */
bool UploadLands(const std::vector<std::string> &enumerated, std::string_view name);

/* --- rates -------------------------------------------------------------- */

constexpr unsigned kTcValueMax = 4294967;

/*
 * The maximum rates of one device's level-2 classes (0: none) checked and
 * distributed: result 0, -2 (kRateOverLimit) or -3 (kRateOverShare); on 0,
 * share is what each class without a maximum gets and level1 the rate of
 * the level-1 class.
 */
struct RateSplit {
	int result = 0;
	double maxTotal = 0;
	unsigned maxValue = 0;
	unsigned unlimited = 0;
	unsigned share = 0;
	unsigned level1 = 0;
};
RateSplit RatesSplit(const std::vector<uint32_t> &ceils);

/* --- reading a rule file ------------------------------------------------ */

/*
 * The number of a value: blanks, an optional sign, digits; no digits read as
 * 0, and an out-of-range number keeps its low 32 bits. exact tells whether
 * the text was nothing but a decimal number that fits.
 */
int32_t ValueNumber(std::string_view text, bool *exact = nullptr);

/*
 * The id of a section name read as sscanf(name, "RULE_%d") would: 1 with
 * the id, 0 when the text does not match, -1 when it ends before the number.
 */
int RuleIdScan(std::string_view name, int32_t *id);

enum class SectionKind { kRule, kAdapter, kUnknown };
SectionKind SectionKindOf(std::string_view name);

/* The five keys a rule section must have. */
extern const char *const kRequiredKeys[5];

/*
 * A section of a rule file's text with a NUL byte in one of its lines. The
 * section reader hands values out as texts, which end at a NUL: the value
 * would be read as another one (SELF:80 for "SELF:80\0,443:dest"), so such
 * a section gives no rule. section counts the headers from 0 in file order,
 * as the section reader lists them (a line that, without its leading blanks
 * and tabs, begins with "[" and holds a "]"); line is the first such line.
 */
struct NulSection {
	size_t section;
	int line;
};
/* Every such section in order; a NUL before the first header belongs to none. */
std::vector<NulSection> NulSections(std::string_view text);

/*
 * The service filter of the reader: a text that begins with "SYS:" or
 * "RESERVED:" (exact case) keeps only the names the catalogue knows. The
 * text after the first colon of the list is the direction, kept as written.
 * ServicesFilterInto works in caller's buffers of strlen(value) + 1 bytes
 * each and allocates nothing: out receives the result (a filtered text is
 * never longer than value), work (needed only for a service text) the list
 * cut into items; *body points at the list in work (for the bare prefix
 * message).
 */
/* 4 for "SYS:", 9 for "RESERVED:", 0 for a text that is no service text. */
size_t ServiceTextPrefix(const char *value);

enum class ServiceFilterOutcome {
	kUnchanged,  /* not a service text: out is value */
	kKept,       /* out is the filtered text (may equal value) */
	kBarePrefix, /* no item at all: out is the bare prefix */
	kDropped,    /* no known name: the rule is dropped */
};
ServiceFilterOutcome ServicesFilterInto(const char *value, char *out, char *work,
					const std::function<bool(const char *)> &known,
					const char **body);

/* The same with strings, for callers that may allocate. */
struct ServiceFilter {
	ServiceFilterOutcome outcome = ServiceFilterOutcome::kUnchanged;
	std::string text; /* empty when dropped */
	std::string body;
};
ServiceFilter ServicesFilter(const std::string &value,
			     const std::function<bool(const char *)> &known);

/* --- the link of one device ([ADAPTER] section) ------------------------ */

/* The section that holds the settings of the adapter as a whole, and its keys. */
constexpr const char kAdapterSection[] = "ADAPTER";
constexpr const char kLinkRateKey[] = "link_rate";
constexpr const char kOverheadKey[] = "overhead";
constexpr const char kLinklayerKey[] = "linklayer";
constexpr const char kLeafKey[] = "leaf";
constexpr int kOverheadMax = 256;

enum class Leaf { kSfq, kFqCodel, kCake };
enum class Linklayer { kNone, kEthernet, kAtm };

/* The settings of one device; each absent one as without the section. */
struct LinkSettings {
	uint32_t rate = 0;  /* kB/s the device may send; 0: no link rate */
	int overhead = -1;  /* bytes added per packet; -1: not given */
	Linklayer linklayer = Linklayer::kNone;
	Leaf leaf = Leaf::kSfq;
	bool leaf_given = false;

	bool any() const
	{
		return rate > 0 || overhead >= 0 || linklayer != Linklayer::kNone || leaf_given;
	}
	/* a size table on the root */
	bool stab() const { return overhead >= 0 || linklayer != Linklayer::kNone; }
};

/* The words of the file and of tc. */
const char *LeafName(Leaf leaf);
const char *LinklayerName(Linklayer layer);

/*
 * One setting checked: link_rate 1..kTcValueMax kB/s, overhead
 * 0..kOverheadMax bytes (canonical decimal), linklayer "ethernet" or "atm",
 * leaf "sfq", "fq_codel" or "cake". kLinkValue with "key=value" for a bad
 * value; a key that is none of these is not a setting (known false) and
 * changes nothing.
 */
Verdict LinkSettingSet(LinkSettings *s, std::string_view key, std::string_view value,
		       bool *known = nullptr);

/* The pairs of a section, in order; the first refusal stops it. */
struct LinkParse {
	Verdict verdict;
	LinkSettings settings;
	std::vector<std::string> unknown; /* keys that are no setting */
};
LinkParse LinkSettingsParse(const std::vector<std::pair<std::string, std::string>> &pairs);

/*
 * A NUL byte on a setting's line of the [ADAPTER] section of text: the
 * platform's values end there, so the value read would be another than the
 * file's. kLinkValue with "key=value" (the NUL shown as \0), or no refusal;
 * a NUL on the line of a key that is no setting changes nothing read.
 */
Verdict LinkSectionNul(std::string_view text);

/* The section's lines as the writer writes them: "[ADAPTER]" and a tab per key. */
std::string LinkSectionText(const LinkSettings &s);

/*
 * The rates of a device with a link rate: the guarantees (each as tc takes
 * it, at least 1) must add up to at most the link, or result -2
 * (kRateOverLink); the default class gets what is left, at least 1 kB/s.
 * The ceiling of a class is lowered to the link; a class without one gets
 * the whole link.
 */
struct LinkSplit {
	int result = 0;
	uint64_t guaranteed = 0;
	unsigned default_rate = 0;
};
LinkSplit LinkRatesSplit(uint32_t link, const std::vector<uint32_t> &rates);
/* A guarantee as tc takes it: 0 and negative ones (as read) print as 1. */
inline uint32_t GuaranteeOf(uint32_t rate)
{
	return static_cast<int32_t>(rate) <= 0 ? 1u : rate;
}
inline uint32_t LinkCeil(uint32_t link, uint32_t ceil)
{
	return ceil == 0 || ceil > link ? link : ceil;
}

/* The default class of a tree with a link rate: minor, leaf handle, priority (HTB's lowest). */
constexpr int kDefaultLeafHandle = 500;
constexpr int kDefaultClassPrio = 7;

} // namespace qova

#endif

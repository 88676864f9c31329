/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The rule model's reasons in the tool's words, and what it says of adapters. */
#include <limits.h>
#include <unistd.h>

#include <strings.h>

#include <cstring>

#include "cli.h"
#include "firewall_tc_rule_dump/internal.h"
#include "internal/bridge_port.h"
#include "internal/raii.h"

namespace cli {

std::string ReasonText(const qova::Verdict &v)
{
	using qova::Reason;
	const std::string &d = v.detail;
	switch (v.reason) {
	case Reason::kNone:
		return "";
	case Reason::kPortKind:
		return "port text '" + d + "' is none of ALL, SELF or SYS";
	case Reason::kPortDirection:
		return "port text '" + d + "' ends in ':' without a direction";
	case Reason::kPortItem:
		return "'" + d + "' is not a port or a range of two ports (0..65535, written without "
				 "leading zeros)";
	case Reason::kPortEmpty:
		return "no port listed";
	case Reason::kProtocolNone:
		return "protocol " + d + " selects neither tcp nor udp";
	case Reason::kServiceNone:
		return "no usable service with ports among '" + d + "'";
	case Reason::kSource:
		return "'" + d + "' is not an IPv4 or IPv6 address, network or range";
	case Reason::kSourceReversed:
		return "the range '" + d + "' starts above its end and would match nothing";
	case Reason::kLanSubnet:
		return "\"all\" stands for the LAN subnet here, and " + std::string(qova::kLanInterface) +
		       " has no usable IPv4 address and netmask";
	case Reason::kFamilyNoFile:
		return "'" + d + "' is an IPv6 source and no IPv6 table is written";
	case Reason::kDeviceLong:
		return "'" + d + "' is longer than " + std::to_string(qova::kDevNameMax) +
		       " characters: the mark rules could not name the device, so it is never shaped";
	case Reason::kDeviceChars:
		return "'" + d + "' may hold only letters, digits, '.', '_' and '-'";
	case Reason::kDevicePpp:
		return "'" + d + "' is never shaped by its name (ppp names only as pppNNN above 99; "
				 "the rules of the PPPoE link belong to the adapter pppoe)";
	case Reason::kDeviceNoPppoe:
		return "there is no PPPoE connection";
	case Reason::kDeviceDown:
		return "interface " + d + " is not up";
	case Reason::kDeviceTaken:
		return "its device already gets the tree of " + d + " (tc takes one root per device)";
	case Reason::kDeviceBridgePort:
		return "it is a port of the bridge " + d + ", which has rules of its own: a port of a "
		       "shaped bridge gets no tree (the bridge's marks would classify what leaves "
		       "through the port a second time)";
	case Reason::kTooManyClasses:
		return d + " classes are more than tc handles hold (" +
		       std::to_string(qova::kMaxClasses) + ")";
	case Reason::kRateOverLimit:
		return "the maximum rates add up to more than " + std::to_string(qova::kTcValueMax) +
		       " kB/s";
	case Reason::kRateOverShare:
		return "a maximum rate is larger than the share left for the rules without a maximum";
	case Reason::kRateOverLink:
		return "the guaranteed rates add up to " + d + " kB/s, more than the link rate";
	case Reason::kLinkValue: {
		size_t eq = d.find('=');
		std::string key = d.substr(0, eq), value = eq == std::string::npos ? "" : d.substr(eq + 1);
		std::string want = key == qova::kLinkRateKey
					   ? "a rate of 1.." + std::to_string(qova::kTcValueMax) + " kB/s"
				   : key == qova::kOverheadKey
					   ? "0.." + std::to_string(qova::kOverheadMax) + " bytes"
				   : key == qova::kLinklayerKey ? "ethernet or atm"
								: "sfq, fq_codel or cake";
		return key + ": '" + value + "' is not " + want;
	}
	case Reason::kLinkUpload:
		return "the upload rules have no device of their own, so their [ADAPTER] section is "
		       "not used";
	}
	return "";
}

std::string ReasonField(qova::Reason r)
{
	using qova::Reason;
	switch (r) {
	case Reason::kSource:
	case Reason::kSourceReversed:
	case Reason::kLanSubnet:
	case Reason::kFamilyNoFile:
		return "source";
	case Reason::kProtocolNone:
		return "protocol";
	case Reason::kDeviceLong:
	case Reason::kDeviceChars:
	case Reason::kDevicePpp:
	case Reason::kDeviceNoPppoe:
	case Reason::kDeviceDown:
	case Reason::kDeviceTaken:
	case Reason::kDeviceBridgePort:
		return "adapter";
	case Reason::kRateOverLimit:
	case Reason::kRateOverShare:
		return "max";
	case Reason::kRateOverLink:
		return "min";
	case Reason::kLinkValue:
	case Reason::kLinkUpload:
		return "link";
	default:
		return "ports";
	}
}

// Checks the rule on its own first, then, for a named adapter, whether a source of "all" can be
// resolved there. An empty adapter skips the second part, so the answer then holds for the rule
// text alone.
qova::Verdict RuleLines(const Rule &r, const Catalogue &cat, const std::string &adapter)
{
	qova::RuleText text{r.ports, r.source, r.protocol, r.ip_direction};
	/* the tool's dumps always write the IPv6 table */
	qova::Verdict v = qova::RuleLinesCheck(text, cat.Lookup(), true);
	if (!v.ok() || adapter.empty() || strcasecmp(r.source.c_str(), "all") != 0 ||
	    !qova::IsRouterTopology())
		return v;
	/* in router topology "all" on a NAT interface, and in the upload rules, is the LAN subnet */
	if (adapter != qova::kUploadAdapter && qova::IsNatInterface(adapter.c_str()) == 0)
		return v;
	QOVA_NET_IF_INFO info{};
	// "all" needs a real subnet to stand for, so both an unreadable interface and an unusable
	// address or netmask refuse the rule.
	if (QOVANetIFGetInfoEx(qova::kLanInterface, &info, 0) < 0 ||
	    !qova::Ipv4SubnetCheck(info.szIP, info.szMask))
		return qova::Verdict{qova::Reason::kLanSubnet, qova::kLanInterface};
	return v;
}

// Returns why no rules can be kept for the name, or an empty string if they can. known is a
// separate answer and must not be null: an empty result with known false means a well-formed name
// that was not found among the interfaces, or a list that could not be read.
std::string AdapterRefusal(const std::string &name, bool *known)
{
	*known = false;
	// The name becomes part of a file name, so a slash or a dot entry would lead to another place.
	if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
		return "'" + name + "' cannot name a rule file";
	// These two names are not looked up as interfaces, and they must pass before the ppp and
	// device name checks below.
	if (name == qova::kPppoeAdapter || name == qova::kUploadAdapter) {
		*known = true;
		return "";
	}
	if (qova::PppNameSkipped(name))
		return ReasonText({qova::Reason::kDevicePpp, name});
	if (qova::Verdict v = qova::DeviceNameCheck(name); !v.ok())
		return ReasonText(v);
	/* the entries the dump goes through, from the library's own list */
	qova::SzListPtr list(MOKUCSzListAlloc(64));
	if (list) {
		// InterfaceListGet takes the address of the pointer and may change it. Ownership is
		// released before the call and taken back after it, so whatever pointer comes out is freed
		// exactly once, also on failure.
		PMOKUC_SZLIST raw = list.release();
		int r = qova::InterfaceListGet(&raw);
		list.reset(raw);
		if (r == 0)
			*known = MOKUCSzListFind(list.get(), name.c_str()) >= 0;
	}
	return "";
}

std::string BridgeOf(const std::string &dev)
{
	return qova::BridgeOfPort(dev);
}

} // namespace cli

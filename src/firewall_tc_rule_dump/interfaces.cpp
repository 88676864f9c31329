/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Which interfaces the dump shapes, and how the system's topology is read. */
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "internal/bridge_port.h"
#include "internal/log.h"
#include "internal/paths.h"
#include "internal/raii.h"
#include "internal.h"

QOVA_SOURCE("firewall_tc_rule_dump");

namespace qova {
namespace {

constexpr const char kInfoFile[] = "/etc/qovainfo.conf";
constexpr const char kDefaultsFile[] = "/etc.defaults/qovainfo.conf";

/*
 * One key of /etc/qovainfo.conf: >0 read, 0 absent, -1 failed (logged),
 * -2 the file is there but cannot be read (logged with why). The message
 * names the file as the system knows it, not under the root.
 */
int InfoValueGet(const char *key, char *buf, int size)
{
	char path[kPathMax];
	int r = -1;
	if (SystemPath(path, sizeof path, kInfoFile))
		r = MOKUCFileGetKeyValue(path, key, buf, size, 0);
	if (r < 0) {
		QLOG("Failed to get [%s] info from [%s]", key, kInfoFile);
		struct stat st{};
		if (stat(path, &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
			QLOG("Failed to read %s, errno=%m; the topology is unknown", kInfoFile);
			return -2;
		}
	}
	return r;
}

bool WirelessSupported()
{
	char path[kPathMax];
	return MOKUCSupportGet("support_wireless") &&
	       SystemPath(path, sizeof path, kDefaultsFile) &&
	       MOKUCFileCheckKeyValue(path, "support_wireless", "yes", 0);
}

} // namespace

int InterfaceListGet(PMOKUC_SZLIST *list)
{
	if (!list || !*list) {
		QLOG("Bad parameters");
		return -1;
	}
	QOVA_NET_IF_INFO info[kMaxInterfaces];
	memset(info, 0, sizeof info);
	int n = MOKUNetGetInterfaceInfo(info, kMaxInterfaces, 8);
	if (n < 0) {
		QLOG_LASTERR("Failed to MOKUNetGetInterfaceInfo(%d) [0x%04X %s:%d]", n);
		return -1;
	}
	if (n > kMaxInterfaces)
		n = kMaxInterfaces;
	for (int i = 0; i < n; i++) {
		char name[sizeof info[i].szName];
		snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof name - 1),
			 info[i].szName);
		if (MOKUCSzListPush(list, name) < 0) {
			QLOG_LASTERR("Failed to MOKUCSzListPush[0x%04X %s:%d]");
			return -1;
		}
	}
	if (WirelessSupported() && MOKUCSzListFind(*list, "wlan0") < 0 &&
	    MOKUCSzListPush(list, "wlan0") < 0) {
		QLOG_LASTERR("Failed to MOKUCSzListPush[0x%04X %s:%d]");
		return -1;
	}
	if (MOKUCSzListPush(list, "pppoe") < 0) {
		QLOG_LASTERR("Failed to MOKUCSzListPush[0x%04X %s:%d]");
		return -1;
	}
	return 0;
}

/*
 * Two entries can name one device: an interface that is also the PPPoE
 * link, or a listed pppNNN that the PPPoE entry resolves to as well. The
 * first entry in list order keeps the device (the platform's interfaces
 * come before "pppoe"); a second root would be refused by tc.
 */
const char *DeviceOwner(const std::vector<EarlierEntry> &earlier, const char *dev)
{
	for (const EarlierEntry &e : earlier)
		if (!e.dev.empty() && e.dev == dev)
			return e.name.c_str();
	return nullptr;
}

std::string ShapedBridgeOf(const char *dev, const char *rulesDir)
{
	if (!dev || !rulesDir)
		return "";
	std::string bridge = BridgeOfPort(dev);
	if (bridge.empty() || !DeviceNameCheck(bridge).ok() || QOVANetIsIFUp(bridge.c_str()) != 1)
		return "";
	/* asked for ports only: the list the dump goes through */
	SzListPtr names(MOKUCSzListAlloc(64));
	if (!names || InterfaceListGet(InOut(names)) < 0)
		return "";
	if (MOKUCSzListFind(names.get(), bridge.c_str()) < 0)
		return "";
	if (LinkSettingsRead(rulesDir, bridge.c_str()).settings.rate > 0)
		return bridge;
	QOVA_FW_TC_ADAPTER_RULES *raw = nullptr;
	/* a file that cannot be read fails the dump at the bridge's own entry */
	if (QOVAFwTcRuleGetByAdapter(rulesDir, bridge.c_str(), &raw) < 0)
		return bridge;
	RuleSetPtr set(raw);
	for (const QOVA_FW_RULES *r = set ? set->rules : nullptr; r; r = r->next)
		if (r->enabled == 1)
			return bridge;
	return "";
}

int RouterTopology()
{
	char support[1024] = "";
	char topology[1024] = "";
	int r = InfoValueGet("support_net_topology", support, sizeof support);
	if (r <= 0)
		return r == -2 ? -1 : 0;
	r = InfoValueGet("net_topology", topology, sizeof topology);
	if (r <= 0)
		return r == -2 ? -1 : 0;
	return strcasecmp(topology, "router") == 0 && strcasecmp(support, "yes") == 0 ? 1 : 0;
}

bool IsRouterTopology()
{
	return RouterTopology() > 0;
}

int NatIfGet(PMOKUC_SZLIST *list)
{
	if (!list || !*list)
		return -1;
	if (MOKUNetEnumBridge(list, 3) < 0) {
		QLOG_LASTERR("Failed to MOKUNetEnumBridge [0x%04X %s:%d]");
		return -1;
	}
	for (int i = 0; i < (*list)->nItem; i++) {
		const char *item = MOKUCSzListGet(*list, i);
		if (item && strcasecmp(item, "gbr") == 0) {
			if (MOKUCSzListRemove(*list, i) == 0)
				return -1;
			break;
		}
	}
	return 0;
}

int IsNatInterface(const char *name)
{
	SzListPtr list(MOKUCSzListAlloc(512));
	if (!list) {
		QLOG_LASTERR("Failed to MOKUCSzListAlloc[0x%04X %s:%d]");
		return -1;
	}
	int r = NatIfGet(InOut(list));
	if (r < 0) {
		QLOG("Failed to call NatIfGet()");
		return -1;
	}
	if (!name)
		return 0;
	for (int i = 0; i < list->nItem; i++) {
		const char *item = MOKUCSzListGet(list.get(), i);
		if (item && strcasecmp(item, name) == 0)
			return 1;
	}
	return 0;
}

} // namespace qova

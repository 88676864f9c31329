/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Which bridge a device is a port of, read where the platform's stand-in
 * reads it: the "master" key of the device's section in the system file
 * /etc/qova/network.conf (under the root) when that file exists, else the
 * kernel's "master" link in sysfs. The dump and the qovatc tool both ask
 * here, so they agree about every port.
 */
#ifndef QOVA_INTERNAL_BRIDGE_PORT_H
#define QOVA_INTERNAL_BRIDGE_PORT_H

#include <string>

namespace qova {

/* The bridge dev is a port of, or "" when it is none (or dev is empty). */
std::string BridgeOfPort(const std::string &dev);

} // namespace qova

#endif

/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The move of an adapter's rules without the reload, for the qovatc tool. */
#ifndef QOVA_FIREWALL_CHANGE_INTERFACE_H
#define QOVA_FIREWALL_CHANGE_INTERFACE_H

namespace qova {

/*
 * Moves the rule file of old_adapter under /etc/tc to new_adapter: 1 when
 * moved, 0 when there was nothing to move (equal names, no old file), -1 on
 * failure with nothing changed. The caller reloads.
 */
int AdapterRulesMove(const char *old_adapter, const char *new_adapter);

} // namespace qova

#endif

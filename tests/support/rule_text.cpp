/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "rule_text.h"

#include <cstdio>

namespace qova::test {

std::string Section(int id, const std::string &ports, int enabled, int protocol, int minrate,
		    int maxrate, const std::string &source, int ip_direction)
{
	char head[32];
	// Ids are zero-padded to five digits: 7 gives [RULE_00007]. The longest int still fits in 32
	// bytes.
	snprintf(head, sizeof head, "[RULE_%05d]\n", id);
	return head + std::string("\tports=") + ports + "\n\tenabled=" + std::to_string(enabled) +
	       "\n\tprotocol=" + std::to_string(protocol) + "\n\tminrate=" + std::to_string(minrate) +
	       "\n\tmaxrate=" + std::to_string(maxrate) + "\n\tsource=" + source +
	       "\n\tip_direction=" + std::to_string(ip_direction) + "\n";
}

} // namespace qova::test

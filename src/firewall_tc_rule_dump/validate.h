/*
 * Checks of the texts that compilation places verbatim into iptables lines.
 * They accept what iptables-restore reads with the meaning we intend, and
 * nothing else: one bad rule must not make the consumer refuse the table.
 */
#ifndef QOVA_DUMP_VALIDATE_H
#define QOVA_DUMP_VALIDATE_H

namespace qova {

enum class AddrFamily { kAny, kIPv4, kIPv6 };

/*
 * A rule's source: "all" (any case, family kAny), an IPv4 or IPv6 address,
 * address/prefix, IPv4 address/dotted contiguous netmask, or a range
 * "a-b" of two plain addresses of one family. False for anything else.
 */
bool SourceCheck(const char *source, AddrFamily *family);

/* An IPv4 address and a dotted contiguous netmask, as "-d addr/mask" takes. */
bool Ipv4SubnetCheck(const char *addr, const char *mask);

/*
 * A port item: canonical decimal 0..65535 (no sign, no leading zero; the
 * consumer reads "010" as octal), or two such joined by "-" or ":".
 */
bool PortItemCheck(const char *item);

} // namespace qova

#endif

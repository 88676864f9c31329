# With a link rate, traffic that no rule names is shaped in the default
# class R:500, not sent through HTB's direct queue; qovatc status shows
# the class as a row of its own and agrees with tc -s.
router_up
reload_ok
direct() {
	tc -s qdisc show dev ppp0 | sed -n 's/.*direct_packets_stat \([0-9]*\).*/\1/p' | head -n 1
}
d0=$(direct)
[ -n "$d0" ] || fail "ppp0 has no HTB root"
step "a flow that no rule names: TCP from the router to the far side's port 5999"
flow_in ppp0:14:500 wan tcp - 0 203.0.113.1 5999 300000
step "a flow of pppoe rule 1 (source port 80) stays in its class"
flow_in ppp0:14:101 wan tcp - 80 203.0.113.1 5998 200000
d1=$(direct)
echo "ppp0 direct packets: $d0 -> $d1"
[ "$d1" -eq "$d0" ] || fail "$((d1 - d0)) packets left ppp0 through the direct queue"
note "ppp0 with a link rate: unmatched flow of 300000 B in 14:500 ($(class_bytes ppp0 14:500) B), direct packets $d1"
step "qovatc status agrees with tc -s"
must kt status

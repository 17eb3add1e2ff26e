#!/bin/sh
# udhcpc's script: applies the lease to the link and writes what the server offered to $LEASE_FILE.
[ "$1" = bound ] || exit 0
ip addr add "$ip/$mask" dev "$interface"
ip route add default via "$router"
echo "ip=$ip subnet=$subnet router=$router dns=$dns lease=$lease" > "$LEASE_FILE"

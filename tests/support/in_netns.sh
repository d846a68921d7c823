#!/bin/sh
# Runs a command as root of a fresh user and network namespace whose only interface is lo, up,
# with multicast on and a 224.0.0.0/4 route, so mDNS traffic never leaves the namespace. The
# namespace goes with the command, whatever its outcome.
exec unshare --user --map-root-user --net sh -c '
  ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo || exit 1
  QB_NETNS=1 exec "$@"' sh "$@"

#!/bin/sh
# Runs a command as root of a fresh user and network namespace joined by a veth pair to a second
# network namespace: ours has 10.77.0.1/24, the peer's 10.77.0.2/24, each with lo up and a
# 224.0.0.0/4 route (js-libp2p's mDNS sends nothing without one), so multicast stays between the
# two. The command finds the peer's namespace in QB_PEER_NETNS (for nsenter --net=). Both
# namespaces go with their processes, whatever the outcome: the peer's holder is killed when the
# command ends (the command is not the script's last, so the shell keeps its exit trap).
exec unshare --user --map-root-user --net --kill-child sh -c '
  set -e
  ip link set lo up
  unshare --net --kill-child sh -c "ip link set lo up; exec sleep 3600" </dev/null >/dev/null 2>&1 &
  HOLD=$!
  # unshare ignores SIGTERM while it waits for its child; SIGKILL takes the child along.
  trap "kill -KILL $HOLD 2>/dev/null" EXIT
  for i in 1 2 3 4 5 6 7 8 9 10; do
    [ "$(readlink /proc/$HOLD/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.1
  done
  ip link add qbv0 type veth peer name qbv1
  ip link set qbv1 netns $HOLD
  ip addr add 10.77.0.1/24 dev qbv0
  ip link set qbv0 multicast on up
  ip route add 224.0.0.0/4 dev qbv0
  nsenter --net=/proc/$HOLD/ns/net sh -c "ip addr add 10.77.0.2/24 dev qbv1 && ip link set qbv1 multicast on up && ip route add 224.0.0.0/4 dev qbv1"
  set +e
  QB_NETNS=1 QB_PEER_NETNS=/proc/$HOLD/ns/net "$@"
  rc=$?
  exit $rc
' sh "$@"

#!/usr/bin/env bash
# Runs one container's command the way the kubelet would, inside a private mount namespace
# made by the caller (unshare --mount): the host's /etc gets a throw-away overlay so that mount
# points can be made under it, each volume folder is bind-mounted read-only at its mount path,
# and the command runs as the pod's user and group.
#   kubelet_mounts.sh POD_FOLDER UID GID [SOURCE MOUNT_PATH]... -- COMMAND [ARGS...]
set -euo pipefail
folder=$1 uid=$2 gid=$3
shift 3
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$folder/upper,workdir=$folder/work" /etc
targets=()
while [[ $1 != -- ]]; do
  mkdir -p "$2"
  mount --bind "$1" "$2"
  targets+=("$2")
  shift 2
done
shift
for target in "${targets[@]}"; do
  mount -o remount,bind,ro "$target"
done
exec setpriv --reuid "$uid" --regid "$gid" --clear-groups -- "$@"

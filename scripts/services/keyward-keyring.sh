#!/usr/bin/env bash
# Makes and removes the throw-away pacman keyring that the keyward tests read: a GnuPG home
# under /tmp (short: GnuPG cannot make its sockets in a long path), initialised and populated
# from the distribution's "archlinux" keyring by pacman-key itself. Never touches the system
# keyring (/etc/pacman.d/gnupg).
#   keyward-keyring.sh setup --state-file FILE --keyserver-port PORT
#   keyward-keyring.sh cleanup --state-file FILE
# setup writes the keyring's directory to FILE and names hkp://127.0.0.1:PORT as its keyserver,
# where nothing listens, so that receiving keys fails at once and never uses the network.
# cleanup stops the keyring's GnuPG daemons (gpg-agent, dirmngr) and removes the directory.
# pacman-key writes only as root.
set -euo pipefail

usage() {
  echo "usage: $0 setup --state-file FILE --keyserver-port PORT" >&2
  echo "       $0 cleanup --state-file FILE" >&2
  exit 2
}

(($# >= 1)) || usage
action=$1
shift
state_file=
port=
while (($#)); do
  (($# >= 2)) || usage
  case $1 in
    --state-file) state_file=$2 ;;
    --keyserver-port) port=$2 ;;
    *) usage ;;
  esac
  shift 2
done
[[ -n $state_file ]] || usage

remove_keyring() {
  local dir=$1
  [[ $dir == /tmp/kw-* && -d $dir ]] || return 0
  gpgconf --homedir "$dir" --kill all 2>/dev/null || true
  rm -rf -- "$dir"
}

case $action in
  setup)
    [[ $port =~ ^[0-9]+$ ]] || usage
    # A keyring left by an interrupted run goes first.
    [[ -f $state_file ]] && remove_keyring "$(cat "$state_file")"
    rm -f -- "$state_file"
    dir=$(mktemp -d /tmp/kw-XXXXXX)
    trap 'remove_keyring "$dir"' ERR
    pacman-key --gpgdir "$dir" --init >/dev/null
    # pacman-key --init exits 0 even when GnuPG could not make the master key.
    if ! gpg --homedir "$dir" --batch --list-secret-keys --with-colons 2>/dev/null | grep -q '^sec:'; then
      echo "keyward-keyring: pacman-key --init made no master key in $dir" >&2
      remove_keyring "$dir"
      exit 1
    fi
    pacman-key --gpgdir "$dir" --populate -- archlinux >/dev/null
    echo "keyserver hkp://127.0.0.1:$port" >>"$dir/gpg.conf"
    echo "$dir" >"$state_file"
    echo "keyward-keyring: populated keyring in $dir"
    ;;
  cleanup)
    if [[ -f $state_file ]]; then
      remove_keyring "$(cat "$state_file")"
      rm -f -- "$state_file"
    fi
    ;;
  *) usage ;;
esac

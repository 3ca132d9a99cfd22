# shellcheck shell=bash
# Sourced by the benchmarks. Whether a socket listens on the loopback port, read from the kernel's
# table rather than by connecting: a connect loop to a port of the ephemeral range can connect the
# port to itself, and the leftover connection then keeps the server from binding it.
#   listening <port>
listening() {
    local hex
    hex=$(printf '%04X' "$1")
    awk -v p=":$hex" '$2 ~ p"$" && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp /proc/net/tcp6
}

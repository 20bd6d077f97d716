# Sourced by the benchmark scripts that start servers on loopback.

# A port outside the kernel's ephemeral range: the load's many loopback
# connections (and those of anything else on the machine) take their own ends
# from that range, so a port in it may be taken by the time a server binds it.
free_port() {
    local low high
    read -r low high < /proc/sys/net/ipv4/ip_local_port_range
    if [ $((65535 - high)) -ge 1000 ]; then
        echo $((high + 1 + RANDOM % (65535 - high)))
    else
        echo $((10000 + RANDOM % (low - 10000)))
    fi
}

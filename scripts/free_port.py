#!/usr/bin/python3
"""Prints (or returns) a loopback TCP port nobody listens on, for a server a test starts.

The port is taken below the kernel's ephemeral range: every socket bound to port 0 and every
outgoing connection gets its port from that range, so a port chosen inside it can be taken by any
other test between the choice and the server's start. Below it, only another caller of this
function could pick the same port, and it picks at random among thousands."""
import random
import socket


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _binds(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def free_port():
    low, high = 10000, _ephemeral_low() - 1
    if high - low >= 1000:
        for _ in range(200):
            port = random.randint(low, high)
            if _binds(port):
                return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    print(free_port())

#!/usr/bin/env python3
"""Whether a PostgreSQL server answers on HOST:PORT within SECONDS (0: no limit), asked the way a client
begins: a start-up message for USER and DATABASE, whose first reply a PostgreSQL server always
gives at once (a login request or an error). Nothing is logged in; the connection is ended
after the first reply. Prints nothing; the exit status says what happened:
  0  PostgreSQL answered
  3  nothing takes connections there (refused)
  4  the connection was not taken, or taken without a reply, within SECONDS
  5  something answered that is not PostgreSQL, or closed the connection without a reply
  6  the host name does not resolve
  7  no route to the host (its network is unreachable)
  2  the arguments are wrong
Usage: postgresql-answers.py HOST PORT SECONDS USER DATABASE
"""
import errno
import socket
import struct
import sys
import time

NOT_LISTENING, NO_REPLY, NOT_POSTGRESQL, NO_SUCH_HOST, NO_ROUTE = 3, 4, 5, 6, 7


def startup_message(user, database):
    body = struct.pack("!I", 3 << 16)  # protocol 3.0
    for key, value in (("user", user), ("database", database)):
        body += key.encode() + b"\0" + value.encode() + b"\0"
    body += b"\0"
    return struct.pack("!I", len(body) + 4) + body


def is_postgresql_reply(head):
    # A message: one type byte, then its length (counting itself). The first reply to a
    # start-up message is a login request ('R'), an error ('E': the server is starting, full,
    # or refuses the user) or a protocol version offer ('v').
    kind, length = head[:1], struct.unpack("!I", head[1:5])[0]
    if kind == b"R":
        return 8 <= length <= 8192
    return kind in (b"E", b"v") and 4 < length <= 65536


def main(argv):
    if len(argv) != 6:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    host, port, seconds, user, database = argv[1], int(argv[2]), float(argv[3]), argv[4], argv[5]
    limit = seconds if seconds > 0 else None
    deadline = time.monotonic() + seconds if limit else float("inf")
    try:
        conn = socket.create_connection((host, port), timeout=limit)
    except socket.timeout:
        return NO_REPLY
    except socket.gaierror:
        return NO_SUCH_HOST
    except OSError as e:
        if e.errno in (errno.EHOSTUNREACH, errno.ENETUNREACH):
            return NO_ROUTE
        return NOT_LISTENING
    with conn:
        head = b""
        try:
            conn.sendall(startup_message(user, database))
            while len(head) < 5:
                left = deadline - time.monotonic()
                if left <= 0:
                    return NO_REPLY
                conn.settimeout(None if left == float("inf") else left)
                part = conn.recv(5 - len(head))
                if not part:
                    return NOT_POSTGRESQL
                head += part
        except socket.timeout:
            return NO_REPLY
        except OSError:
            # Reset by the peer: it took the connection and threw the message away.
            return NOT_POSTGRESQL
        if not is_postgresql_reply(head):
            return NOT_POSTGRESQL
        # Leave as a client that changed its mind: say that nothing more comes and read what the
        # server still sends until it closes, so that it sees a plain end (which it does not
        # log) rather than a reset (which it does).
        try:
            conn.shutdown(socket.SHUT_WR)
            while time.monotonic() < min(deadline, time.monotonic() + 5):
                conn.settimeout(max(min(deadline - time.monotonic(), 5), 0.01))
                if not conn.recv(65536):
                    break
        except OSError:
            pass
        return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

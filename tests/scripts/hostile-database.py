#!/usr/bin/env python3
"""A program on the database's port that is no working PostgreSQL server, for run.sh's and
orgdb's start-up checks. Listens on a free loopback port, writes the port to PORT_FILE once it
listens, and serves every connection the one way MODE says until it is ended:
  silent  takes the connection and says nothing
  banner  greets first as an SSH server does ("SSH-2.0-...")
  http    answers what it is sent as a web server does (HTTP/1.1 400)
  close   closes the connection without a word
  stall   answers the client's start-up as PostgreSQL does (a request for the password), then
          says nothing more: the login never ends
  pgready logs the client in as a PostgreSQL server without a password does (the login ends,
          the server says it is ready), then answers nothing the client sends: the driver's
          first statements, part of its login, never end
With LOG_FILE it adds a line there for each connection it takes ("connection"), and in mode
pgready for each time the client sends something after its login ("statement"), so that a test
sees how many logins are under way at once and that a login went as far as the first statement.
Usage: hostile-database.py MODE PORT_FILE [LOG_FILE]
"""
import os
import signal
import socket
import struct
import sys
import threading


def message(kind, body):
    return kind + struct.pack("!I", len(body) + 4) + body


def logged_in():
    """What a server sends after a start-up it lets in without a password."""
    params = b"".join(message(b"S", k + b"\0" + v + b"\0") for k, v in (
        (b"server_version", b"15.0"), (b"server_encoding", b"UTF8"),
        (b"client_encoding", b"UTF8"), (b"DateStyle", b"ISO, YMD"),
        (b"standard_conforming_strings", b"on"), (b"integer_datetimes", b"on")))
    return (message(b"R", struct.pack("!I", 0)) + params +
            message(b"K", struct.pack("!II", 4242, 1234)) + message(b"Z", b"I"))


LOG = None
LOG_LOCK = threading.Lock()


def log(line):
    if LOG:
        with LOG_LOCK, open(LOG, "a") as f:
            f.write(line + "\n")


def serve(conn, mode):
    held = conn
    log("connection")
    try:
        if mode == "banner":
            conn.sendall(b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n")
        elif mode == "close":
            conn.close()
            return
        elif mode == "pgready":
            conn.recv(65536)  # the start-up message
            conn.sendall(logged_in())
            while conn.recv(65536):
                log("statement")
            return
        elif mode in ("http", "stall"):
            conn.recv(65536)
            if mode == "http":
                conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            else:
                conn.sendall(b"R" + struct.pack("!II", 8, 3))  # AuthenticationCleartextPassword
        # Hold the connection open, reading and dropping what comes, until the peer closes.
        while held.recv(65536):
            pass
    except OSError:
        pass
    finally:
        held.close()


def main():
    global LOG
    mode, port_file = sys.argv[1], sys.argv[2]
    LOG = sys.argv[3] if len(sys.argv) > 3 else None
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.getsockname()[1]))
    os.replace(tmp, port_file)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, mode), daemon=True).start()


if __name__ == "__main__":
    main()

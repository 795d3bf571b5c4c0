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
Usage: hostile-database.py MODE PORT_FILE
"""
import os
import signal
import socket
import struct
import sys
import threading


def serve(conn, mode):
    held = conn
    try:
        if mode == "banner":
            conn.sendall(b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n")
        elif mode == "close":
            conn.close()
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
    mode, port_file = sys.argv[1], sys.argv[2]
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

"""An FTP server over one folder, for the tests and the demo: pyftpdlib as it is.

    /usr/bin/python3 ftpserver.py --root DIR [--host 127.0.0.1] [--port 0] [--ready FILE]
                                  [--readonly SUBDIR ...]

Anonymous users may read and write everything under the root (the folder tool logs in
anonymously); names travel as CP932 and are stored as UTF-8. --port 0 takes any free port;
once the server listens, its port is written to the --ready file (whole, then renamed into
place), so a caller can wait for the file instead of guessing. Each --readonly folder (below the
root) refuses writes, for tests of the server's refusals.
"""
import argparse
import os
import signal
import sys
import warnings

from pyftpdlib.handlers import asynchat
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


WIRE = "cp932"


def recode(lines):
    # pyftpdlib writes listings as UTF-8; the folder tool's server speaks CP932.
    for line in lines:
        yield line.decode("utf8", "replace").encode(WIRE, "replace")


class Cp932FS(AbstractedFS):
    def format_list(self, *args, **kwargs):
        return recode(super().format_list(*args, **kwargs))

    def format_mlsx(self, *args, **kwargs):
        return recode(super().format_mlsx(*args, **kwargs))


class Cp932Handler(FTPHandler):
    abstracted_fs = Cp932FS

    def decode(self, data):
        return data.decode(WIRE, self.unicode_errors)

    def push(self, s):
        asynchat.async_chat.push(self, s.encode(WIRE, "replace"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--ready")
    ap.add_argument("--readonly", action="append", default=[])
    ap.add_argument("--quiet", action="store_true")
    args = ap.parse_args()

    # Anonymous writes are the point here; pyftpdlib warns about them.
    warnings.simplefilter("ignore", RuntimeWarning)
    root = os.path.realpath(args.root)
    auth = DummyAuthorizer()
    auth.add_anonymous(root, perm="elradfmwMT")
    for sub in args.readonly:
        auth.override_perm("anonymous", os.path.join(root, sub), perm="elr", recursive=True)

    class Handler(Cp932Handler):
        pass

    Handler.authorizer = auth
    Handler.banner = "filedrop test FTP server ready."
    if args.quiet:
        import logging
        logging.basicConfig(level=logging.WARNING)

    server = FTPServer((args.host, args.port), Handler)
    server.max_cons = 256
    port = server.socket.getsockname()[1]
    if args.ready:
        tmp = args.ready + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.rename(tmp, args.ready)
    else:
        print("listening on %s:%d" % (args.host, port), flush=True)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main()

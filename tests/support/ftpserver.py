"""An FTP server over one folder, for the tests and the demo: pyftpdlib as it is.

    /usr/bin/python3 ftpserver.py --root DIR [--host 127.0.0.1] [--port 0] [--ready FILE]
                                  [--readonly SUBDIR ...] [--names cp932|wire]
                                  [--dotfiles shown|hidden|hidden-always] [--no-mlsd]
                                  [--canned-listing] [--ignore-case] [--hide GLOB ...]
                                  [--trailing-dots] [--late SECONDS] [--no-delete]
                                  [--deny-dot-files] [--no-replace] [--no-mdtm]

Anonymous users may read and write everything under the root (the folder tool logs in
anonymously). Names travel as CP932; with --names cp932 (the default) they are stored as UTF-8,
with --names wire they are stored as the very bytes that travel, as a server on a CP932 system
does: a name keeps whichever of CP932's codes for a character the client sent (the
NEC-selected or the IBM code of 髙, say), and a listing shows the stored bytes. --port 0 takes
any free port; once the server listens, its port is written to the --ready file (whole, then
renamed into place), so a caller can wait for the file instead of guessing. Each --readonly
folder (below the root) refuses writes, for tests of the server's refusals.

Listings: pyftpdlib shows every name, dot-files included, in LIST and MLSD, and offers MLSD
(FEAT names MLST). Many servers leave names that begin with "." out of a plain LIST: with
--dotfiles hidden they show only in "LIST -a" (and MLSD), with --dotfiles hidden-always LIST
leaves them out whatever its options (a server that ignores -a). --no-mlsd takes MLSD and MLST
away: FEAT does not name them and both are answered 500. With --canned-listing, LIST and MLSD
of a folder holding a file ".listing" answer with that file's bytes as they are, for listings
no real folder gives (lines no parser can place). With --ignore-case a command's last name
means the entry of its folder whose name equals it when case is ignored, as on a server whose
file system ignores case ("A.txt" stores into an existing "a.txt"); a rename that changes only
the case of a name keeps the new spelling, as such file systems do.

Behaviours of common servers besides: each --hide GLOB leaves the names it matches out of every
listing (LIST, "LIST -a", MLSD) while other commands act on them, and a STOR over an existing
one is answered 553 before any data connection (a server's hide and deny rules). With
--trailing-dots the last name of a path loses its trailing dots and blanks, as on a file system
that drops them ("keep.txt." is "keep.txt"), and a STOR of such a name onto an existing file is
answered 553. With --late every command is carried out, and so answered, SECONDS late. With
--no-delete DELE and RMD are refused (550), as for an anonymous user who may upload and rename
but not delete. With --deny-dot-files every command on a name that begins with "." (STOR, RETR,
RNFR, RNTO, DELE, SIZE, MDTM, MKD, RMD) is refused with "550 Permission denied.", as vsftpd's
deny_file={.*} does. With --no-replace an RNTO onto an existing name is refused ("550 Cannot
create a file when that file already exists."), as on a server with Windows' rename. With
--no-mdtm MDTM is not offered (FEAT does not name it, the command is answered 500).
With --per-address N a client address holds at most N connections at once; one more is answered
421 and closed, as servers with a limit per address do.

With --faults DIR the server fails one command on purpose, for tests that fail every step of a
client's work in turn. Every command but QUIT is a step, counted over all connections and
logged to DIR/log ("<n> <command>", one line each). DIR/plan (written whole, then renamed into
place) holds "<generation> <kind> <k>"; a new generation starts the count again, and step k
then gets the kind's fault (k may also be a command's name, "DELE": its first step of the
generation):
  fail   answered "451 Injected failure." and not carried out;
  cut    not answered: the control connection (and its transfer) is closed;
  cutafter  carried out, then the control connection is closed before its reply goes (a reply
         lost with the connection);
  hold   not answered until DIR/release exists (DIR/held holds k meanwhile), then carried out,
         so that the client can be cancelled while it waits for the reply (DIR/released
         appears once the held step is over);
  late   as hold, and the commands that come after it on its connection wait their turn: once
         DIR/release exists they are carried out and answered in order, so that a client still
         on that connection reads the late reply first (a server that answers late);
  failhold  step k fails as with fail, and step k+1 (the clean-up of what k left, say) is held
         as with hold;
  lie    a DELE, RMD or RNTO answered "250" as done and not carried out; a STOR carried out
         and answered "226", and its file then removed (any other command is carried out as
         usual);
  lieon  from step k on, every DELE, RMD and RNTO is answered "250" as done and not carried
         out (a server that lies to each change, the clean-up of a caught lie too);
  none   no fault (the count alone).
DIR/open holds the number of control connections open (written whole at each connect and
disconnect): once it reads 0 after a client is gone, no command of that client is still to be
carried out.
The option works with every mode, hostileftp.py's too.

hostileftp.py builds misbehaving servers on the same pieces.
"""
import argparse
import os
import signal
import sys
import warnings

from pyftpdlib.handlers import ActiveDTP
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


class KeepOthersActiveDTP(ActiveDTP):
    # pyftpdlib keeps an active-mode connector after handing its socket to the data channel and
    # closes it at the next PORT or EPRT; by then the socket's number may belong to another
    # client's control connection, which a plain close takes out of the event loop, so that
    # client waits forever for replies. Only a number still registered to this connector is
    # given up.
    def del_channel(self, map=None):
        if self.ioloop.socket_map.get(self._fileno) is self:
            super().del_channel(map)


class BaseHandler(FTPHandler):
    active_dtp = KeepOthersActiveDTP


class Cp932Handler(BaseHandler):
    abstracted_fs = Cp932FS

    def decode(self, data):
        return data.decode(WIRE, self.unicode_errors)

    def push(self, s):
        asynchat.async_chat.push(self, s.encode(WIRE, "replace"))


class WireNamesHandler(BaseHandler):
    # Python keeps bytes that are no UTF-8 in a str as "surrogate escapes" and gives them back
    # unchanged to the file system, so the names on disk are the bytes of the commands, and the
    # listings (encoded the same way) show them as stored.
    abstracted_fs = AbstractedFS
    unicode_errors = "surrogateescape"

    def decode(self, data):
        return data.decode("utf8", "surrogateescape")

    def push(self, s):
        asynchat.async_chat.push(self, s.encode("utf8", "surrogateescape"))


def with_faults(base, folder):
    """`base` with the --faults plan of `folder` applied to each command (see above)."""
    count = {"generation": None, "n": 0}

    def plan():
        try:
            with open(os.path.join(folder, "plan")) as f:
                generation, kind, k = f.read().split()
            return generation, kind, int(k) if k.isdigit() else k
        except (OSError, ValueError):
            return None, "none", 0

    def count_open(change):
        count["open"] = count.get("open", 0) + change
        path = os.path.join(folder, "open")
        with open(path + ".tmp", "w") as f:
            f.write("%d\n" % count["open"])
        os.rename(path + ".tmp", path)

    class Faults(base):
        counted = False
        _lie_stored = False
        _muted = False
        _waiting = None  # the commands behind a late one, in order

        def respond(self, resp, *args, **kwargs):
            if not self._muted:
                super().respond(resp, *args, **kwargs)

        def on_file_received(self, file):
            # Called with the 226 of the transfer, before the next command is read.
            if self._lie_stored:
                self._lie_stored = False
                os.remove(file)
            super().on_file_received(file)

        def handle(self):
            self.counted = True
            count_open(+1)
            super().handle()

        def close(self):
            # Counted here, where every connection ends: on_disconnect was seen never to come
            # for a connection closed while one of its replies was held.
            if self.counted and not self._closed:
                self.counted = False
                count_open(-1)
            super().close()

        def pre_process_command(self, line, cmd, arg):
            if cmd == "QUIT":
                # Sent as a connection goes, maybe after the next plan was written: never a step.
                return super().pre_process_command(line, cmd, arg)
            generation, kind, k = plan()
            if generation != count["generation"]:
                count.update(generation=generation, n=0, named=None)
            count["n"] += 1
            n = count["n"]
            with open(os.path.join(folder, "log"), "a") as log:
                log.write("%d %s\n" % (n, cmd))
            if self._waiting is not None:
                self._waiting.append((line, cmd, arg))
                return
            if not isinstance(k, int):
                # The first step of the command named.
                if count["named"] is None and cmd == k:
                    count["named"] = n
                k = count["named"] or 0
            if kind == "lieon":
                if n >= k and cmd in ("DELE", "RMD", "RNTO"):
                    self._rnfr = None
                    return self.respond("250 Done.")
                return super().pre_process_command(line, cmd, arg)
            if kind == "failhold" and n == k + 1:
                kind = "hold"
            elif kind == "failhold" and n == k:
                kind = "fail"
            elif n != k or kind == "none":
                return super().pre_process_command(line, cmd, arg)
            if kind == "fail":
                return self.respond("451 Injected failure.")
            if kind == "lie":
                if cmd in ("DELE", "RMD", "RNTO"):
                    self._rnfr = None
                    return self.respond("250 Done.")
                if cmd == "STOR":
                    self._lie_stored = True
                return super().pre_process_command(line, cmd, arg)
            if kind == "cut":
                return self.close()
            if kind == "cutafter":
                self._muted = True
                super().pre_process_command(line, cmd, arg)
                return self.close()
            held = os.path.join(folder, "held")
            with open(held + ".tmp", "w") as f:
                f.write("%d\n" % n)
            os.rename(held + ".tmp", held)
            if kind == "late":
                self._waiting = []

            def release():
                if not os.path.exists(os.path.join(folder, "release")):
                    self.ioloop.call_later(0.005, release)
                    return
                waiting, self._waiting = self._waiting or [], None
                for held_line, held_cmd, held_arg in [(line, cmd, arg)] + waiting:
                    if not self._closed:
                        super(Faults, self).pre_process_command(held_line, held_cmd, held_arg)
                # The held step is over (carried out, or dropped with its connection).
                with open(os.path.join(folder, "released"), "w") as f:
                    f.write("%d\n" % n)

            release()

    return Faults


def arguments(description=None):
    ap = argparse.ArgumentParser(description=description)
    ap.add_argument("--root", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--ready")
    ap.add_argument("--readonly", action="append", default=[])
    ap.add_argument("--names", choices=["cp932", "wire"], default="cp932")
    ap.add_argument("--dotfiles", choices=["shown", "hidden", "hidden-always"], default="shown")
    ap.add_argument("--no-mlsd", action="store_true")
    ap.add_argument("--canned-listing", action="store_true")
    ap.add_argument("--ignore-case", action="store_true")
    ap.add_argument("--hide", action="append", default=[])
    ap.add_argument("--trailing-dots", action="store_true")
    ap.add_argument("--late", type=float, default=0.0)
    ap.add_argument("--no-delete", action="store_true")
    ap.add_argument("--deny-dot-files", action="store_true")
    ap.add_argument("--no-replace", action="store_true")
    ap.add_argument("--no-mdtm", action="store_true")
    ap.add_argument("--per-address", type=int, default=0)
    ap.add_argument("--quiet", action="store_true")
    ap.add_argument("--faults")
    return ap


def canned_listing(base):
    class CannedFS(base.abstracted_fs):
        def _canned(self, basedir):
            canned = os.path.join(basedir, ".listing")
            if os.path.isfile(canned):
                with open(canned, "rb") as f:
                    return iter([f.read()])
            return None

        def format_list(self, basedir, listing, ignore_err=True):
            return self._canned(basedir) or super().format_list(basedir, listing, ignore_err)

        def format_mlsx(self, basedir, listing, perms, facts, ignore_err=True):
            return self._canned(basedir) or \
                super().format_mlsx(basedir, listing, perms, facts, ignore_err)

    class Canned(base):
        abstracted_fs = CannedFS

    return Canned


def ignoring_case(base):
    class CaseFS(base.abstracted_fs):
        def ftp2fs(self, ftppath):
            path = super().ftp2fs(ftppath)
            if not os.path.lexists(path):
                parent, name = os.path.split(path)
                try:
                    for other in os.listdir(parent):
                        if other.lower() == name.lower():
                            return os.path.join(parent, other)
                except OSError:
                    pass
            return path

    class IgnoringCase(base):
        abstracted_fs = CaseFS
        _rnto_name = None

        def pre_process_command(self, line, cmd, arg):
            if cmd == "RNTO":
                self._rnto_name = arg.rpartition("/")[2]
            return super().pre_process_command(line, cmd, arg)

        def ftp_RNTO(self, path):
            # Case-preserving: a new name that resolves to the file being renamed itself takes
            # the spelling the client sent.
            if self._rnfr and self._rnto_name and os.path.realpath(path) == os.path.realpath(self._rnfr):
                path = os.path.join(os.path.dirname(path), self._rnto_name)
            return super().ftp_RNTO(path)

    return IgnoringCase


def common_behaviours(base, hide=(), trailing_dots=False, late=0.0, deny_dots=False,
                      no_replace=False):
    """`base` with the behaviour of --hide, --trailing-dots, --late, --deny-dot-files and
    --no-replace."""
    import fnmatch
    named = ("STOR", "RETR", "RNFR", "RNTO", "DELE", "SIZE", "MDTM", "MKD", "RMD", "APPE")

    class BehavingFS(base.abstracted_fs):
        def listdir(self, path):
            names = super().listdir(path)
            return [n for n in names if not any(fnmatch.fnmatchcase(n, g) for g in hide)]

        def ftp2fs(self, ftppath):
            if trailing_dots:
                parent, _, name = ftppath.rpartition("/")
                stripped = name.rstrip(". ")
                if stripped and stripped != name:
                    ftppath = parent + "/" + stripped
            return super().ftp2fs(ftppath)

    class Behaving(base):
        abstracted_fs = BehavingFS

        def pre_process_command(self, line, cmd, arg):
            if deny_dots and cmd in named and arg.rpartition("/")[2].startswith("."):
                return self.respond("550 Permission denied.")
            if no_replace and cmd == "RNTO" and arg:
                try:
                    exists = os.path.lexists(self.fs.ftp2fs(self.fs.ftpnorm(arg)))
                except Exception:
                    exists = False
                if exists:
                    self._rnfr = None
                    return self.respond("550 Cannot create a file when that file already exists.")
            if cmd == "STOR" and arg:
                name = arg.rpartition("/")[2]
                hidden = any(fnmatch.fnmatchcase(name, g) for g in hide)
                dotted = trailing_dots and name.rstrip(". ") != name
                if hidden or dotted:
                    try:
                        exists = os.path.lexists(self.fs.ftp2fs(self.fs.ftpnorm(arg)))
                    except Exception:
                        exists = False
                    if exists:
                        return self.respond("553 Permission denied.")
            if late > 0 and cmd != "QUIT":
                def carry_out():
                    if not self._closed:
                        super(Behaving, self).pre_process_command(line, cmd, arg)
                self.ioloop.call_later(late, carry_out)
                return
            return super().pre_process_command(line, cmd, arg)

    return Behaving


def listing_mode(base, dotfiles, mlsd, canned=False, ignore_case=False):
    """`base` with the behaviour of --dotfiles, --no-mlsd, --canned-listing and --ignore-case."""
    if ignore_case:
        base = ignoring_case(base)

    class Handler(canned_listing(base) if canned else base):
        pass

    if not mlsd:
        Handler.proto_cmds = {c: v for c, v in base.proto_cmds.items()
                              if c not in ("MLSD", "MLST")}
    if dotfiles == "shown":
        return Handler

    class HidingFS(Handler.abstracted_fs):
        hide_dots = False

        def listdir(self, path):
            names = super().listdir(path)
            if self.hide_dots:
                names = [n for n in names if not n.startswith(".")]
            return names

    class Hiding(Handler):
        abstracted_fs = HidingFS
        _list_all = False

        def pre_process_command(self, line, cmd, arg):
            # pyftpdlib drops a LIST's "-a" before ftp_LIST sees it.
            self._list_all = cmd == "LIST" and arg.lower() in ("-a", "-al", "-la")
            return super().pre_process_command(line, cmd, arg)

        def ftp_LIST(self, path):
            self.fs.hide_dots = dotfiles == "hidden-always" or not self._list_all
            try:
                return super().ftp_LIST(path)
            finally:
                self.fs.hide_dots = False

    return Hiding


def base_handler(args):
    return WireNamesHandler if args.names == "wire" else Cp932Handler


def serve(args, base):
    """Serves args.root with a handler class derived from `base` until SIGTERM."""
    # Anonymous writes are the point here; pyftpdlib warns about them.
    warnings.simplefilter("ignore", RuntimeWarning)
    root = os.path.realpath(args.root)
    auth = DummyAuthorizer()
    auth.add_anonymous(root, perm="elrafmwMT" if args.no_delete else "elradfmwMT")
    for sub in args.readonly:
        auth.override_perm("anonymous", os.path.join(root, sub), perm="elr", recursive=True)

    Handler = listing_mode(base, args.dotfiles, not args.no_mlsd, args.canned_listing,
                           args.ignore_case)
    if args.no_mdtm:
        class NoMdtm(Handler):
            proto_cmds = {c: v for c, v in Handler.proto_cmds.items() if c != "MDTM"}
        Handler = NoMdtm
    if args.hide or args.trailing_dots or args.late > 0 or args.deny_dot_files or args.no_replace:
        Handler = common_behaviours(Handler, args.hide, args.trailing_dots, args.late,
                                    args.deny_dot_files, args.no_replace)
    if args.faults:
        Handler = with_faults(Handler, args.faults)
    Handler.authorizer = auth
    Handler.banner = "filedrop test FTP server ready."
    if args.quiet:
        import logging
        logging.basicConfig(level=logging.WARNING)

    server = FTPServer((args.host, args.port), Handler)
    server.max_cons = 256
    server.max_cons_per_ip = args.per_address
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


def main():
    args = arguments().parse_args()
    serve(args, base_handler(args))


if __name__ == "__main__":
    main()
